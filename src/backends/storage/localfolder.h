// Bulk copies between local storages: a folder resolved beneath the root
// once and held open, with the files in it opened and written relative to
// it, so that each file costs its own open and not a walk from the root.
// A held folder stays usable if it is renamed meanwhile; it is used by one
// task at a time.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "backends/storage/storage.h"

namespace tavmo::storage {

class LocalFolder {
 public:
  virtual ~LocalFolder() = default;
  // The regular file name (one path element) of this folder, opened
  // read-only. ErrUnsupported for a name it does not open itself (a link):
  // the caller goes through the storage path instead.
  virtual base::Result<std::unique_ptr<base::File>> OpenFile(const base::Context& ctx, std::string_view name) = 0;
  // LocalFileWriter::WriteFromLocal for the file name of this folder.
  virtual base::Result<int64_t> WriteFile(const base::Context& ctx, std::string_view name, base::File& src,
                                          const LocalFileWriter::Options& opt) = 0;
};

class LocalFolderOpener {
 public:
  virtual ~LocalFolderOpener() = default;
  // The existing folder at path; ErrNotFound when there is none.
  virtual base::Result<std::unique_ptr<LocalFolder>> OpenFolder(const base::Context& ctx, std::string_view path) = 0;
};

}  // namespace tavmo::storage
