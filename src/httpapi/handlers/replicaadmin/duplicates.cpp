// The duplicates report: live files of equal size and ETag, grouped, the
// groups in order of the space their extra copies take. The whole list is
// read and grouped for each request; the limit only trims the answer.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpapi/handlers/kit/answers.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/replicaadmin/replicaadmin.h"
#include "kit/syspath/syspath.h"

namespace tavmo::handlers::replicaadmin {

namespace {

// The store's largest page: each page groups the whole catalogue again,
// so few large pages are much cheaper than many small ones.
constexpr int64_t kDuplicatePage = 100000;

// The parameter's first value; the default when it is absent, empty, not
// an integer or negative; at most max when max is positive.
int64_t queryPosInt(const http::Request& r, std::string_view name, int64_t def, int64_t max) {
  std::string v = r.QueryValue(name);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return def;
  if (max > 0 && n > max) return max;
  return n;
}

struct dupGroup {
  std::string key;
  int64_t size = 0;
  std::vector<db::DuplicateNode> nodes;
  int64_t waste() const { return (static_cast<int64_t>(nodes.size()) - 1) * size; }
};

}  // namespace

void Duplicates::Report(http::ResponseWriter& w, http::Request& r) const {
  int64_t limit = queryPosInt(r, "limit", 100, 1000);
  if (limit == 0) limit = 1;
  int64_t minSize = queryPosInt(r, "min_size", 1, 0);

  std::vector<db::DuplicateNode> rows;
  db::DuplicateNode after;
  for (;;) {
    auto page = Store->ListDuplicateNodes(r.Context(), minSize, after, kDuplicatePage);
    if (!page) return kit::WriteErrorText(w, 500, page.error().message());
    for (auto& n : *page) rows.push_back(std::move(n));
    if (static_cast<int64_t>(page->size()) < kDuplicatePage) break;
    after = rows.back();
  }

  bool dropped = false;
  std::optional<std::set<int64_t>> own;
  if (auto scope = kit::ConfinedScope(r.Context())) own.emplace(scope->StorageIDs.begin(), scope->StorageIDs.end());

  std::vector<dupGroup> groups;
  std::map<std::string, size_t> at;
  for (auto& n : rows) {
    if ((own && !own->contains(n.StorageID)) || syspath::Hidden(n.Path)) {
      dropped = true;
      continue;
    }
    std::string key = std::to_string(n.Size) + "-" + n.Etag;
    auto [it, fresh] = at.try_emplace(key, groups.size());
    if (fresh) groups.push_back(dupGroup{key, n.Size, {}});
    groups[it->second].nodes.push_back(std::move(n));
  }
  if (dropped) std::erase_if(groups, [](const dupGroup& g) { return g.nodes.size() < 2; });
  std::stable_sort(groups.begin(), groups.end(), [](const dupGroup& a, const dupGroup& b) {
    if (a.waste() != b.waste()) return a.waste() > b.waste();
    if (a.size != b.size) return a.size > b.size;
    return a.key < b.key;
  });

  int64_t totalCopies = 0, totalWaste = 0;
  for (const auto& g : groups) {
    totalCopies += static_cast<int64_t>(g.nodes.size()) - 1;
    totalWaste += g.waste();
  }
  nlohmann::ordered_json shown = nlohmann::ordered_json::array();
  for (size_t i = 0; i < groups.size() && static_cast<int64_t>(i) < limit; i++) {
    const dupGroup& g = groups[i];
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const auto& n : g.nodes) {
      nodes.push_back({{"id", n.ID},
                       {"storage_id", n.StorageID},
                       {"path", n.Path},
                       {"name", n.Name},
                       {"size", n.Size},
                       {"etag", n.Etag}});
    }
    shown.push_back({{"key", g.key},
                     {"size", g.size},
                     {"count", g.nodes.size()},
                     {"total_waste", g.waste()},
                     {"nodes", std::move(nodes)}});
  }
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"groups", std::move(shown)},
                                        {"total_groups", groups.size()},
                                        {"total_copies", totalCopies},
                                        {"total_waste", totalWaste},
                                        {"truncated", static_cast<int64_t>(groups.size()) > limit}});
}

}  // namespace tavmo::handlers::replicaadmin
