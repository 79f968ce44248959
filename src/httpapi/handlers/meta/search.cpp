#include "httpapi/handlers/meta/search.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "catalogue/model/json.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "content/search/query.h"
#include "kit/syspath/syspath.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/fm/manager_guards.h"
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

void Search::Handle(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  searchRequest req;
  nodefilter::Values values;
  nlohmann::json obj;
  if (r.method == "GET") {
    req.Query = r.QueryValue("q");
    if (req.Query.empty()) req.Query = r.QueryValue("query");
    if (auto id = fm::ParseID(r.QueryValue("storage_id"))) req.StorageID = *id;
    if (auto n = fm::ParseID(r.QueryValue("limit"))) req.Limit = *n;
    req.Scope = r.QueryValue("scope");
    values = [&r](std::string_view key) { return r.QueryValue(key); };
  } else {
    auto body = http::ReadBody(r, kSearchBodyLimit);
    if (!body || !decodeSearch(*body, req, obj)) {
      kit::WriteErrorText(w, 400, "bad json");
      return;
    }
    values = nodefilter::FromMap(obj);
  }
  if (req.Limit < 1) req.Limit = 50;
  if (req.Limit > kSearchMaxLimit) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad_limit"}, {"field", "limit"}, {"max", kSearchMaxLimit}});
    return;
  }
  const int64_t limit = req.Limit;
  auto crit = nodefilter::Parse(values);
  if (!crit) {
    fm::WriteBadFilter(w, crit.error());
    return;
  }
  fm::Narrowing nar = fm::NewNarrowing(ctx, Store.get(), std::move(*crit));
  const bool active = nar.crit.Active();
  const std::string scope = search::ParseScope(req.Scope);
  const search::ParsedQuery parsed = search::ParseQuery(req.Query);
  auto tags = ResolveTagFilter(ctx, Store.get(), parsed.Text, parsed.Include, parsed.Exclude);
  if (!tags) {
    kit::WriteErrorText(w, 500, tags.error().message());
    return;
  }
  const bool tagged = !parsed.Include.empty() || !parsed.Exclude.empty();
  search::Filter merged = fm::Into(&nar, tags->Filter.value_or(search::Filter{}));
  std::set<int64_t> excluded;
  if (tags->Filter) excluded.insert(tags->Filter->ExcludeIDs.begin(), tags->Filter->ExcludeIDs.end());

  auto root = fm::CallerRoot(ctx);
  auto inRoot = [&](const model::Node& n) { return !root || root->Within(nar.storageName(n.StorageID), n.Path); };
  auto storageOK = [&](const model::Node& n) { return req.StorageID == 0 || n.StorageID == req.StorageID; };

  std::vector<searchResult> results;
  bool truncated = false;
  if (!tagged || !parsed.Text.empty()) {
    // The index road.
    if (Index) {
      auto page = Index->SearchPage(ctx, parsed.Text, static_cast<int>(limit), scope, merged);
      if (page) {
        std::vector<std::pair<const model::Node*, const search::Hit*>> loaded;
        for (const auto& hit : page->Hits)
          if (const auto* n = nar.node(hit.NodeID)) loaded.emplace_back(n, &hit);
        int64_t visible = static_cast<int64_t>(page->Hits.size());
        if (root) visible = std::count_if(loaded.begin(), loaded.end(), [&](const auto& p) { return inRoot(*p.first); });
        truncated = visible >= limit || (active && page->More);
        for (const auto& [n, hit] : loaded) {
          if (!storageOK(*n) || !searchShown(*n) || !inRoot(*n)) continue;
          results.push_back(resultOf(*n, hit->Snippet, hit->Matched, hit->Score));
        }
      }
    }
  } else {
    // Tags alone: the tagged nodes, most recently updated first.
    const auto& list = tags->Nodes;
    for (size_t i = 0; i < list.size(); i++) {
      const auto& n = list[i];
      if (!storageOK(n) || !searchShown(n) || !inRoot(n) || excluded.contains(n.ID) || !nar.accepts(&n)) continue;
      results.push_back(resultOf(n, "", "name", 0));
      if (static_cast<int64_t>(results.size()) < limit) continue;
      int64_t more = 0;
      for (size_t k = i + 1; k < list.size(); k++)
        if ((!active || nar.accepts(&list[k])) && inRoot(list[k])) more++;
      truncated = more > 0;
      break;
    }
  }
  size_t before = results.size();

  // The catalogue's names when nothing else answered for one storage.
  if (results.empty() && req.StorageID != 0 && !parsed.Text.empty() && scope != "content") {
    search::Fallback plan = search::PlanFallback(parsed.Text);
    int64_t window = fm::NarrowedWindow(&nar, static_cast<int>(4 * limit));
    auto cands = plan.Candidates(ctx, *Store, req.StorageID, window + 1);
    if (cands) {
      int64_t inside = static_cast<int64_t>(cands->size());
      if (root) inside = std::count_if(cands->begin(), cands->end(), inRoot);
      if (static_cast<int64_t>(cands->size()) > window) cands->resize(window);
      const bool restrict = tags->Filter && tags->Filter->Restrict;
      std::set<int64_t> included;
      if (restrict) included.insert(tags->Filter->IncludeIDs.begin(), tags->Filter->IncludeIDs.end());
      for (const auto& n : *cands) {
        if (!searchShown(n)) continue;
        int64_t score = 0;
        if (!plan.Words.empty()) {
          auto s = plan.Query().ScoreName(n.Name, n.Path);
          if (!s.OK) continue;
          score = s.Score;
        }
        if (excluded.contains(n.ID) || (restrict && !included.contains(n.ID))) continue;
        if (!inRoot(n) || !nar.accepts(&n)) continue;
        results.push_back(resultOf(n, "", "name", static_cast<double>(score)));
      }
      std::map<int64_t, search::Tier> tier;
      for (const auto& res : results) tier[res.Node.ID] = plan.Rank(res.Node.Name, res.Node.Path);
      std::stable_sort(results.begin(), results.end(), [&](const searchResult& a, const searchResult& b) {
        if (tier[a.Node.ID] != tier[b.Node.ID]) return tier[a.Node.ID] < tier[b.Node.ID];
        if (a.Node.Path.size() != b.Node.Path.size()) return a.Node.Path.size() < b.Node.Path.size();
        return a.Node.Name < b.Node.Name;
      });
      before = results.size();
      if (static_cast<int64_t>(results.size()) > limit) {
        results.resize(limit);
        truncated = true;
      } else {
        truncated = inside > window;
      }
    }
  }

  // Tenant, then access: each storage's set loaded once.
  size_t dropped = 0;
  if (auto tenant = kit::ConfinedScope(ctx)) {
    size_t n = results.size();
    std::erase_if(results, [&](const searchResult& res) { return !tenant->CanAccessStorage(res.Node.StorageID); });
    dropped += n - results.size();
  }
  std::map<int64_t, std::optional<model::Storage>> storages;
  auto storageOf = [&](int64_t id) -> const model::Storage* {
    auto it = storages.find(id);
    if (it == storages.end()) {
      std::optional<model::Storage> st;
      if (auto got = Store->GetStorage(ctx, id)) st = std::move(*got);
      it = storages.emplace(id, std::move(st)).first;
    }
    return it->second ? &*it->second : nullptr;
  };
  std::map<int64_t, kit::SetPtr> sets;
  const auto* user = auth::UserFrom(ctx);
  if (ACL) {
    size_t n = results.size();
    std::erase_if(results, [&](const searchResult& res) {
      auto it = sets.find(res.Node.StorageID);
      if (it == sets.end()) {
        kit::SetPtr set;
        if (const auto* st = storageOf(res.Node.StorageID)) {
          if (auto loaded = ACL->LoadSet(ctx, user, *st)) set = *loaded;
        }
        it = sets.emplace(res.Node.StorageID, std::move(set)).first;
      }
      return !it->second || !it->second->CanSee(kit::CleanRel(res.Node.Path));
    });
    dropped += n - results.size();
  }

  // What the rows show: storage and people's names, encryption, kind, star.
  std::set<int64_t> people;
  for (const auto& res : results)
    for (const auto& id : {res.Node.OwnerID, res.Node.LastActorID})
      if (id && *id > 0) people.insert(*id);
  db::IDMap<std::string> names;
  if (!people.empty()) {
    if (auto got = Store->GetUserDisplayNames(ctx, db::IDs(people.begin(), people.end()))) names = std::move(*got);
  }
  auto nameOf = [&](const std::optional<int64_t>& id) {
    if (!id) return std::string();
    auto it = names.find(*id);
    return it == names.end() ? std::string() : it->second;
  };
  fm::E2ERoots roots(Store.get());
  std::vector<int64_t> ids;
  for (auto& res : results) {
    model::Node& n = res.Node;
    const model::Storage* st = storageOf(n.StorageID);
    if (n.Storage.empty() && st != nullptr) n.Storage = st->Name;
    n.OwnerName = nameOf(n.OwnerID);
    n.LastActorName = nameOf(n.LastActorID);
    res.OwnerSelf = user != nullptr && user->ID >= 1 && n.OwnerID && *n.OwnerID == user->ID;
    bool dir = n.Type == model::NodeTypeDir;
    bool file = n.Type == model::NodeTypeFile;
    std::string rel = kit::CleanRel(n.Path);
    if (st != nullptr) {
      std::string parent = rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
      res.E2eRoot = roots.of(ctx, n.StorageID, st->Name, dir ? rel : parent);
      auto set = sets.find(n.StorageID);
      res.Encrypted = roots.encryptedOf(ctx, n.StorageID, rel, file, set != sets.end() ? set->second.get() : nullptr);
    }
    res.Kind = nodefilter::KindOf(n.Name, n.Mime, dir);
    n.Thumb.reset();
    ids.push_back(n.ID);
  }
  auto stars = fm::StarredAmong(ctx, Store.get(), ids);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& res : results) {
    res.Starred = stars.contains(res.Node.ID);
    list.push_back(searchResultJSON(res));
  }
  int64_t total = std::max<int64_t>(static_cast<int64_t>(before) - static_cast<int64_t>(dropped),
                                    static_cast<int64_t>(results.size()));
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"results", std::move(list)}, {"truncated", truncated}, {"total", total}});
}

void RegisterSearch(routes::HandlerSet& set, std::shared_ptr<Search> s) {
  set.Set("Search.Search", [s](http::ResponseWriter& w, http::Request& r) { s->Handle(w, r); });
}

}  // namespace tavmo::handlers::meta
