// Test support: another process writing to a SQLite database. Not for
// production code.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tavmo::sql::sqlite::testing {

// Runs the sqlite3 shell on file with one statement. False when the shell
// cannot run or the statement fails.
inline bool ShellExec(const std::string& file, const std::string& statement) {
  std::string timeout = ".timeout 5000", path = file, text = statement;
  std::vector<char*> argv{const_cast<char*>("sqlite3"), const_cast<char*>("-cmd"), timeout.data(), path.data(),
                          text.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tavmo::sql::sqlite::testing
