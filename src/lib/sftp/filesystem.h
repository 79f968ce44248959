// What the SFTP request server serves: a file system interface whose
// operations get cleaned absolute paths and answer records or errors, and
// the open handles for reading and writing.
//
// An error becomes the client's status reply: an error carrying a
// StatusPayload (made by StatusError) gives that code and the error's
// text; any other error is a failure (4) with its text. One FileSystem
// serves one session and is called from the session's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lib/sftp/wire.h"

namespace tavmo::sftp {

// The code an error carries to the client.
struct StatusPayload {
  sftp::Code Status = kFailure;
};
// An error that reaches the client as code with text (CodeText(code) when
// text is empty).
base::Error StatusError(Code code, std::string_view text = {});
// The code for err: its payload's, else kFailure.
Code CodeOf(const base::Error& err);

// Mode bits as attributes carry them.
inline constexpr uint32_t kModeDir = 0040000;
inline constexpr uint32_t kModeRegular = 0100000;

// One entry of a listing or a stat.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;  // kModeDir or kModeRegular with the permission bits
  base::Time ModTime;
  uint32_t UID = 0;
  uint32_t GID = 0;

  bool IsDir() const { return (Mode & 0170000) == kModeDir; }
};

// Attributes of an entry, and its "ls -l" line.
Attrs AttrsOf(const FileInfo& fi);
std::string LongName(const FileInfo& fi, base::Time now);

// File-system figures of the statvfs extension.
struct VFSStat {
  uint64_t BlockSize = 0;
  uint64_t FragmentSize = 0;
  uint64_t Blocks = 0;
  uint64_t BlocksFree = 0;
  uint64_t BlocksAvail = 0;
  uint64_t Files = 0;
  uint64_t FilesFree = 0;
  uint64_t FilesAvail = 0;
  uint64_t FSID = 0;
  uint64_t Flags = 0;
  uint64_t NameMax = 0;
};

// An open file. ReadAt answers 0 bytes at the end of the file; WriteAt
// stores all of data at off or fails. Close is called exactly once.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
  virtual base::Status WriteAt(std::string_view data, int64_t off) = 0;
  // FSTAT and FSETSTAT.
  virtual base::Result<FileInfo> Stat() = 0;
  virtual base::Status Setstat(const Attrs& attrs) = 0;
  // The transfer broke while the handle was open (the session ended
  // without closing it); Close follows.
  virtual void TransferError(const base::Error& err) = 0;
  virtual base::Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // OPEN: flags are OpenFlag bits; a handle for reading when none of
  // write, append, create and truncate is set.
  virtual base::Result<std::unique_ptr<Handle>> Open(const std::string& path, uint32_t flags,
                                                     const Attrs& attrs) = 0;
  // OPENDIR reads the whole folder at once; READDIR pages through it.
  virtual base::Result<std::vector<FileInfo>> List(const std::string& path) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual base::Status Setstat(const std::string& path, const Attrs& attrs) = 0;
  virtual base::Status Mkdir(const std::string& path) = 0;
  virtual base::Status Rmdir(const std::string& path) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  // Replace false: an existing target refuses; true: it is replaced.
  virtual base::Status Rename(const std::string& from, const std::string& to, bool replace) = 0;
  // REALPATH gets the client's text as it came (not cleaned).
  virtual base::Result<std::string> RealPath(std::string_view path) = 0;
  virtual base::Result<VFSStat> StatVFS(const std::string& path) = 0;
  virtual base::Result<std::string> Readlink(const std::string& path) = 0;
  virtual base::Status Symlink(const std::string& target, const std::string& link) = 0;
  virtual base::Status Link(const std::string& from, const std::string& to) = 0;
};

}  // namespace tavmo::sftp
