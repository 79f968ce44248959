// Runs a program of the build as a user's shell runs it: argv as given, the
// test's own search path (or the one given), LC_ALL=C, standard input from
// a descriptor when one is given, outputs gathered up to 8 MiB each.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/testdir.h"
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

// A file's SHA-256 in hex, as sha256sum prints it.
inline std::string Sha256Sum(const std::filesystem::path& file) {
  std::string line = base::CommandOutput("sha256sum '" + file.string() + "'");
  return line.substr(0, line.find(' '));
}

// A command's output without its trailing line breaks.
inline std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace tavmo::testprog
