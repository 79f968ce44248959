#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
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
#include "files/callerfs/reach.h"

namespace tavmo::handlers::fm {

namespace {

// The longest search text a listing accepts.
constexpr size_t kSearchFilterMax = 1024;
constexpr int kIndexHits = 250;
constexpr int kWindowPerStorage = 400;
constexpr int kWindowOneStorage = 1000;

// One search of a listing, in its steps: the tag terms, the list filter,
// the index's hits (or the tags' nodes), the catalogue's names when those
// found nothing, the results the caller may see, and the listing written.
class listingSearch {
 public:
  listingSearch(const Manager& m, http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                const std::string& folder, const std::string& filter, const std::vector<std::string>& names,
                const std::vector<storageInfo>& infos)
      : m_(m),
        w_(w),
        r_(r),
        ctx_(r.Context()),
        st_(st),
        names_(names),
        infos_(infos),
        parsed_(search::ParseQuery(filter)),
        dir_(base::Trim(folder, "/")) {}

  void Run() {
    if (!resolveTags() || !narrow()) return;
    if (!parsed_.Text.empty() || !tagged_) {
      fromIndex();
    } else {
      for (const auto& n : tags_.Nodes)
        if (visible(&n) && !excluded_.contains(n.ID) && nar_->accepts(&n)) results_.push_back(n);
    }
    if (results_.empty() && !parsed_.Text.empty() && !fromNames()) return;
    keepVisible();
    write();
  }

 private:
  // The nodes the query's tag terms name (none when there are no tags to
  // resolve against: the terms match nothing).
  bool resolveTags() {
    tagged_ = !parsed_.Include.empty() || !parsed_.Exclude.empty();
    if (!tagged_) return true;
    if (m_.TagFilter) {
      auto got = m_.TagFilter(ctx_, parsed_.Text, parsed_.Include, parsed_.Exclude);
      if (!got) {
        kit::WriteErrorText(w_, 500, got.error().message());
        return false;
      }
      tags_ = std::move(*got);
    } else {
      tags_.Filter = search::Filter{};
      tags_.Filter->Restrict = !parsed_.Include.empty();
    }
    return true;
  }

  // The list filter merged with the tags', and where results may come
  // from: the caller's root and tenant, this storage or every one.
  bool narrow() {
    auto crit = nodefilter::Parse([&r = r_](std::string_view key) { return r.QueryValue(key); });
    if (!crit) {
      WriteBadFilter(w_, crit.error());
      return false;
    }
    nar_.emplace(NewNarrowing(ctx_, m_.Store.get(), std::move(*crit)));
    active_ = nar_->crit.Active();
    merged_ = Into(&*nar_, tags_.Filter.value_or(search::Filter{}));
    restrict_ = tags_.Filter && tags_.Filter->Restrict;
    if (tags_.Filter) {
      excluded_.insert(tags_.Filter->ExcludeIDs.begin(), tags_.Filter->ExcludeIDs.end());
      included_.insert(tags_.Filter->IncludeIDs.begin(), tags_.Filter->IncludeIDs.end());
    }
    everywhere_ = dir_.empty() && names_.size() > 1;
    root_ = CallerRoot(ctx_);
    tenant_ = kit::ConfinedScope(ctx_);
    return true;
  }

  bool inRoot(const model::Node& n) { return !root_ || root_->Within(nar_->storageName(n.StorageID), n.Path); }
  bool visible(const model::Node* n) {
    return n != nullptr && !n->DeletedAt && !syspath::Hidden(n->Path) &&
           (!tenant_ || tenant_->CanAccessStorage(n->StorageID)) && inRoot(*n) &&
           (everywhere_ || n->StorageID == st_.ID);
  }

  // The index's hits on names.
  void fromIndex() {
    auto searcher = std::dynamic_pointer_cast<search::Searcher>(m_.Index);
    if (!searcher) return;
    auto page = searcher->SearchPage(ctx_, parsed_.Text, kIndexHits, "name", merged_);
    if (!page) return;
    std::vector<const model::Node*> hits;
    for (const auto& hit : page->Hits)
      if (const auto* n = nar_->node(hit.NodeID)) hits.push_back(n);
    int64_t inside = std::count_if(hits.begin(), hits.end(), [&](const model::Node* n) { return inRoot(*n); });
    truncated_ = inside >= kIndexHits || (active_ && page->More);
    for (const auto* n : hits)
      if (visible(n)) results_.push_back(*n);
  }

