// Narrowing lists with a node filter, the sort parameter of lists, and
// POST /api/files/search/match.
//
// A narrowing and its caches belong to one request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "catalogue/db/areas/node_meta.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"
#include "catalogue/listorder/listorder.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "content/search/names.h"

namespace tavmo::handlers::fm {

struct Narrowing {
  nodefilter::Criteria crit;
  int64_t viewer = 0;
  base::Context ctx;
  db::Store* store = nullptr;
  std::map<int64_t, std::optional<model::Node>> nodes;
  std::map<int64_t, std::string> storages;

  const model::Node* node(int64_t id);
  std::string storageName(int64_t id);
  bool accepts(const model::Node* n);
};

Narrowing NewNarrowing(const base::Context& ctx, db::Store* store, nodefilter::Criteria crit);
// The search filter with the narrowing's tests; the given filter itself
// when the narrowing filters nothing.
search::Filter Into(Narrowing* n, search::Filter f);
// At least 4,000 candidates with an active filter.
int NarrowedWindow(const Narrowing* n, int window);
// 400 {"error":"bad_filter","field": key}.
void WriteBadFilter(http::ResponseWriter& w, const base::Error& err);

// The ids among ids that the caller starred.
std::set<int64_t> StarredAmong(const base::Context& ctx, db::NodeMetaStore* store, const std::vector<int64_t>& ids);

// The order of the first "sort" value; 400 bad_sort (and false) when it is
// not one.
std::pair<listorder::Order, bool> ListOrderFrom(http::ResponseWriter& w, const http::Request& r,
                                                std::string_view default_key, bool default_desc);

// POST /api/files/search/match.
class NameMatchSearch {
 public:
  void MatchNames(http::ResponseWriter& w, http::Request& r);
};

}  // namespace tavmo::handlers::fm
