// The one way the server runs child programs: posix_spawn into a process
// group of their own, exactly the environment given (nothing inherited),
// the given standard input, each output stream kept up to a cap while the
// pipes are always drained, the whole group killed when the context ends
// or its resident size passes a limit, and a bounded wait for the pipes
// after the child is gone.
//
// Run is safe from any thread; each call owns its child and pipes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tavmo::proc {

// The program could not be found (no such file, or not on the search path).
inline const base::Sentinel kErrNotFound{"no such file or directory"};
// The program could not start because its file is open for writing
// somewhere (ETXTBSY); trying again a moment later usually succeeds.
inline const base::Sentinel kErrTextBusy{"text file busy"};
// The child was killed for passing its memory limit.
inline const base::Sentinel kErrMemory{"the command used more memory than it may"};
// The child was killed because an output callback refused more.
inline const base::Sentinel kErrStopped{"the command was stopped by its reader"};

// Takes a piece of output as it arrives; false ends the child's group.
using OutputFunc = std::function<bool(std::string_view)>;

struct Command {
  // Argv[0] is an absolute path or a bare name found on the server's own
  // search path.
  std::vector<std::string> Argv;
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> Env;
  std::string Stdin;
  // Given, the child's standard input is streamed from this reader instead
  // (read a piece at a time as the child takes it; the parent holds no
  // copy) and closed at its end or at its first failure.
  base::Reader* StdinFrom = nullptr;
  // The working folder; empty: the server's.
  std::string Dir;
  // Given, a stream goes to the callback (from the calling thread) instead
  // of being kept.
  OutputFunc OnStdout, OnStderr;
  // File descriptors the child gets as standard input or output instead of
  // pipes (one end of a pipe between two children); Run takes them over and
  // closes its copies once the child holds them.
  int StdinFd = -1, StdoutFd = -1;
  // An open file the child inherits as descriptor 3 (for programs told to
  // read "/dev/fd/3"); the caller keeps it and closes it; -1: none.
  int InheritFd = -1;
  // The most bytes the child may write into any one file (RLIMIT_FSIZE,
  // set before the program starts); 0: no limit.
  int64_t MaxFileBytes = 0;
  // Bytes kept of each of standard output and standard error; the rest is
  // read and dropped.
  size_t OutputCap = 64 << 10;
  // How long the pipes may stay open once the child has ended.
  base::Duration PipeGrace = std::chrono::seconds(2);
  // Kills the group when the child's resident size passes this; 0: no limit.
  int64_t MaxResidentBytes = 0;
  // When the child exits by itself, kills what is left of its process
  // group (programs it started and left behind) before it is reaped.
  bool KillGroupAtExit = false;
  // Above zero: when the context ends, the child is first sent SIGINT, and
  // its group is killed once the child has exited or this long after,
  // whichever comes first. Zero: the group is killed at once.
  base::Duration InterruptGrace{0};
  // Not zero: the child gets this signal when the thread that started it
  // ends, and so when the server dies by any means (kill -9 included).
  // Run's thread waits for the child anyway, so it lives as long as the
  // child does.
  int ParentDeathSignal = 0;
  // Zero or more: the child runs as this user and this group, with no
  // supplementary groups (the caller must be allowed to switch: root).
  int64_t Uid = -1, Gid = -1;
  // Above zero: the child's RLIMIT_NPROC (processes of its user) and
  // RLIMIT_NOFILE (open descriptors), set before the program starts.
  int64_t MaxProcesses = 0, MaxOpenFiles = 0;
};

struct Outcome {
  int ExitCode = 0;     // -1 when ended by a signal
  int Signal = 0;       // the signal that ended it, or 0
  bool Started = false;
  std::string Stdout, Stderr;
  // Why the run did not finish on its own: the program could not start
  // (kErrNotFound or another error), the context ended (its error), or the
  // memory limit (kErrMemory). Absent for a child that exited by itself.
  std::optional<base::Error> Err;
  // The failure of StdinFrom, when its reader failed (end of input is none).
  std::optional<base::Error> StdinErr;
};

Outcome Run(const base::Context& ctx, const Command& cmd);

}  // namespace tavmo::proc
