// Runs a program of the build as a user's shell runs it: argv as given, the
// test's own search path (or the one given), LC_ALL=C, standard input from
// a descriptor when one is given, outputs gathered up to 8 MiB each.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "lib/proc/proc.h"

namespace tavmo::testprog {

inline proc::Outcome Run(std::vector<std::string> argv, const std::string& path = "", int stdinFd = -1) {
  proc::Command cmd;
  cmd.Argv = std::move(argv);
  cmd.StdinFd = stdinFd;
  const char* p = std::getenv("PATH");
  cmd.Env = {"PATH=" + (path.empty() ? std::string(p ? p : "/usr/bin:/bin") : path), "LC_ALL=C"};
  cmd.OutputCap = 8 << 20;
  return proc::Run(base::Background(), cmd);
}

}  // namespace tavmo::testprog
