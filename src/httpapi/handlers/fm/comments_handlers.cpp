#include "httpapi/handlers/fm/comments_handlers.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "signin/auth/user.h"
#include "base/log.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/file_events.h"
#include "content/notify/event.h"
#include "catalogue/model/json.h"

namespace tavmo::handlers::fm {

namespace {

std::shared_mutex commentsTokenMu;
TokenPermFunc commentsTokenPerm;

bool commentsCallerAdmin(const http::Request& r) {
  const auto* u = auth::UserFrom(r.Context());
  return u != nullptr && u->Role == "admin";
}

}  // namespace

void setTokenPermCheck(TokenPermFunc f) {
  std::unique_lock lk(commentsTokenMu);
  commentsTokenPerm = std::move(f);
}

bool AllowTokenPerm(http::ResponseWriter& w, const http::Request& r, std::string_view resource,
                    std::string_view level) {
  TokenPermFunc f;
  {
    std::shared_lock lk(commentsTokenMu);
    f = commentsTokenPerm;
  }
  return !f || f(w, r, resource, level);
}

std::optional<model::Node> Comments::visibleNode(http::ResponseWriter& w, const http::Request& r, int64_t node_id) {
  const base::Context& ctx = r.Context();
  if (node_id <= 0) {
    kit::WriteErrorText(w, 400, "bad node_id");
    return std::nullopt;
  }
  auto n = Store->GetNode(ctx, node_id);
  if (!n || n->DeletedAt) {
    kit::WriteErrorText(w, 404, "not found");
    return std::nullopt;
  }
  if (!kit::OwnsStorage(w, r, n->StorageID, "")) return std::nullopt;
  if (!RootAllows(ctx, Store.get(), n->StorageID, n->Path)) {
    kit::WriteErrorText(w, 404, "not found");
    return std::nullopt;
  }
  if (!ACLAllowID(ctx, ACL.get(), Store.get(), n->StorageID, kit::CleanRel(n->Path), kit::kLevelViewer)) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return std::nullopt;
  }
  return *n;
}

void Comments::List(http::ResponseWriter& w, http::Request& r) {
  if (!AllowTokenPerm(w, r, "comments", "read")) return;
  int64_t id = ParseID(r.QueryValue("node_id")).value_or(0);
  if (!visibleNode(w, r, id)) return;
  auto list = Service.List(r.Context(), id);
  if (!list) {
    kit::WriteErrorText(w, 500, list.error().message());
    return;
  }
  const auto* u = auth::UserFrom(r.Context());
  bool admin = commentsCallerAdmin(r);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (auto& c : *list) {
    c.CanDelete = admin || (u != nullptr && u->ID == c.UserID);
    items.push_back(c);
  }
  nlohmann::ordered_json out;
  out["comments"] = std::move(items);
  out["node_id"] = id;
  kit::WriteJSON(w, 200, out);
}

void Comments::Create(http::ResponseWriter& w, http::Request& r) {
  if (!AllowTokenPerm(w, r, "comments", "rw")) return;
  int64_t nodeID = 0;
  std::string body;
  {
    auto [raw, ok] = ConfinedBody(w, r, 1 << 20);
    if (!ok) return;
    try {
      auto j = nlohmann::json::parse(raw);
      if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not an object", nullptr);
      if (j.contains("node_id") && !j["node_id"].is_null()) nodeID = j["node_id"].get<int64_t>();
      if (j.contains("body") && !j["body"].is_null()) body = j["body"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
      kit::WriteBadJSON(w, r);
      return;
    }
  }
  auto node = visibleNode(w, r, nodeID);
  if (!node) return;
  const auto* u = auth::UserFrom(r.Context());
  if (u == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return;
  }
  auto c = Service.Add(r.Context(), node->ID, u->ID, body);
  if (!c) {
    kit::WriteErrorText(w, base::Is(c.error(), comments::kErrBody) ? 400 : 500, c.error().message());
    return;
  }
  c->CanDelete = true;
  notify::Event e;
  e.Event = "comment.added";
  e.Body = node->Path;
  e.Meta = nlohmann::json{{"comment_id", c->ID}, {"body", comments::FirstCodePoints(c->Body, 200)}};
  e.Node = notify::NodeRef{node->StorageID, node->Path, node->Name, node->Size};
  model::NotificationTarget target;
  target.Kind = node->Type == model::NodeTypeDir ? "dir" : "file";
  target.Path = notify::CleanTargetPath(node->Path);
  e.Target = target;
  kit::EmitFileEvent(r.Context(), std::move(e));
  nlohmann::ordered_json out;
  out["comment"] = *c;
  kit::WriteJSON(w, 200, out);
}

void Comments::Delete(http::ResponseWriter& w, http::Request& r) {
  if (!AllowTokenPerm(w, r, "comments", "rw")) return;
  int64_t id = ParseID(r.PathValue("id")).value_or(0);
  if (id < 1) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  const base::Context& ctx = r.Context();
  auto root = CallerRoot(ctx);
  if (kit::ConfinedScope(ctx) || root) {
    auto c = Store->GetNodeComment(ctx, id);
    if (!c) {
      kit::WriteErrorText(w, 404, "not found");
      return;
    }
    auto n = Store->GetNode(ctx, c->NodeID);
    if (!n || !kit::OwnsStorageQuiet(r, n->StorageID) ||
        (root && !root->Within(RootStorageName(ctx, Store.get(), n->StorageID), n->Path))) {
      kit::WriteErrorText(w, 404, "not found");
      return;
    }
  }
  auto done = Service.Delete(ctx, id, auth::UserFrom(ctx));
  if (!done) {
    if (base::Is(done.error(), comments::kErrForbidden)) {
      kit::WriteErrorText(w, 403, "insufficient permission");
    } else if (base::Is(done.error(), comments::kErrNotFound)) {
      kit::WriteErrorText(w, 404, "not found");
    } else {
      kit::WriteErrorText(w, 500, done.error().message());
    }
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::json{{"ok", true}});
}

}  // namespace tavmo::handlers::fm
