// The platform operator's tenant endpoints: /api/admin/providers (listing,
// reading, creating, changing and deleting tenants, moving the platform
// flag, linking storages, suggesting a free realm) and /api/admin/tenancy
// (where multi-tenant mode comes from and its value for the next start).
//
// Both sit in the administrator group and refuse callers confined to a
// customer tenant with 403 "supertenant_only". A tenant's client secret is
// sealed before it is stored and never answered ("***" and a flag say one
// is set); it does not follow a changed issuer unless it is typed again.
// Suspending a tenant, deleting one together with its accounts and
// switching the mode need an administrator's session, not an API token.
//
// Refusals are {"error": text} with "field" and "message" where a form
// shows them beside an input; a store failure answers 500 with its text.
//
// The handler records are built once at start and only read afterwards;
// their operations run on many request threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "edge/config/config.h"
#include "httpapi/routes/handler_set.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::tenants {

// Ends what a deleted account still holds open beyond its web sessions.
using SignOutFunc = std::function<void(int64_t account_id)>;

class Providers {
 public:
  std::shared_ptr<db::Store> Store;  // unconfined: tenants are instance-wide
  bool MultiTenant = false;          // the mode in force
  bool DemoMode = false;
  secretbox::Box Box;  // disabled without a key: secrets cannot be stored
  SignOutFunc SignOut;                        // may be empty

  // GET /api/admin/providers.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/providers/realm-suggestion?slug=.
  void RealmSuggestion(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/providers/{id}.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/providers.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/providers/{id}.
  void Update(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/providers/{id}[?force=1].
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/providers/{id}/storages {"storage_id": N}.
  void LinkStorage(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/providers/{id}/storages/{storageID}.
  void UnlinkStorage(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The tenant of {id}; nullopt after the answer.
  std::optional<model::Provider> load(http::ResponseWriter& w, const http::Request& r) const;
  // The supertenant check, then the demo refusal; false after answering.
  bool mayWrite(http::ResponseWriter& w, const http::Request& r) const;
  void writeProvider(http::ResponseWriter& w, const http::Request& r, int status, const model::Provider& p) const;
};

class TenancyAdmin {
 public:
  std::shared_ptr<db::Store> Store;
  config::Config Cfg;  // as resolved at start

  // GET /api/admin/tenancy.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // PUT /api/admin/tenancy {"enabled": bool, "confirm": "N"}.
  void Put(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "Providers.List", ".RealmSuggestion", ".Get", ".Create",
// ".Update", ".Delete", ".LinkStorage", ".UnlinkStorage", and
// "TenancyAdmin.Get" and ".Put".
void RegisterTenants(routes::HandlerSet& set, std::shared_ptr<const Providers> providers,
                     std::shared_ptr<const TenancyAdmin> tenancy);

}  // namespace tavmo::handlers::tenants
