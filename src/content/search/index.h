// What writers need of the search index (feed rows and drop them) and
// what searchers ask of it (one ranked page of hits). The index implements
// both and is safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/files.h"
#include "content/search/names.h"

namespace tavmo::search {

class Index {
 public:
  virtual ~Index() = default;
  // (Re)indexes the nodes.
  virtual base::Status IndexNodes(const base::Context& ctx, const std::vector<model::Node>& nodes) = 0;
  // Indexes the nodes soon, off the caller's path (rows just committed, an
  // answer waiting): a search begun after the call finds them as a search
  // after IndexNodes would, and a later IndexNodes or DeleteNode of one of
  // them wins over what waits. An index that cannot wait writes them now.
  virtual void IndexNodesSoon(const base::Context& ctx, std::vector<model::Node> nodes) {
    (void)IndexNodes(ctx, nodes);
  }
  virtual base::Status DeleteNode(const base::Context& ctx, int64_t node_id) = 0;
  // Drops many nodes at once (a trashed folder's subtree); an index that
  // can, does it in one write.
  virtual base::Status DeleteNodes(const base::Context& ctx, const std::vector<int64_t>& node_ids) {
    for (int64_t id : node_ids) TRY(DeleteNode(ctx, id));
    return base::Ok();
  }
};

// One hit of a page, best first.
struct Hit {
  int64_t NodeID = 0;
  double Score = 0;
  std::string Snippet;
  std::string Matched;  // what matched: "name", "path", "content", ...
  int Tier = 0;
};

struct HitPage {
  std::vector<Hit> Hits;
  bool More = false;  // further hits lie past the limit
};

class Searcher {
 public:
  virtual ~Searcher() = default;
  // Up to limit hits for text within scope ("name", "content" or "all")
  // that filter keeps; no hits for empty text or a restricting filter
  // without ids.
  virtual base::Result<HitPage> SearchPage(const base::Context& ctx, std::string_view text, int limit,
                                           std::string_view scope, const Filter& filter) = 0;
};

}  // namespace tavmo::search
