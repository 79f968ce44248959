// Local file-system helpers of the sync engine (private to the package).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tavmo::filesync {

using base::OwnedFd;

// Opens rel (a clean relative path, "" for dirfd's folder itself) below
// dirfd without following any symbolic link on the way and without leaving
// dirfd's folder; -1 with errno set on failure (ELOOP for a link).
int openBeneath(int dirfd, std::string_view rel, int flags);

// Makes path and its missing ancestors with mode; existing folders (links
// to folders included) are fine.
base::Status mkdirAll(const std::string& path, mode_t mode);

// Flushes a folder's entries to the disk.
void syncDir(const std::string& dir);

// Whether err carries ENOENT (a missing path).
bool isNotExist(const base::Error& err);

// A folder's entry names, sorted by bytes, "." and ".." left out.
struct DirEntry {
  std::string name;
  unsigned char type;  // DT_*
};
base::Result<std::vector<DirEntry>> readDirFd(int fd, std::string_view what);
base::Result<std::vector<DirEntry>> readDirPath(const std::string& path);

// Modification time in whole milliseconds (sub-millisecond part dropped).
int64_t statMillis(const struct stat& st);

// path made absolute against the current folder and cleaned.
base::Result<std::string> absPath(std::string_view path);

}  // namespace tavmo::filesync
