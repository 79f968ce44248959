#include "httpapi/handlers/sharelists/sharelists.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "edge/clientip/clientip.h"
#include "lib/crypto/secret.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::sharelists {

namespace {

struct sharePaging {
  int64_t limit = 50;
  int64_t offset = 0;
  int64_t page() const { return offset / limit + 1; }
};

sharePaging pagingOf(const http::Request& r) {
  sharePaging p;
  if (auto n = fm::ParseID(r.QueryValue("limit")); n && *n >= 1 && *n <= 500) p.limit = *n;
  if (auto n = fm::ParseID(r.QueryValue("offset")); n && *n >= 0) p.offset = *n;
  return p;
}

// The names of the storages a tenant-bound caller may see; nullopt for
// callers of no tenant (or of the platform's own).
std::optional<std::set<std::string>> tenantStorageNames(const base::Context& ctx, db::Store* store) {
  auto scope = kit::ConfinedScope(ctx);
  if (!scope) return std::nullopt;
  std::set<std::string> names;
  if (auto list = store->ListStorages(ctx)) {
    for (const auto& st : *list)
      if (scope->CanAccessStorage(st.ID)) names.insert(st.Name);
  }
  return names;
}

// Keeps the links on the storages of a tenant-bound caller; the total
// is then the number kept on the page.
int64_t keepTenantLinks(const base::Context& ctx, db::Store* store, std::vector<db::ShareWithMeta>& items,
                        int64_t total) {
  auto names = tenantStorageNames(ctx, store);
  if (!names) return total;
  std::erase_if(items, [&](const db::ShareWithMeta& e) { return !names->contains(e.StorageName); });
  return static_cast<int64_t>(items.size());
}

// The address of a link under the request's tenant base.
std::string linkURL(const std::optional<tenanturl::Resolver>& tenants, const http::Request& r,
                    const model::Share& s) {
  if (s.Token.empty()) return {};
  std::string base = tenants ? tenants->ForAnswer(r) : std::string();
  return base + (s.IsDrop() ? "/d/" : "/s/") + s.Token;
}

nlohmann::ordered_json itemsJSON(const std::vector<db::ShareWithMeta>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& it : items) out.push_back(it);
  return out;
}

// The share a tenant-bound caller may see: its node on one of the
// tenant's storages.
bool shareInTenant(const base::Context& ctx, db::Store* store, const model::Share& s) {
  auto scope = kit::ConfinedScope(ctx);
  if (!scope) return true;
  auto n = store->GetNode(ctx, s.NodeID);
  return n && scope->CanAccessStorage(n->StorageID);
}

}  // namespace

void SharesMine::List(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  const auto* u = auth::UserFrom(ctx);
  if (u == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return;
  }
  sharePaging p = pagingOf(r);
  bool active = r.QueryValue("active") == "true";
  auto page = Store->ListAllShares(ctx, u->ID, active, p.limit, p.offset);
  if (!page) {
    kit::WriteErrorText(w, 500, page.error().message());
    return;
  }
  std::vector<db::ShareWithMeta> items = std::move(page->Items);
  int64_t total = keepTenantLinks(ctx, Store.get(), items, page->Total);
  if (auto root = filekit::CallerRoot(ctx)) {
    std::erase_if(items, [&](const db::ShareWithMeta& e) { return !root->Within(e.StorageName, e.NodePath); });
    total = static_cast<int64_t>(items.size());
  }
  base::Time now = base::Now();
  for (auto& e : items) {
    e.Share.State = e.Share.StateAt(now);
    e.CreatorEmail.clear();
    e.URL = linkURL(Tenants, r, e.Share);
  }
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{
                {"items", itemsJSON(items)}, {"total", total}, {"page", p.page()}, {"page_size", p.limit}});
}

void SharesMine::Pin(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto id = fm::ParseID(r.PathValue("id"));
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  const auto* u = auth::UserFrom(ctx);
  if (u == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return;
  }
  auto link = Store->GetShareByID(ctx, *id);
  if (!link || !shareInTenant(ctx, Store.get(), *link)) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (auto root = filekit::CallerRoot(ctx)) {
    auto n = Store->GetNode(ctx, link->NodeID);
    if (!n || !root->Within(filekit::RootStorageName(ctx, Store.get(), n->StorageID), n->Path)) {
      kit::WriteErrorText(w, 404, "not found");
      return;
    }
  }
  // Anyone but the creator and administrators is answered as if the link
  // did not exist, so ids cannot be probed.
  bool creator = link->CreatedBy && *link->CreatedBy == u->ID;
  if (!creator && u->Role != "admin") {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  std::optional<std::string> pin;
  std::string reason;
  auto revealed = Service ? Service->RevealPIN(&*link) : base::Result<std::string>(base::Fail(share::ErrPINNotRecoverable));
  if (revealed) {
    pin = std::move(*revealed);
  } else if (base::Is(revealed.error(), share::ErrNoPIN)) {
    reason = "no_pin";
  } else if (base::Is(revealed.error(), share::ErrNoSecret)) {
    reason = "no_secret_key";
  } else {
    reason = "not_recoverable";
  }

  nlohmann::ordered_json meta{{"revealed", pin.has_value()}, {"as_admin", !creator}, {"kind", link->Kind}};
  if (!reason.empty()) meta["reason"] = reason;
  if (const auto* tok = auth::TokenFrom(ctx); tok != nullptr && tok->ID > 0) {
    meta["token_id"] = tok->ID;
    if (std::string name = tok->DefaultUsername(); !name.empty()) meta["token_username"] = name;
  }
  model::AuditEntry entry;
  entry.UserID = u->ID;
  entry.Action = "share.pin_revealed";
  entry.TargetType = "share";
  entry.TargetID = std::to_string(*id);
  entry.Metadata = meta.dump();
  entry.IP = clientip::Of(r);
  entry.CreatedAt = base::Now();
  (void)Store->InsertAuditEntry(ctx, entry);

  w.Header().Set("Cache-Control", "no-store, max-age=0");
  w.Header().Set("Pragma", "no-cache");
  if (pin) {
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"pin", *pin}});
    crypto::Cleanse(*pin);
  } else {
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"pin", nullptr}, {"reason", reason}});
  }
}

