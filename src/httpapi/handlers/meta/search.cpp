#include "httpapi/handlers/meta/search.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "content/search/query.h"
#include "kit/syspath/syspath.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/meta/meta.h"
#include "httpapi/handlers/meta/tags.h"

namespace tavmo::handlers::meta {

namespace {

constexpr int64_t kSearchBodyLimit = 1 << 20;
constexpr int64_t kTagFilterNodes = 10000;

struct searchRequest {
  int64_t StorageID = 0;
  std::string Query;
  int64_t Limit = 0;
  std::string Scope;
};

struct searchResult {
  model::Node Node;
  std::string Snippet;
  std::string Matched;
  bool OwnerSelf = false;
  std::string E2eRoot;
  std::string Encrypted;
  double Score = 0;
  bool Starred = false;
  std::string Kind;
};

searchResult resultOf(const model::Node& n, std::string snippet, std::string matched, double score) {
  searchResult r;
  r.Node = n;
  r.Snippet = std::move(snippet);
  r.Matched = std::move(matched);
  r.Score = score;
  return r;
}

nlohmann::ordered_json searchResultJSON(const searchResult& r) {
  nlohmann::ordered_json j = r.Node;
  j["snippet"] = r.Snippet;
  j["matched"] = r.Matched;
  if (r.OwnerSelf) j["owner_self"] = true;
  if (!r.E2eRoot.empty()) j["e2e_root"] = r.E2eRoot;
  if (!r.Encrypted.empty()) j["encrypted"] = r.Encrypted;
  j["score"] = r.Score;
  if (r.Starred) j["starred"] = true;
  if (!r.Kind.empty()) j["kind"] = r.Kind;
  return j;
}

// The POST body as a searchRequest and the object itself; false when it is
// not one.
bool decodeSearch(std::string_view body, searchRequest& req, nlohmann::json& obj) {
  obj = nlohmann::json::parse(body, nullptr, false);
  if (!obj.is_object()) return false;
  auto integer = [&](const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  auto text = [&](const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  return integer("storage_id", req.StorageID) && integer("limit", req.Limit) && text("query", req.Query) &&
         text("scope", req.Scope);
}

bool searchShown(const model::Node& n) { return !n.DeletedAt && !syspath::Unlisted(n.Name) && !syspath::Hidden(n.Path); }

}  // namespace

base::Result<fm::TagMatch> ResolveTagFilter(const base::Context& ctx, db::Store* store, std::string_view text,
                                         const std::vector<std::string>& include,
                                         const std::vector<std::string>& exclude) {
  fm::TagMatch out;
  if (include.empty() && exclude.empty()) return out;
  auto caller = tagCallerOf(ctx);
  auto nodesOf = [&](const std::string& name) -> base::Result<std::vector<model::Node>> {
    if (!caller) return std::vector<model::Node>{};
    auto ids = TRY(resolveTagIDs(ctx, store, *caller, name, ""));
    if (ids.first.empty()) return std::vector<model::Node>{};
    return store->ListNodesByTagIDs(ctx, ids.first, kTagFilterNodes);
  };
  search::Filter f;
  for (size_t i = 0; i < include.size(); i++) {
    auto nodes = TRY(nodesOf(include[i]));
    if (i == 0) {
      out.Nodes = std::move(nodes);
      continue;
    }
    std::set<int64_t> also;
    for (const auto& n : nodes) also.insert(n.ID);
    std::erase_if(out.Nodes, [&](const model::Node& n) { return !also.contains(n.ID); });
  }
  if (!include.empty()) {
    f.Restrict = true;
    for (const auto& n : out.Nodes) f.IncludeIDs.push_back(n.ID);
  }
  for (const auto& name : exclude) {
    for (const auto& n : TRY(nodesOf(name))) f.ExcludeIDs.push_back(n.ID);
  }
  out.Filter = std::move(f);
  (void)text;
  return out;
}

namespace {

// One search, in its steps: the request, its filters, the results of the
// index (or of the tags alone, or of the catalogue's names), those the
// caller may reach, and what their rows show.
class searchRun {
 public:
  searchRun(Search& s, http::ResponseWriter& w, http::Request& r) : s_(s), w_(w), r_(r), ctx_(r.Context()) {}

  void Run() {
    if (!readRequest() || !prepare()) return;
    if (!tagged_ || !parsed_.Text.empty()) {
      fromIndex();
    } else {
      fromTags();
    }
    before_ = results_.size();
    if (results_.empty() && req_.StorageID != 0 && !parsed_.Text.empty() && scope_ != "content") fromNames();
    size_t dropped = keepReachable();
    describe();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& res : results_) list.push_back(searchResultJSON(res));
    int64_t total = std::max<int64_t>(static_cast<int64_t>(before_) - static_cast<int64_t>(dropped),
                                      static_cast<int64_t>(results_.size()));
    kit::WriteJSON(w_, 200,
                   nlohmann::ordered_json{{"results", std::move(list)}, {"truncated", truncated_}, {"total", total}});
  }

 private:
  // The query string of a GET, the JSON body of a POST.
  bool readRequest() {
    if (r_.method == "GET") {
      req_.Query = r_.QueryValue("q");
      if (req_.Query.empty()) req_.Query = r_.QueryValue("query");
      if (auto id = fm::ParseID(r_.QueryValue("storage_id"))) req_.StorageID = *id;
      if (auto n = fm::ParseID(r_.QueryValue("limit"))) req_.Limit = *n;
      req_.Scope = r_.QueryValue("scope");
      values_ = [&r = r_](std::string_view key) { return r.QueryValue(key); };
    } else {
      auto body = http::ReadBody(r_, kSearchBodyLimit);
      if (!body || !decodeSearch(*body, req_, obj_)) {
        kit::WriteErrorText(w_, 400, "bad json");
        return false;
      }
      values_ = nodefilter::FromMap(obj_);
    }
    if (req_.Limit < 1) req_.Limit = 50;
    if (req_.Limit > kSearchMaxLimit) {
      kit::WriteJSON(w_, 400,
                     nlohmann::ordered_json{{"error", "bad_limit"}, {"field", "limit"}, {"max", kSearchMaxLimit}});
      return false;
    }
    limit_ = req_.Limit;
    return true;
  }

  // The list filter, the scope, the query's words and tags, and the
  // caller's root.
  bool prepare() {
    auto crit = nodefilter::Parse(values_);
    if (!crit) {
      fm::WriteBadFilter(w_, crit.error());
      return false;
    }
    nar_.emplace(fm::NewNarrowing(ctx_, s_.Store.get(), std::move(*crit)));
    active_ = nar_->crit.Active();
    scope_ = search::ParseScope(req_.Scope);
    parsed_ = search::ParseQuery(req_.Query);
    auto tags = ResolveTagFilter(ctx_, s_.Store.get(), parsed_.Text, parsed_.Include, parsed_.Exclude);
    if (!tags) {
      kit::WriteErrorText(w_, 500, tags.error().message());
      return false;
    }
    tags_ = std::move(*tags);
    tagged_ = !parsed_.Include.empty() || !parsed_.Exclude.empty();
    merged_ = fm::Into(&*nar_, tags_.Filter.value_or(search::Filter{}));
    if (tags_.Filter) excluded_.insert(tags_.Filter->ExcludeIDs.begin(), tags_.Filter->ExcludeIDs.end());
    root_ = filekit::CallerRoot(ctx_);
    return true;
  }

  bool inRoot(const model::Node& n) { return !root_ || root_->Within(nar_->storageName(n.StorageID), n.Path); }
  bool storageOK(const model::Node& n) const { return req_.StorageID == 0 || n.StorageID == req_.StorageID; }

  // The index road.
  void fromIndex() {
    if (!s_.Index) return;
    auto page = s_.Index->SearchPage(ctx_, parsed_.Text, static_cast<int>(limit_), scope_, merged_);
    if (!page) return;
    std::vector<std::pair<const model::Node*, const search::Hit*>> loaded;
    for (const auto& hit : page->Hits)
      if (const auto* n = nar_->node(hit.NodeID)) loaded.emplace_back(n, &hit);
    int64_t visible = static_cast<int64_t>(page->Hits.size());
    if (root_) visible = std::count_if(loaded.begin(), loaded.end(), [&](const auto& p) { return inRoot(*p.first); });
    truncated_ = visible >= limit_ || (active_ && page->More);
    for (const auto& [n, hit] : loaded) {
      if (!storageOK(*n) || !searchShown(*n) || !inRoot(*n)) continue;
      results_.push_back(resultOf(*n, hit->Snippet, hit->Matched, hit->Score));
    }
  }

  // Tags alone: the tagged nodes, most recently updated first.
  void fromTags() {
    const auto& list = tags_.Nodes;
    for (size_t i = 0; i < list.size(); i++) {
      const auto& n = list[i];
      if (!storageOK(n) || !searchShown(n) || !inRoot(n) || excluded_.contains(n.ID) || !nar_->accepts(&n)) continue;
      results_.push_back(resultOf(n, "", "name", 0));
      if (static_cast<int64_t>(results_.size()) < limit_) continue;
      int64_t more = 0;
      for (size_t k = i + 1; k < list.size(); k++)
        if ((!active_ || nar_->accepts(&list[k])) && inRoot(list[k])) more++;
      truncated_ = more > 0;
      break;
    }
  }

  // The catalogue's names when nothing else answered for one storage.
  void fromNames() {
    search::Fallback plan = search::PlanFallback(parsed_.Text);
    int64_t window = fm::NarrowedWindow(&*nar_, static_cast<int>(4 * limit_));
    auto cands = plan.Candidates(ctx_, *s_.Store, req_.StorageID, window + 1);
    if (!cands) return;
    int64_t inside = static_cast<int64_t>(cands->size());
    if (root_) inside = std::count_if(cands->begin(), cands->end(), [&](const model::Node& n) { return inRoot(n); });
    if (static_cast<int64_t>(cands->size()) > window) cands->resize(window);
    const bool restrict = tags_.Filter && tags_.Filter->Restrict;
    std::set<int64_t> included;
    if (restrict) included.insert(tags_.Filter->IncludeIDs.begin(), tags_.Filter->IncludeIDs.end());
    for (const auto& n : *cands) {
      if (!searchShown(n)) continue;
      int64_t score = 0;
      if (!plan.Words.empty()) {
        auto s = plan.Query().ScoreName(n.Name, n.Path);
        if (!s.OK) continue;
        score = s.Score;
      }
      if (excluded_.contains(n.ID) || (restrict && !included.contains(n.ID))) continue;
      if (!inRoot(n) || !nar_->accepts(&n)) continue;
      results_.push_back(resultOf(n, "", "name", static_cast<double>(score)));
    }
    std::map<int64_t, search::Tier> tier;
    for (const auto& res : results_) tier[res.Node.ID] = plan.Rank(res.Node.Name, res.Node.Path);
    std::stable_sort(results_.begin(), results_.end(), [&](const searchResult& a, const searchResult& b) {
      if (tier[a.Node.ID] != tier[b.Node.ID]) return tier[a.Node.ID] < tier[b.Node.ID];
      if (a.Node.Path.size() != b.Node.Path.size()) return a.Node.Path.size() < b.Node.Path.size();
      return a.Node.Name < b.Node.Name;
    });
    before_ = results_.size();
    if (static_cast<int64_t>(results_.size()) > limit_) {
      results_.resize(limit_);
      truncated_ = true;
    } else {
      truncated_ = inside > window;
    }
  }

  // The storage of id, read once.
  const model::Storage* storageOf(int64_t id) {
    auto it = storages_.find(id);
    if (it == storages_.end()) {
      std::optional<model::Storage> st;
      if (auto got = s_.Store->GetStorage(ctx_, id)) st = std::move(*got);
      it = storages_.emplace(id, std::move(st)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // Tenant, then access: each storage's set loaded once. How many results
  // went.
  size_t keepReachable() {
    size_t dropped = 0;
    if (auto tenant = kit::ConfinedScope(ctx_)) {
      size_t n = results_.size();
      std::erase_if(results_, [&](const searchResult& res) { return !tenant->CanAccessStorage(res.Node.StorageID); });
      dropped += n - results_.size();
    }
    user_ = auth::UserFrom(ctx_);
    if (s_.ACL) {
      size_t n = results_.size();
      std::erase_if(results_, [&](const searchResult& res) {
        auto it = sets_.find(res.Node.StorageID);
        if (it == sets_.end()) {
          kit::SetPtr set;
          if (const auto* st = storageOf(res.Node.StorageID)) {
            if (auto loaded = s_.ACL->LoadSet(ctx_, user_, *st)) set = *loaded;
          }
          it = sets_.emplace(res.Node.StorageID, std::move(set)).first;
        }
        return !it->second || !it->second->CanSee(kit::CleanRel(res.Node.Path));
      });
      dropped += n - results_.size();
    }
    return dropped;
  }

  // What the rows show: storage and people's names, encryption, kind, star.
  void describe() {
    std::set<int64_t> people;
    for (const auto& res : results_)
      for (const auto& id : {res.Node.OwnerID, res.Node.LastActorID})
        if (id && *id > 0) people.insert(*id);
    db::IDMap<std::string> names;
    if (!people.empty()) {
      if (auto got = s_.Store->GetUserDisplayNames(ctx_, db::IDs(people.begin(), people.end()))) names = std::move(*got);
    }
    auto nameOf = [&](const std::optional<int64_t>& id) {
      if (!id) return std::string();
      auto it = names.find(*id);
      return it == names.end() ? std::string() : it->second;
    };
    fm::E2ERoots roots(s_.Store.get(), fm::VaultsOf([this](int64_t storage_id) -> const kit::AccessSet* {
      auto it = sets_.find(storage_id);
      return it == sets_.end() ? nullptr : it->second.get();
    }));
    std::vector<int64_t> ids;
    for (auto& res : results_) {
      model::Node& n = res.Node;
      const model::Storage* st = storageOf(n.StorageID);
      if (n.Storage.empty() && st != nullptr) n.Storage = st->Name;
      n.OwnerName = nameOf(n.OwnerID);
      n.LastActorName = nameOf(n.LastActorID);
      res.OwnerSelf = user_ != nullptr && user_->ID >= 1 && n.OwnerID && *n.OwnerID == user_->ID;
      bool dir = n.Type == model::NodeTypeDir;
      bool file = n.Type == model::NodeTypeFile;
      std::string rel = kit::CleanRel(n.Path);
      if (st != nullptr) {
        res.E2eRoot = roots.Of(ctx_, n.StorageID, st->Name, rel);
        res.Encrypted = roots.EncryptedOf(ctx_, n.StorageID, rel, file);
      }
      res.Kind = nodefilter::KindOf(n.Name, n.Mime, dir);
      n.Thumb.reset();
      ids.push_back(n.ID);
    }
    auto stars = fm::StarredAmong(ctx_, s_.Store.get(), ids);
    for (auto& res : results_) res.Starred = stars.contains(res.Node.ID);
  }

  Search& s_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const base::Context& ctx_;
  searchRequest req_;
  nodefilter::Values values_;
  nlohmann::json obj_;
  int64_t limit_ = 0;
  std::optional<fm::Narrowing> nar_;
  bool active_ = false;
  std::string scope_;
  search::ParsedQuery parsed_;
  fm::TagMatch tags_;
  bool tagged_ = false;
  search::Filter merged_;
  std::set<int64_t> excluded_;
  std::optional<filekit::ConfineRoot> root_;
  std::vector<searchResult> results_;
  bool truncated_ = false;
  size_t before_ = 0;
  std::map<int64_t, std::optional<model::Storage>> storages_;
  std::map<int64_t, kit::SetPtr> sets_;
  const model::User* user_ = nullptr;
};

}  // namespace

void Search::Handle(http::ResponseWriter& w, http::Request& r) { searchRun(*this, w, r).Run(); }


void RegisterSearch(routes::HandlerSet& set, std::shared_ptr<Search> s) {
  set.Set("Search.Search", [s](http::ResponseWriter& w, http::Request& r) { s->Handle(w, r); });
}

}  // namespace tavmo::handlers::meta
