#include "httpapi/handlers/fm/listing_narrow.h"

#include "signin/auth/user.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::fm {

const model::Node* Narrowing::node(int64_t id) {
  auto it = nodes.find(id);
  if (it == nodes.end()) {
    std::optional<model::Node> n;
    if (store != nullptr) {
      if (auto got = store->GetNode(ctx, id)) n = std::move(*got);
    }
    it = nodes.emplace(id, std::move(n)).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::string Narrowing::storageName(int64_t id) {
  auto it = storages.find(id);
  if (it == storages.end()) {
    std::string name;
    if (store != nullptr) {
      if (auto st = store->GetStorage(ctx, id)) name = st->Name;
    }
    it = storages.emplace(id, std::move(name)).first;
  }
  return it->second;
}

bool Narrowing::accepts(const model::Node* n) {
  if (!crit.Active()) return true;
  if (n == nullptr) return false;
  std::string name;
  if (!crit.UnderStorage.empty() || !crit.NotUnderStorage.empty()) name = storageName(n->StorageID);
  return crit.AcceptIn(n, viewer, name);
}

Narrowing NewNarrowing(const base::Context& ctx, db::Store* store, nodefilter::Criteria crit) {
  Narrowing n;
  n.crit = std::move(crit);
  n.ctx = ctx;
  n.store = store;
  if (const auto* u = auth::UserFrom(ctx)) n.viewer = u->ID;
  return n;
}

search::Filter Into(Narrowing* n, search::Filter f) {
  if (n == nullptr || !n->crit.Active()) return f;
  search::Filter out;
  out.Restrict = f.Restrict;
  out.IncludeIDs = std::move(f.IncludeIDs);
  out.ExcludeIDs = std::move(f.ExcludeIDs);
  out.Accept = [n](int64_t id) { return n->accepts(n->node(id)); };
  out.AcceptNode = [n](const model::Node& node) { return n->accepts(&node); };
  return out;
}

int NarrowedWindow(const Narrowing* n, int window) {
  if (n == nullptr || !n->crit.Active()) return window;
  return std::max(window, 4000);
}

void WriteBadFilter(http::ResponseWriter& w, const base::Error& err) {
  const auto* b = base::As<nodefilter::badField>(err);
  kit::WriteJSON(w, 400, nlohmann::json{{"error", "bad_filter"}, {"field", b != nullptr ? b->Field : std::string()}});
}

std::set<int64_t> StarredAmong(const base::Context& ctx, db::NodeMetaStore* store, const std::vector<int64_t>& ids) {
  const auto* u = auth::UserFrom(ctx);
  if (store == nullptr || u == nullptr || u->ID <= 0 || ids.empty()) return {};
  auto got = store->UserNodeMetaAt(ctx, u->ID, "starred", ids);
  if (!got) return {};
  std::set<int64_t> out;
  for (const auto& [id, _] : *got) out.insert(id);
  return out;
}

std::pair<listorder::Order, bool> ListOrderFrom(http::ResponseWriter& w, const http::Request& r,
                                                std::string_view default_key, bool default_desc) {
  listorder::Order def{std::string(default_key), default_desc};
  auto [order, ok] = listorder::Parse(r.QueryValue("sort"), def);
  if (!ok) kit::WriteJSON(w, 400, nlohmann::json{{"error", "bad_sort"}, {"field", "sort"}});
  return {order, ok};
}

void NameMatchSearch::MatchNames(http::ResponseWriter& w, http::Request& r) {
  constexpr int64_t kLimit = 4194304;
  auto read = http::ReadBody(r, kLimit);
  if (!read) {
    if (base::Is(read.error(), http::kErrBodyTooLarge))
      kit::WriteErrorText(w, 413, "too_many_names");
    else
      kit::WriteBadJSON(w, r);
    return;
  }
  std::string body = std::move(*read);
  std::string q;
  std::vector<std::string> names;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not an object", nullptr);
    if (j.contains("q") && !j["q"].is_null()) q = j["q"].get<std::string>();
    if (j.contains("names") && !j["names"].is_null()) names = j["names"].get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (names.size() > 20000) {
    kit::WriteErrorText(w, 413, "too_many_names");
    return;
  }
  auto m = search::NewNameMatcher(base::TrimSpace(q));
  nlohmann::json matches = nlohmann::json::array();
  for (size_t i = 0; i < names.size(); ++i)
    if (m.Match(names[i])) matches.push_back(i);
  kit::WriteJSON(w, 200, nlohmann::json{{"matches", matches}});
}

}  // namespace tavmo::handlers::fm
