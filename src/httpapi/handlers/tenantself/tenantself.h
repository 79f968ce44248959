// A customer tenant's own administration under /api/admin/tenant: the
// overview (its realm, platform address, sign-in providers and domains),
// its own OIDC and LDAP providers, its domains with the certificates it
// brings, and the platform operator's switch of whether the tenant's
// providers may reach internal addresses.
//
// A tenant's administrator acts on its own tenant; the platform operator
// names the tenant with ?tenant=<id>. Saving, testing and the lock-out
// rule are those of the sign-in administration (AuthProviders); what is
// added here is the tenant's ownership, the settings a tenant may set and
// the guard that keeps its providers off internal addresses unless the
// operator allowed them. Certificate keys are sealed before they are
// stored and never answered or logged.
//
// The record is built once at start and only read afterwards; its
// operations run on many request threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/tenantdomain/tenantdomain.h"
#include "lib/http/handler.h"
#include "signin/authsetup/methods_live.h"

namespace tavmo::handlers::tenantself {

class TenantSelf {
 public:
  std::shared_ptr<db::Store> Store;  // unconfined: tenants and providers are instance-wide
  // May be absent: providers are then not managed here and none are listed.
  std::shared_ptr<authsetup::Live> Live;
  // May be absent: adding and checking domains then answer 503.
  std::shared_ptr<tenantdomain::Service> Domains;
  bool MultiTenant = false;  // the mode in force
  bool DemoMode = false;
  std::string TLSMode = "proxy";

  // GET /api/admin/tenant.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/tenant/auth-providers.
  void CreateProvider(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/tenant/auth-providers/{name}.
  void UpdateProvider(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/tenant/auth-providers/{name}[?confirm_tenant_lockout=1].
  void DeleteProvider(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/tenant/auth-providers/{name}/test.
  void TestProvider(http::ResponseWriter& w, http::Request& r) const;
  // PUT /api/admin/tenant/insecure {"allow": bool}: the operator's only.
  void SetInsecure(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/tenant/domains {"domain": name}.
  void AddDomain(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/tenant/domains/{id}/check.
  void CheckDomain(http::ResponseWriter& w, http::Request& r) const;
  // PUT /api/admin/tenant/domains/{id}/certificate {"cert_pem", "key_pem"}.
  void SetCertificate(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/tenant/domains/{id}/certificate.
  void DeleteCertificate(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/tenant/domains/{id}.
  void DeleteDomain(http::ResponseWriter& w, http::Request& r) const;

 private:
  struct target {
    model::Provider tenant;
    bool byOperator = false;
  };
  // The tenant the request acts on; nullopt after the answer.
  std::optional<target> tenantOf(http::ResponseWriter& w, const http::Request& r) const;
  // The tenant's sign-in instance named {name}; nullopt after the answer.
  std::optional<model::AuthInstance> ownRow(http::ResponseWriter& w, const http::Request& r,
                                            const model::Provider& tenant) const;
  // The tenant's domain {id}; nullopt after the answer.
  std::optional<model::ProviderDomain> ownDomain(http::ResponseWriter& w, const http::Request& r,
                                                 const model::Provider& tenant) const;
  // The demo refusal (true when it answered).
  bool refusedInDemo(http::ResponseWriter& w) const;
  // The refusal without the live set (true when it answered).
  bool refusedUnmanaged(http::ResponseWriter& w, const http::Request& r) const;
  nlohmann::ordered_json overview(const http::Request& r, const model::Provider& tenant) const;
  nlohmann::ordered_json domainView(const model::Provider& tenant, const model::ProviderDomain& d,
                                    bool withACME) const;
  void setCert(http::ResponseWriter& w, const http::Request& r, const model::Provider& tenant,
               const model::ProviderDomain& d, const std::string& cert_pem, const std::string& key_pem) const;
};

// Registers "TenantSelf.Get", ".CreateProvider", ".UpdateProvider",
// ".DeleteProvider", ".TestProvider", ".SetInsecure", ".AddDomain",
// ".CheckDomain", ".SetCertificate", ".DeleteCertificate" and
// ".DeleteDomain".
void RegisterTenantSelf(routes::HandlerSet& set, std::shared_ptr<const TenantSelf> t);

}  // namespace tavmo::handlers::tenantself