void SharesAdmin::List(http::ResponseWriter& w, http::Request& r) { adminList(w, r, false); }
void SharesAdmin::ListAppPluginShares(http::ResponseWriter& w, http::Request& r) { adminList(w, r, true); }

void SharesAdmin::adminList(http::ResponseWriter& w, http::Request& r, bool apps) {
  const base::Context& ctx = r.Context();
  sharePaging p = pagingOf(r);
  bool active = r.QueryValue("active") == "true";
  base::Result<db::Page<db::ShareWithMeta>> page = db::Page<db::ShareWithMeta>{};
  if (apps) {
    std::string plugin(base::TrimSpace(r.QueryValue("plugin")));
    int64_t plugin_id = 0;
    bool none = false;
    if (!plugin.empty()) {
      auto app = Store->GetAppPluginByName(ctx, plugin);
      if (app) {
        plugin_id = app->ID;
      } else if (db::IsNotFound(app.error())) {
        none = true;
      } else {
        kit::WriteErrorText(w, 500, app.error().message());
        return;
      }
    }
    if (!none) page = Store->ListAppPluginShares(ctx, plugin_id, active, p.limit, p.offset);
  } else {
    db::OptID creator;
    if (auto id = fm::ParseID(r.QueryValue("creator_id"))) creator = *id;
    page = Store->ListAllShares(ctx, creator, active, p.limit, p.offset);
  }
  if (!page) {
    kit::WriteErrorText(w, 500, page.error().message());
    return;
  }
  std::vector<db::ShareWithMeta> items = std::move(page->Items);
  int64_t total = keepTenantLinks(ctx, Store.get(), items, page->Total);
  std::set<int64_t> creators;
  for (const auto& e : items)
    if (e.Share.CreatedBy && *e.Share.CreatedBy > 0) creators.insert(*e.Share.CreatedBy);
  db::IDMap<std::string> names;
  if (!creators.empty()) {
    if (auto got = Store->GetUserDisplayNames(ctx, db::IDs(creators.begin(), creators.end()))) names = std::move(*got);
  }
  base::Time now = base::Now();
  for (auto& e : items) {
    if (e.Share.CreatedBy) {
      if (auto it = names.find(*e.Share.CreatedBy); it != names.end()) e.CreatorName = it->second;
    }
    e.Share.State = e.Share.StateAt(now);
    e.URL = linkURL(Tenants, r, e.Share);
  }
  auto list = itemsJSON(items);
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{{"items", list},
                                   {"entries", list},
                                   {"total", total},
                                   {"page", p.page()},
                                   {"page_size", p.limit},
                                   {"limit", p.limit},
                                   {"offset", p.offset}});
}

void SharesAdmin::Revoke(http::ResponseWriter& w, http::Request& r) { end(w, r, true); }
void SharesAdmin::Delete(http::ResponseWriter& w, http::Request& r) { end(w, r, false); }

void SharesAdmin::end(http::ResponseWriter& w, http::Request& r, bool revoke) {
  const base::Context& ctx = r.Context();
  auto id = fm::ParseID(r.PathValue("id"));
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  auto link = Store->GetShareByID(ctx, *id);
  if (!link || !shareInTenant(ctx, Store.get(), *link)) {
    kit::WriteErrorText(w, 404, "share not found");
    return;
  }
  auto st = revoke ? Store->RevokeShare(ctx, *id) : Store->DeleteShare(ctx, *id);
  if (!st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (Apps && link->PluginID > 0) {
    Apps->WakeSoon(ctx, link->PluginID,
                   "one of its links (share " + std::to_string(link->ID) + ") was " +
                       (revoke ? "revoked" : "deleted") + " from Shares");
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void RegisterShareLists(routes::HandlerSet& set, std::shared_ptr<SharesMine> mine, std::shared_ptr<SharesAdmin> admin) {
  set.Set("SharesMine.List", [mine](http::ResponseWriter& w, http::Request& r) { mine->List(w, r); });
  set.Set("SharesMine.Pin", [mine](http::ResponseWriter& w, http::Request& r) { mine->Pin(w, r); });
  set.Set("SharesAdmin.List", [admin](http::ResponseWriter& w, http::Request& r) { admin->List(w, r); });
  set.Set("SharesAdmin.ListAppPluginShares",
          [admin](http::ResponseWriter& w, http::Request& r) { admin->ListAppPluginShares(w, r); });
  set.Set("SharesAdmin.Revoke", [admin](http::ResponseWriter& w, http::Request& r) { admin->Revoke(w, r); });
  set.Set("SharesAdmin.Delete", [admin](http::ResponseWriter& w, http::Request& r) { admin->Delete(w, r); });
}

}  // namespace tavmo::handlers::sharelists