  // The catalogue's names, in this storage or in every one, best ranked
  // first; false after answering.
  bool fromNames() {
    const search::Fallback plan = search::PlanFallback(parsed_.Text);
    auto collect = [&](const std::vector<model::Node>& cands, size_t window) {
      for (size_t i = 0; i < cands.size() && i < window; i++) {
        const model::Node& n = cands[i];
        if (!visible(&n)) continue;
        if (!plan.Words.empty() && !plan.Query().ScoreName(n.Name, n.Path).OK) continue;
        if (excluded_.contains(n.ID) || (restrict_ && !included_.contains(n.ID)) || !nar_->accepts(&n)) continue;
        results_.push_back(n);
      }
    };
    auto insideCount = [&](const std::vector<model::Node>& cands) {
      return static_cast<size_t>(
          std::count_if(cands.begin(), cands.end(), [&](const model::Node& n) { return inRoot(n); }));
    };
    if (everywhere_) {
      if (auto all = callerfs::TenantStorages(ctx_, *m_.Store)) {
        const size_t window = NarrowedWindow(&*nar_, kWindowPerStorage);
        for (const auto& s : *all) {
          auto cands = plan.Candidates(ctx_, *m_.Store, s.ID, static_cast<int64_t>(window) + 1);
          if (!cands) continue;
          if (insideCount(*cands) > window) truncated_ = true;
          collect(*cands, window);
        }
      }
    } else {
      const size_t window = NarrowedWindow(&*nar_, kWindowOneStorage);
      auto cands = plan.Candidates(ctx_, *m_.Store, st_.ID, static_cast<int64_t>(window) + 1);
      if (!cands) {
        kit::WriteErrorText(w_, 500, cands.error().message());
        return false;
      }
      truncated_ = insideCount(*cands) > window;
      collect(*cands, window);
    }
    std::map<int64_t, search::Tier> tier;
    for (const auto& n : results_) tier[n.ID] = plan.Rank(n.Name, n.Path);
    std::stable_sort(results_.begin(), results_.end(), [&](const model::Node& a, const model::Node& b) {
      if (tier[a.ID] != tier[b.ID]) return tier[a.ID] < tier[b.ID];
      if (a.Path.size() != b.Path.size()) return a.Path.size() < b.Path.size();
      return a.Name < b.Name;
    });
    return true;
  }

  // Each result's own storage: its record, read once.
  const model::Storage* storageOf(int64_t id) {
    auto it = storages_.find(id);
    if (it == storages_.end()) {
      std::optional<model::Storage> got;
      if (auto s = m_.Store->GetStorage(ctx_, id)) got = std::move(*s);
      it = storages_.emplace(id, std::move(got)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // The results the caller's set on their storage shows (each set loaded
  // once); without access sets, those whose storage is there.
  void keepVisible() {
    if (!m_.ACL) {
      std::erase_if(results_, [&](const model::Node& n) { return storageOf(n.StorageID) == nullptr; });
      return;
    }
    std::map<int64_t, kit::SetPtr> sets;
    const auto* user = auth::UserFrom(ctx_);
    std::erase_if(results_, [&](const model::Node& n) {
      auto it = sets.find(n.StorageID);
      if (it == sets.end()) {
        kit::SetPtr set;
        if (const auto* s = storageOf(n.StorageID)) {
          if (auto loaded = m_.ACL->LoadSet(ctx_, user, *s)) set = *loaded;
        }
        it = sets.emplace(n.StorageID, std::move(set)).first;
      }
      return !it->second || !it->second->CanSee(kit::CleanRel(n.Path));
    });
  }

  // The listing: entries in result order, marked per storage.
  void write() {
    HydrateThumbs(ctx_, m_.Store.get(), m_.ThumbRefresh.get(), results_);
    HydrateLinkStates(ctx_, m_.Store.get(), results_);
    const int64_t viewer = m_.hydrateOwnerNames(ctx_, results_);
    std::vector<nlohmann::json> entries;
    std::map<int64_t, std::vector<size_t>> byStorage;
    for (const auto& n : results_) {
      const model::Storage* s = storageOf(n.StorageID);
      auto one = ProjectFileNodes(s->Name, {n}, false, nullptr, m_.ThumbSigner.get(), viewer, thumb::NoteForReason);
      if (one.empty()) continue;
      byStorage[n.StorageID].push_back(entries.size());
      entries.push_back(std::move(one.front()));
    }
    E2ERoots roots(m_.Store.get(), VaultsOf(m_.ACL));
    for (const auto& [sid, at] : byStorage) {
      std::vector<nlohmann::json> part;
      for (size_t i : at) part.push_back(std::move(entries[i]));
      annotateAppBadges(ctx_, m_.Store.get(), sid, part);
      annotateRowsE2e(ctx_, roots, sid, storageOf(sid)->Name, part);
      annotateE2e(ctx_, m_.Store.get(), *storageOf(sid), part);
      for (size_t k = 0; k < at.size(); k++) entries[at[k]] = std::move(part[k]);
    }
    AnnotateStarred(ctx_, m_.Store.get(), entries);

    nlohmann::ordered_json out;
    out["adapter"] = st_.Name;
    out["dirname"] = st_.Name + "://" + dir_;
    out["files"] = nlohmann::ordered_json(entries);
    out["read_only"] = st_.ReadOnly;
    nlohmann::ordered_json si = nlohmann::ordered_json::array();
    for (const auto& i : infos_) si.push_back(storageInfoJSON(i));
    out["storage_info"] = si;
    out["storages"] = names_;
    out["truncated"] = truncated_;
    kit::WriteJSON(w_, 200, out);
  }

  const Manager& m_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const base::Context& ctx_;
  const model::Storage& st_;
  const std::vector<std::string>& names_;
  const std::vector<storageInfo>& infos_;
  const search::ParsedQuery parsed_;
  const std::string dir_;
  bool tagged_ = false;
  TagMatch tags_;
  std::optional<Narrowing> nar_;
  bool active_ = false;
  search::Filter merged_;
  std::set<int64_t> excluded_, included_;
  bool restrict_ = false;
  bool everywhere_ = false;
  std::optional<ConfineRoot> root_;
  std::optional<tenant::Scope> tenant_;
  std::vector<model::Node> results_;
  bool truncated_ = false;
  std::map<int64_t, std::optional<model::Storage>> storages_{{st_.ID, st_}};
};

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
  if (Lazy) Lazy->NoteActivity(st.ID);
  listingSearch(*this, w, r, st, folder, filter, names, infos).Run();
}

}  // namespace tavmo::handlers::fm
