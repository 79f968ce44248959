// An optional driver interface for removing many paths in one call, as an
// emptying of the trash does: the driver may look each folder up once and
// remove its entries together instead of walking to every path anew.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"

namespace tavmo::storage {

class BulkDeleter {
 public:
  virtual ~BulkDeleter() = default;
  // Removes each path as Deleter::Delete does (a file or a whole tree; a
  // path already gone succeeds): one outcome per path, in order. Paths
  // not reached before ctx ends fail with its error.
  virtual std::vector<base::Status> DeleteAll(const base::Context& ctx, const std::vector<std::string>& paths) = 0;
};

}  // namespace tavmo::storage
