// The server as the sync engine sees it: a few file operations on whole
// remote paths ("<storage>://<path>"). The command layer fills it over the
// command-line client; tests fill it over a running server or an in-memory
// tree. Implementations are used by several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tavmo::filesync {

struct ListedFile {
  std::string Basename;  // the entry's name, without any folder
  bool IsDir = false;
  int64_t Size = 0;          // bytes
  int64_t LastModified = 0;  // milliseconds since the Unix epoch
};

struct Listing {
  std::vector<ListedFile> Files;
};

// The one operation a server walk needs.
class RemoteLister {
 public:
  virtual ~RemoteLister() = default;
  // The folder's direct children; a folder that does not exist fails with
  // an error wrapping ErrRemoteFolderNotFound.
  virtual base::Result<Listing> List(const base::Context& ctx, const std::string& remote) = 0;
};

class RemoteFS : public RemoteLister {
 public:
  // Writes the file's bytes to w; size is the listed size (negative:
  // unknown). The bytes written.
  virtual base::Result<int64_t> Download(const base::Context& ctx, const std::string& remote, int64_t size,
                                         base::Writer& w) = 0;
  virtual base::Status Mkdir(const base::Context& ctx, const std::string& remote) = 0;
  // Deletes the file or folder (the server keeps it in its trash).
  virtual base::Status Remove(const base::Context& ctx, const std::string& remote) = 0;
  // Uploads the local file. expected is the server signature the plan saw
  // ("<size>:<millis>"), or "none" when the server had no file there; a
  // server file that no longer matches fails with an error wrapping
  // ErrChangedOnServer and is left as it is. The answer is the uploaded
  // file as the server lists it, or none when that could not be learned.
  virtual base::Result<std::optional<ListedFile>> Upload(const base::Context& ctx, const std::string& local,
                                                         const std::string& remote, const std::string& expected) = 0;
};

// A question to the server: does it hold a copy of this content anywhere?
struct CopyCheck {
  std::string Rel;
  std::string Name;  // base name
  int64_t Size = 0;
  std::string SHA256;  // lower-case hex of the content
};

class CopyFinder {
 public:
  virtual ~CopyFinder() = default;
  // Where the server holds a copy with the same content; "" when it holds
  // none; an error when the question could not be answered.
  virtual base::Result<std::string> FindCopy(const base::Context& ctx, const CopyCheck& check) = 0;
};

}  // namespace tavmo::filesync
