// What writers need of the search index: feed rows and drop them. The
// index implements it and is safe for concurrent use.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/files.h"

namespace tavmo::search {

class Index {
 public:
  virtual ~Index() = default;
  // (Re)indexes the nodes.
  virtual base::Status IndexNodes(const base::Context& ctx, const std::vector<model::Node>& nodes) = 0;
  virtual base::Status DeleteNode(const base::Context& ctx, int64_t node_id) = 0;
};

}  // namespace tavmo::search
