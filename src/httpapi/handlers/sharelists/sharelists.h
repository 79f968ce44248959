// Lists of shares: what others granted to the caller (GET
// /api/files/manager/shared-with-me), the caller's own links with the
// revealing of a link's PIN (GET /api/shares/, GET /api/shares/{id}/pin),
// and the administrators' list of every link with revoking and deleting
// (/api/admin/shares) and the list of the links app plug-ins made.
//
// The records are built once at start and only read afterwards; requests
// share them from many threads.
#pragma once

#include <memory>
#include <optional>

#include "catalogue/db/store_fwd.h"
#include "catalogue/share/share.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/app_registry.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::sharelists {

class Shared {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<fm::ThumbURLSigner> ThumbSigner;
  std::shared_ptr<fm::ThumbRefresher> ThumbRefresh;
  std::shared_ptr<kit::ACLResolver> ACL;

  void SharedWithMe(http::ResponseWriter& w, http::Request& r);
};

class SharesMine {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<share::Service> Service;
  std::optional<tenanturl::Resolver> Tenants;
  std::shared_ptr<kit::AppRegistry> Apps;

  void AttachTenants(tenanturl::Resolver t) { Tenants = std::move(t); }
  void AttachApps(std::shared_ptr<kit::AppRegistry> a) { Apps = std::move(a); }

  void List(http::ResponseWriter& w, http::Request& r);
  void Pin(http::ResponseWriter& w, http::Request& r);
};

class SharesAdmin {
 public:
  std::shared_ptr<db::Store> Store;
  std::optional<tenanturl::Resolver> Tenants;
  std::shared_ptr<kit::AppRegistry> Apps;

  void AttachTenants(tenanturl::Resolver t) { Tenants = std::move(t); }
  void AttachApps(std::shared_ptr<kit::AppRegistry> a) { Apps = std::move(a); }

  void List(http::ResponseWriter& w, http::Request& r);
  void ListAppPluginShares(http::ResponseWriter& w, http::Request& r);
  void Revoke(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

 private:
  void adminList(http::ResponseWriter& w, http::Request& r, bool apps);
  void end(http::ResponseWriter& w, http::Request& r, bool revoke);
};

// Registers "SharesMine.List", "SharesMine.Pin", "SharesAdmin.List",
// "SharesAdmin.ListAppPluginShares", "SharesAdmin.Revoke" and
// "SharesAdmin.Delete".
void RegisterShareLists(routes::HandlerSet& set, std::shared_ptr<SharesMine> mine, std::shared_ptr<SharesAdmin> admin);
// Registers "Shared.SharedWithMe".
void RegisterShared(routes::HandlerSet& set, std::shared_ptr<Shared> s);

}  // namespace tavmo::handlers::sharelists
