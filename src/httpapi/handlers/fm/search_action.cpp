#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/strings.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "content/search/query.h"
#include "content/thumb/note.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/fm/listing_marks.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::fm {

namespace {

// The longest search text a listing accepts.
constexpr size_t kSearchFilterMax = 1024;
constexpr int kIndexHits = 250;
constexpr int kWindowPerStorage = 400;
constexpr int kWindowOneStorage = 1000;

}  // namespace

void Manager::vfSearch(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                       const std::string& folder, const std::string& filter, const std::vector<std::string>& names,
                       const std::vector<storageInfo>& infos) {
  if (filter.empty()) {
    vfIndex(w, r, st, folder, names, infos, false);
    return;
  }
  if (filter.size() > kSearchFilterMax) {
    kit::WriteJSON(w, 400, nlohmann::json{{"error", "search text too long"}, {"max", kSearchFilterMax}});
    return;
  }
  const base::Context& ctx = r.Context();
  if (Lazy) Lazy->NoteActivity(st.ID);

  const search::ParsedQuery parsed = search::ParseQuery(filter);
  const bool tagged = !parsed.Include.empty() || !parsed.Exclude.empty();
  TagMatch tags;
  if (tagged) {
    if (TagFilter) {
      auto got = TagFilter(ctx, parsed.Text, parsed.Include, parsed.Exclude);
      if (!got) {
        kit::WriteErrorText(w, 500, got.error().message());
        return;
      }
      tags = std::move(*got);
    } else {
      // No tags to resolve against: the tag terms match nothing.
      tags.Filter = search::Filter{};
      tags.Filter->Restrict = !parsed.Include.empty();
    }
  }
  auto crit = nodefilter::Parse([&r](std::string_view key) { return r.QueryValue(key); });
  if (!crit) {
    WriteBadFilter(w, crit.error());
    return;
  }
  Narrowing nar = NewNarrowing(ctx, Store.get(), std::move(*crit));
  const bool active = nar.crit.Active();
  const search::Filter merged = Into(&nar, tags.Filter.value_or(search::Filter{}));
  std::set<int64_t> excluded, included;
  const bool restrict = tags.Filter && tags.Filter->Restrict;
  if (tags.Filter) {
    excluded.insert(tags.Filter->ExcludeIDs.begin(), tags.Filter->ExcludeIDs.end());
    included.insert(tags.Filter->IncludeIDs.begin(), tags.Filter->IncludeIDs.end());
  }

  const std::string dir(base::Trim(folder, "/"));
  const bool everywhere = dir.empty() && names.size() > 1;
  const auto root = CallerRoot(ctx);
  const auto tenant = kit::ConfinedScope(ctx);
  auto inRoot = [&](const model::Node& n) { return !root || root->Within(nar.storageName(n.StorageID), n.Path); };
  auto visible = [&](const model::Node* n) {
    return n != nullptr && !n->DeletedAt && !syspath::Hidden(n->Path) &&
           (!tenant || tenant->CanAccessStorage(n->StorageID)) && inRoot(*n) &&
           (everywhere || n->StorageID == st.ID);
  };

  std::vector<model::Node> results;
  bool truncated = false;
  if (!parsed.Text.empty() || !tagged) {
    auto searcher = std::dynamic_pointer_cast<search::Searcher>(Index);
    if (searcher) {
      auto page = searcher->SearchPage(ctx, parsed.Text, kIndexHits, "name", merged);
      if (page) {
        std::vector<const model::Node*> hits;
        for (const auto& hit : page->Hits)
          if (const auto* n = nar.node(hit.NodeID)) hits.push_back(n);
        int64_t inside = std::count_if(hits.begin(), hits.end(), [&](const model::Node* n) { return inRoot(*n); });
        truncated = inside >= kIndexHits || (active && page->More);
        for (const auto* n : hits)
          if (visible(n)) results.push_back(*n);
      }
    }
  } else {
    for (const auto& n : tags.Nodes)
      if (visible(&n) && !excluded.contains(n.ID) && nar.accepts(&n)) results.push_back(n);
  }

  if (results.empty() && !parsed.Text.empty()) {
    const search::Fallback plan = search::PlanFallback(parsed.Text);
    auto collect = [&](const std::vector<model::Node>& cands, size_t window) {
      for (size_t i = 0; i < cands.size() && i < window; i++) {
        const model::Node& n = cands[i];
        if (!visible(&n)) continue;
        if (!plan.Words.empty() && !plan.Query().ScoreName(n.Name, n.Path).OK) continue;
        if (excluded.contains(n.ID) || (restrict && !included.contains(n.ID)) || !nar.accepts(&n)) continue;
        results.push_back(n);
      }
    };
    auto insideCount = [&](const std::vector<model::Node>& cands) {
      return static_cast<size_t>(std::count_if(cands.begin(), cands.end(), inRoot));
    };
    if (everywhere) {
      if (auto all = Store->ListEnabledStorages(ctx)) {
        const size_t window = NarrowedWindow(&nar, kWindowPerStorage);
        for (const auto& s : *all) {
          auto cands = plan.Candidates(ctx, *Store, s.ID, static_cast<int64_t>(window) + 1);
          if (!cands) continue;
          if (insideCount(*cands) > window) truncated = true;
          collect(*cands, window);
        }
      }
    } else {
      const size_t window = NarrowedWindow(&nar, kWindowOneStorage);
      auto cands = plan.Candidates(ctx, *Store, st.ID, static_cast<int64_t>(window) + 1);
      if (!cands) {
        kit::WriteErrorText(w, 500, cands.error().message());
        return;
      }
      truncated = insideCount(*cands) > window;
      collect(*cands, window);
    }
    std::map<int64_t, search::Tier> tier;
    for (const auto& n : results) tier[n.ID] = plan.Rank(n.Name, n.Path);
    std::stable_sort(results.begin(), results.end(), [&](const model::Node& a, const model::Node& b) {
      if (tier[a.ID] != tier[b.ID]) return tier[a.ID] < tier[b.ID];
      if (a.Path.size() != b.Path.size()) return a.Path.size() < b.Path.size();
      return a.Name < b.Name;
    });
  }

  // Each result's own storage: its record and the caller's set, once each.
  std::map<int64_t, std::optional<model::Storage>> storages{{st.ID, st}};
  auto storageOf = [&](int64_t id) -> const model::Storage* {
    auto it = storages.find(id);
    if (it == storages.end()) {
      std::optional<model::Storage> got;
      if (auto s = Store->GetStorage(ctx, id)) got = std::move(*s);
      it = storages.emplace(id, std::move(got)).first;
    }
    return it->second ? &*it->second : nullptr;
  };
  if (ACL) {
    std::map<int64_t, kit::SetPtr> sets;
    const auto* user = auth::UserFrom(ctx);
    std::erase_if(results, [&](const model::Node& n) {
      auto it = sets.find(n.StorageID);
      if (it == sets.end()) {
        kit::SetPtr set;
        if (const auto* s = storageOf(n.StorageID)) {
          if (auto loaded = ACL->LoadSet(ctx, user, *s)) set = *loaded;
        }
        it = sets.emplace(n.StorageID, std::move(set)).first;
      }
      return !it->second || !it->second->CanSee(kit::CleanRel(n.Path));
    });
  } else {
    std::erase_if(results, [&](const model::Node& n) { return storageOf(n.StorageID) == nullptr; });
  }

  HydrateThumbs(ctx, Store.get(), ThumbRefresh.get(), results);
  HydrateLinkStates(ctx, Store.get(), results);
  const int64_t viewer = hydrateOwnerNames(ctx, results);
  // Entries in result order, marked per storage.
  std::vector<nlohmann::json> entries;
  std::map<int64_t, std::vector<size_t>> byStorage;
  for (const auto& n : results) {
    const model::Storage* s = storageOf(n.StorageID);
    auto one = ProjectFileNodes(s->Name, {n}, false, nullptr, ThumbSigner.get(), viewer, thumb::NoteForReason);
    if (one.empty()) continue;
    byStorage[n.StorageID].push_back(entries.size());
    entries.push_back(std::move(one.front()));
  }
  E2ERoots roots(Store.get());
  for (const auto& [sid, at] : byStorage) {
    std::vector<nlohmann::json> part;
    for (size_t i : at) part.push_back(std::move(entries[i]));
    annotateAppBadges(ctx, Store.get(), sid, part);
    annotateRowsE2e(ctx, roots, sid, storageOf(sid)->Name, part);
    for (size_t k = 0; k < at.size(); k++) entries[at[k]] = std::move(part[k]);
  }
  AnnotateStarred(ctx, Store.get(), entries);

  nlohmann::ordered_json out;
  out["adapter"] = st.Name;
  out["dirname"] = st.Name + "://" + dir;
  out["files"] = nlohmann::ordered_json(entries);
  out["read_only"] = st.ReadOnly;
  nlohmann::ordered_json si = nlohmann::ordered_json::array();
  for (const auto& i : infos) si.push_back(storageInfoJSON(i));
  out["storage_info"] = si;
  out["storages"] = names;
  out["truncated"] = truncated;
  kit::WriteJSON(w, 200, out);
}

}  // namespace tavmo::handlers::fm
