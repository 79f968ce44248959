// Opening local files only when they are regular files, and reporting the
// special entries (pipes, sockets, devices) a scan skipped.
//
// OpenFile never blocks on a named pipe. Skipped is safe for concurrent
// use; its zero value is ready.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "base/io.h"

namespace tavmo::regfile {

inline const base::Sentinel kErrNotRegular{"not a regular file"};

// Whether a st_mode is a device, named pipe, socket or other irregular file.
bool Special(mode_t mode);

// The first kind that applies: "named pipe", "socket", "character device",
// "block device", "irregular file", "folder", "symlink", "file".
std::string_view Kind(mode_t mode);

// Opens path with flags (O_*) and perm when it is a regular file, or when it
// does not exist yet (so creating flags work); anything else fails with
// "open <path>: not a regular file" (kErrNotRegular).
base::Result<std::unique_ptr<base::File>> OpenFile(const std::string& path, int flags, int perm = 0644);

// Paths already reported, so each special entry is logged once.
class Skipped {
 public:
  void Report(std::string_view driver, std::string_view root, std::string_view path, mode_t mode);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
};

}  // namespace tavmo::regfile
