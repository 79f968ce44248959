// The thumbnail address signer the listings use (the thumbnail handlers
// provide it, the file manager and its kind call it).
#pragma once

#include <cstdint>
#include <string>

namespace tavmo::handlers::filekit {

// Signs thumbnail URLs: the query (without "?") that lets a browser fetch
// the thumbnail of node.
class ThumbURLSigner {
 public:
  virtual ~ThumbURLSigner() = default;
  virtual std::string QueryFor(int64_t node_id, int64_t storage_id) = 0;
};

}  // namespace tavmo::handlers::filekit
