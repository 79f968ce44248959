// The by-id endpoints: the rows of one folder by storage and parent id,
// and one node by id.
#include <charconv>

#include <nlohmann/json.hpp>

#include "signin/auth/user.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "kit/syspath/syspath.h"

namespace tavmo::handlers::fm {

void Manager::listByIDs(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto sid = ParseID(r.QueryValue("storage"));
  if (!sid) {
    kit::WriteErrorText(w, 400, "bad storage id");
    return;
  }
  std::string parentText = r.QueryValue("parent");
  db::OptID parent;
  if (!parentText.empty()) {
    auto p = ParseID(parentText);
    if (!p) {
      kit::WriteErrorText(w, 400, "bad parent id");
      return;
    }
    parent = *p;
  }
  auto empty = nlohmann::ordered_json{{"nodes", nlohmann::ordered_json::array()}};
  if (!kit::OwnsStorageQuiet(r, *sid)) {
    kit::WriteJSON(w, 200, empty);
    return;
  }
  auto rows = Store->ListNodesByParent(ctx, *sid, parent);
  if (!rows) {
    kit::WriteErrorText(w, 500, rows.error().message());
    return;
  }
  std::vector<model::Node> nodes = std::move(*rows);
  bool hadRows = !nodes.empty();
  auto set = aclSetByID(ctx, *sid);
  if (!set) {
    kit::WriteErrorText(w, 500, set.error().message());
    return;
  }
  if (ACL) {
    const kit::AccessSet* s = set->get();
    if (s == nullptr || s->User() == nullptr) {
      kit::WriteJSON(w, 200, empty);
      return;
    }
    if (s->User()->Role != "admin") {
      auto st = Store->GetStorage(ctx, *sid);
      if (st && st->RBACEnabled && !s->HasGrants()) {
        kit::WriteJSON(w, 200, empty);
        return;
      }
    }
    std::erase_if(nodes, [&](const model::Node& n) { return !s->CanSee(kit::CleanRel(n.Path)); });
  }
  nodes = ConfineNodesToRoot(ctx, Store.get(), std::move(nodes));
  if (!hadRows) {
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"nodes", nullptr}});
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"nodes", e2eNodeRows(ctx, *sid, nodes)}});
}

void Manager::Stat(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto id = ParseID(r.QueryValue("id"));
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  auto node = Store->GetNode(ctx, *id);
  if (!node) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (!kit::OwnsStorage(w, r, node->StorageID, "")) return;
  const auto* u = auth::UserFrom(ctx);
  if (!RootAllows(ctx, Store.get(), node->StorageID, node->Path) ||
      syspath::SealedFor(node->Path, u != nullptr ? u->ID : 0)) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (!allowedByID(ctx, node->StorageID, node->Path, kit::kLevelViewer)) {
    kit::WriteErrorText(w, 403, "forbidden");
    return;
  }
  auto rows = e2eNodeRows(ctx, node->StorageID, {*node});
  kit::WriteJSON(w, 200, rows.at(0));
}

}  // namespace tavmo::handlers::fm
