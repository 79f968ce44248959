// The tree the catalogue benches walk (folders dir-<i> of files
// file-<j>.txt) and their reference side: `find -printf '%s %T@ %p\n'` over
// it, its output thrown away.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace tavmo::bench {

// Makes folders x per files below root; each file holds "line <j>\n" when
// bodies is set, else nothing. False when a file cannot be made.
inline bool MakeTree(const std::filesystem::path& root, int folders, int per, bool bodies) {
  for (int i = 0; i < folders; ++i) {
    std::filesystem::path d = root / ("dir-" + std::to_string(i));
    std::filesystem::create_directories(d);
    for (int j = 0; j < per; ++j) {
      std::string name = (d / ("file-" + std::to_string(j) + ".txt")).string();
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return false;
      if (bodies) {
        std::string body = "line " + std::to_string(j) + "\n";
        (void)!::write(fd, body.data(), body.size());
      }
      ::close(fd);
    }
  }
  return true;
}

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
