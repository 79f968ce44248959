#include <nlohmann/json.hpp>

#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/meta/meta.h"

#include "lib/http/request.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/meta/tags.h"

namespace tavmo::handlers::meta {

namespace {

constexpr int64_t kMarkBodyLimit = 64 << 10;
constexpr int64_t kMaxOffset = 1000000;

// The JSON object of a small request body; nullopt after the refusal.
std::optional<nlohmann::json> markBody(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadBody(r, kMarkBodyLimit);
  if (!body) {
    if (base::Is(body.error(), http::kErrBodyTooLarge))
      kit::WriteErrorText(w, 413, "request body too large");
    else
      kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  return j;
}

// A member that must be of the given kind when present; false when it is
// of another.
template <class T>
bool markField(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

int64_t parseLimit(std::string_view text, int64_t def, int64_t max) {
  auto n = fm::ParseID(text);
  if (!n || *n <= 0) return def;
  return std::min(*n, max);
}

std::vector<model::Node> confineNodesToTenant(const base::Context& ctx, std::vector<model::Node> nodes) {
  auto scope = kit::ConfinedScope(ctx);
  if (!scope) return nodes;
  std::vector<model::Node> out;
  out.reserve(nodes.size());
  for (auto& n : nodes) {
    if (n.ID <= 0) continue;
    if (scope->CanAccessStorage(n.StorageID)) out.push_back(std::move(n));
  }
  return out;
}

std::vector<model::Node> Meta::visibleToCaller(const base::Context& ctx, std::vector<model::Node> nodes) const {
  return visibleNodesFor(ctx, Store.get(), ACL.get(), std::move(nodes));
}

void Meta::setMark(http::ResponseWriter& w, http::Request& r, bool star) {
  const base::Context& ctx = r.Context();
  const auto* u = auth::UserFrom(ctx);
  if (u == nullptr) {
    kit::WriteErrorText(w, 401, "unauthenticated");
    return;
  }
  auto body = markBody(w, r);
  if (!body) return;
  int64_t node_id = 0;
  bool starred = false;
  if (!markField(*body, "node_id", node_id) || !markField(*body, "starred", starred)) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (node_id <= 0) {
    kit::WriteErrorText(w, 400, "bad node_id");
    return;
  }
  if (!kit::OwnsNode(w, r, Store.get(), node_id, "node") || !filekit::RootNodeAllowed(w, r, Store.get(), node_id)) return;
  // A mark on a node that does not exist is refused, not failed.
  if (auto n = Store->GetNode(ctx, node_id); !n) {
    kit::WriteErrorText(w, db::IsNotFound(n.error()) ? 404 : 500,
                   db::IsNotFound(n.error()) ? "node not found" : n.error().message());
    return;
  }
  base::Status st;
  if (!star)
    st = Store->SetUserNodeMeta(ctx, u->ID, node_id, "last_opened", std::to_string(base::UnixSeconds(base::Now())));
  else if (starred)
    st = Store->SetUserNodeMeta(ctx, u->ID, node_id, "starred", "1");
  else
    st = Store->DeleteUserNodeMeta(ctx, u->ID, node_id, "starred");
  if (!st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (star)
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"starred", starred}, {"node_id", node_id}});
  else
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Meta::SetStar(http::ResponseWriter& w, http::Request& r) { setMark(w, r, true); }
void Meta::SetRecent(http::ResponseWriter& w, http::Request& r) { setMark(w, r, false); }
void Meta::ListStarred(http::ResponseWriter& w, http::Request& r) { userMetaList(w, r, "starred", 50, 500); }
void Meta::ListRecent(http::ResponseWriter& w, http::Request& r) { userMetaList(w, r, "last_opened", 20, 200); }

void Meta::userMetaList(http::ResponseWriter& w, http::Request& r, std::string_view key, int64_t def, int64_t max) {
  const base::Context& ctx = r.Context();
  const auto* u = auth::UserFrom(ctx);
  if (u == nullptr) {
    kit::WriteErrorText(w, 401, "unauthenticated");
    return;
  }
  int64_t limit = parseLimit(r.QueryValue("limit"), def, max);
  int64_t offset = parseLimit(r.QueryValue("offset"), 0, kMaxOffset);
  auto [order, ok] = fm::ListOrderFrom(w, r, "when", true);
  if (!ok) return;
  auto page = Store->UserNodeMetaPage(ctx, u->ID, key, order, limit, offset);
  if (!page) {
    kit::WriteErrorText(w, 500, page.error().message());
    return;
  }
  std::map<int64_t, base::Time> at;
  std::vector<model::Node> nodes;
  for (const auto& e : page->Items) {
    auto n = Store->GetNode(ctx, e.NodeID);
    if (!n || n->DeletedAt) continue;
    at[n->ID] = e.At;
    nodes.push_back(std::move(*n));
  }
  nodes = visibleToCaller(ctx, std::move(nodes));
  if (auto sid = fm::ParseID(r.QueryValue("storage_id")); sid && *sid > 0) {
    std::erase_if(nodes, [&](const model::Node& n) { return n.StorageID != *sid; });
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& row : rows(ctx, std::move(nodes))) {
    auto it = at.find(row.Node.ID);
    int64_t ms = it == at.end() || base::IsZero(it->second) ? 0 : base::UnixMillis(it->second);
    (key == "starred" ? row.StarredAt : row.OpenedAt) = ms;
    list.push_back(metaRowJSON(row));
  }
  int64_t shown = static_cast<int64_t>(page->Items.size());
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{{"nodes", std::move(list)},
                                   {"limit", limit},
                                   {"offset", offset},
                                   {"total", page->Total},
                                   {"truncated", offset + shown < page->Total},
                                   {"sort", order.String()}});
}

void RegisterMeta(routes::HandlerSet& set, std::shared_ptr<Meta> m) {
  set.Set("Meta.SetStar", [m](http::ResponseWriter& w, http::Request& r) { m->SetStar(w, r); });
  set.Set("Meta.ListStarred", [m](http::ResponseWriter& w, http::Request& r) { m->ListStarred(w, r); });
  set.Set("Meta.SetRecent", [m](http::ResponseWriter& w, http::Request& r) { m->SetRecent(w, r); });
  set.Set("Meta.ListRecent", [m](http::ResponseWriter& w, http::Request& r) { m->ListRecent(w, r); });
  set.Set("Meta.GetTags", [m](http::ResponseWriter& w, http::Request& r) { m->GetTags(w, r); });
  set.Set("Meta.SetTags", [m](http::ResponseWriter& w, http::Request& r) { m->SetTags(w, r); });
  set.Set("Meta.ListAllTags", [m](http::ResponseWriter& w, http::Request& r) { m->ListAllTags(w, r); });
  set.Set("Meta.TaggedNodes", [m](http::ResponseWriter& w, http::Request& r) { m->TaggedNodes(w, r); });
}

}  // namespace tavmo::handlers::meta
