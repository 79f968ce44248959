// What writers need of the thumbnail pipeline: make one node's thumbnail.
// The pipeline implements it and is safe for concurrent use.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/files.h"

namespace tavmo::thumb {

// The pipeline makes no thumbnail for this node.
inline const base::Sentinel ErrSkipped{"thumb: skipped"};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual base::Status GenerateThumb(const base::Context& ctx, const model::Node& node) = 0;
};

}  // namespace tavmo::thumb
