// Optional driver interfaces that create without ever taking what exists:
// a taken destination fails with an error matching ErrExist and nothing is
// made there, so choosing a free name and creating under it is one step
// (see ExclusiveMover in storage.h for moves).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"

namespace tavmo::storage {

class ExclusiveCopier {
 public:
  virtual ~ExclusiveCopier() = default;
  // Copies a file, or a folder with everything below it, to a path that
  // must not exist yet. A copy that fails leaves nothing under to.
  virtual base::Status CopyNoReplace(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
};

class ExclusiveMkdirer {
 public:
  virtual ~ExclusiveMkdirer() = default;
  // Makes a new folder (missing parents too); an existing entry there, a
  // folder included, fails with ErrExist.
  virtual base::Status MkdirNoReplace(const base::Context& ctx, std::string_view path) = 0;
};

}  // namespace tavmo::storage
