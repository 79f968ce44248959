// The reference side of the catalogue benches: `find -printf '%s %T@ %p\n'`
// over a tree, its output thrown away.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace tavmo::bench {

inline void FindPrintf(const std::filesystem::path& root) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string dir = root.string();
  char fmt[] = "%s %T@ %p\n";
  char* argv[] = {const_cast<char*>("find"), dir.data(), const_cast<char*>("-printf"), fmt, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "find", &fa, nullptr, argv, environ) == 0) {
    int status;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace tavmo::bench
