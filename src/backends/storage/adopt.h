// An optional driver interface for writers that already hold the whole new
// content in a local file of their own (a spooled upload): the driver takes
// that file as the content of a path by renaming it into place when both lie
// on one file system, so the bytes are not copied again.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"

namespace tavmo::storage {

class LocalFileAdopter {
 public:
  virtual ~LocalFileAdopter() = default;
  // Renames the file src over path (replacing a file there, never a
  // folder), leaving it readable as a stored file is. ErrCrossFilesystem
  // when src lies on another file system: nothing changed then.
  virtual base::Status AdoptLocal(const base::Context& ctx, std::string_view path, const std::filesystem::path& src) = 0;
};

}  // namespace tavmo::storage
