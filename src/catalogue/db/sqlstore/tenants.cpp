// Tenants, their storages, plans and end-to-end settings; tenant domains
// and sign-in method instances (handed to the shared component).
#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/sqlstore/access_components.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/sealed_secrets.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/db/tenant_hosts.h"
#include "kit/tenant/tenant.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kProviderColumns =
    "id, slug, COALESCE(realm, ''), name, COALESCE(host, ''), auth_type, COALESCE(oidc_issuer, ''), "
    "COALESCE(oidc_client_id, ''), COALESCE(oidc_client_secret, ''), COALESCE(oidc_redirect_url, ''), "
    "COALESCE(role_claim, ''), COALESCE(admin_group, ''), COALESCE(cookie_domain, ''), is_supertenant, enabled, "
    "allow_insecure_auth, oidc_trust_email, created_at, updated_at";

constexpr std::string_view kE2EPolicies[] = {"off", "admins", "approval", "permitted"};

base::Result<model::Provider> scanProvider(sql::RowScanner& row) {
  model::Provider p;
  TRY(row.Scan(p.ID, p.Slug, p.Realm, p.Name, p.Host, p.AuthType, p.OIDCIssuer, p.OIDCClientID, p.OIDCClientSecret,
               p.OIDCRedirectURL, p.RoleClaim, p.AdminGroup, p.CookieDomain, p.IsSupertenant, p.Enabled,
               p.AllowInsecureAuth, p.OIDCTrustEmail, p.CreatedAt, p.UpdatedAt));
  return p;
}

std::string providerSelect(std::string_view where) {
  return fmt::format("SELECT {} FROM providers {}", kProviderColumns, where);
}

base::Result<std::optional<model::Provider>> optionalProvider(sql::Row row) { return RowOrNone(scanProvider(row)); }

base::Status checkE2EPolicy(std::string_view policy) {
  for (std::string_view p : kE2EPolicies)
    if (p == policy) return base::Ok();
  return base::Fail(base::Errorf("provider e2e: unknown policy {}", base::Quote(policy)));
}

sql::Value nullIfEmpty(std::string_view s) {
  if (s.empty()) return sql::Value(sql::Null{});
  return sql::Value(std::string(s));
}

// A host belongs to at most one tenant: refuses a host that another tenant
// has as its own host or as one of its domains.
base::Status checkHostFree(const base::Context& ctx, const sql::DB& db, std::string_view host, int64_t self) {
  std::string h = NormalizeDomain(host);
  if (h.empty()) return base::Ok();
  int64_t held = 0;
  TRY(Conn(ctx, db)
          .QueryRow(ctx,
                    "SELECT (SELECT COUNT(*) FROM providers WHERE id<>? AND LOWER(TRIM(host))=?) + "
                    "(SELECT COUNT(*) FROM provider_domains WHERE provider_id<>? AND domain=?)",
                    self, h, self, h)
          .Scan(held));
  if (held > 0) return base::Fail(base::Wrapf(base::Error(kErrHostTaken), "sqlite: host {}", base::Quote(h)));
  return base::Ok();
}

}  // namespace

base::Result<model::Provider> Store::CreateProvider(const base::Context& ctx, const model::Provider& p) {
  TRY(RequireSealed("sqlite: tenant client secret", p.OIDCClientSecret));
  int64_t id = 0;
  TRY(RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    TRY(checkHostFree(tx, db_, p.Host, 0));
    id = TRY(InsertID(
        tx, *this,
        "INSERT INTO providers (slug, realm, name, host, auth_type, oidc_issuer, oidc_client_id, oidc_client_secret, "
        "oidc_redirect_url, role_claim, admin_group, cookie_domain, is_supertenant, enabled) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        p.Slug, ProviderRealmOnCreate(&p), p.Name, p.Host, p.AuthType.empty() ? std::string("oidc") : p.AuthType,
        p.OIDCIssuer, p.OIDCClientID, p.OIDCClientSecret, p.OIDCRedirectURL, p.RoleClaim, p.AdminGroup,
        p.CookieDomain, p.IsSupertenant, p.Enabled));
    return base::Ok();
  }));
  return GetProvider(ctx, id);
}

base::Result<model::Provider> Store::GetProvider(const base::Context& ctx, int64_t provider_id) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, providerSelect("WHERE id=?"), provider_id);
  return scanProvider(row);
}

base::Result<std::optional<model::Provider>> Store::GetProviderBySlug(const base::Context& ctx,
                                                                      std::string_view slug) {
  return optionalProvider(Conn(ctx, db_).QueryRow(ctx, providerSelect("WHERE slug=?"), slug));
}

base::Result<std::optional<model::Provider>> Store::GetProviderByRealm(const base::Context& ctx,
                                                                       std::string_view realm) {
  std::string r = tenant::NormalizeRealm(realm);
  if (r.empty()) return std::optional<model::Provider>();
  return optionalProvider(Conn(ctx, db_).QueryRow(ctx, providerSelect("WHERE realm=?"), r));
}

base::Result<std::optional<model::Provider>> Store::GetProviderByHost(const base::Context& ctx,
                                                                      std::string_view host) {
  // Tenants without an own address hold the empty text: no host is none.
  if (base::TrimSpace(host).empty()) return std::optional<model::Provider>();
  std::vector<model::Provider> found;
  {
    auto rows = TRY(Conn(ctx, db_).Query(ctx, providerSelect("WHERE host=? AND enabled=TRUE ORDER BY id LIMIT 2"), host));
    auto list = TRY(CollectRows(rows, &scanProvider));
    found = std::move(list);
  }
  if (found.size() > 1)
    return base::Fail(base::Wrapf(base::Error(kErrHostAmbiguous), "sqlite: host {}", base::Quote(host)));
  if (found.size() == 1) return std::optional<model::Provider>(std::move(found.front()));
  return ResolveExtraHost(ctx, *this, host);
}

base::Result<std::optional<model::Provider>> Store::GetSupertenant(const base::Context& ctx) {
  return optionalProvider(Conn(ctx, db_).QueryRow(ctx, providerSelect("WHERE is_supertenant=TRUE ORDER BY id LIMIT 1")));
}

base::Result<std::vector<model::Provider>> Store::ListProviders(const base::Context& ctx) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx, providerSelect("ORDER BY id")));
  return CollectRows(rows, &scanProvider);
}

base::Result<void> Store::UpdateProvider(const base::Context& ctx, const model::Provider& p) {
  return RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    if (!RequireSealed("", p.OIDCClientSecret)) {
      // A value stored before sealing may be written back unchanged (there
      // is no key to seal it with); a new one must come sealed.
      std::string stored;
      auto read = Conn(tx, db_)
                      .QueryRow(tx, "SELECT COALESCE(oidc_client_secret, '') FROM providers WHERE id=?", p.ID)
                      .Scan(stored);
      if (!read || stored != p.OIDCClientSecret)
        return RequireSealed("sqlite: tenant client secret", p.OIDCClientSecret);
    }
    TRY(checkHostFree(tx, db_, p.Host, p.ID));
    TRY(Conn(tx, db_).Exec(
        tx,
        "UPDATE providers SET slug=?, name=?, host=?, auth_type=?, oidc_issuer=?, oidc_client_id=?, "
        "oidc_client_secret=?, oidc_redirect_url=?, role_claim=?, admin_group=?, cookie_domain=?, is_supertenant=?, "
        "enabled=?, updated_at=CURRENT_TIMESTAMP WHERE id=?",
        p.Slug, p.Name, p.Host, p.AuthType, p.OIDCIssuer, p.OIDCClientID, p.OIDCClientSecret, p.OIDCRedirectURL,
        p.RoleClaim, p.AdminGroup, p.CookieDomain, p.IsSupertenant, p.Enabled, p.ID));
    return base::Ok();
  });
}

base::Result<void> Store::DeleteProvider(const base::Context& ctx, int64_t provider_id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM providers WHERE id=?", provider_id));
  return base::Ok();
}

base::Result<void> Store::LinkProviderStorage(const base::Context& ctx, int64_t provider_id, int64_t storage_id) {
  return RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    int64_t n = 0;
    TRY(Conn(tx, db_)
            .QueryRow(tx, "SELECT COUNT(*) FROM provider_storages WHERE provider_id=? AND storage_id=?", provider_id,
                      storage_id)
            .Scan(n));
    if (n > 0) return base::Ok();
    TRY(Conn(tx, db_).Exec(tx, "INSERT INTO provider_storages (provider_id, storage_id) VALUES (?, ?)", provider_id,
                           storage_id));
    return base::Ok();
  });
}

base::Result<void> Store::UnlinkProviderStorage(const base::Context& ctx, int64_t provider_id, int64_t storage_id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM provider_storages WHERE provider_id=? AND storage_id=?", provider_id,
                          storage_id));
  return base::Ok();
}

base::Result<IDs> Store::ListProviderStorageIDs(const base::Context& ctx, int64_t provider_id) {
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx, "SELECT storage_id FROM provider_storages WHERE provider_id=? ORDER BY storage_id", provider_id));
  IDs out;
  while (rows.Next()) {
    int64_t id = 0;
    TRY(rows.Scan(id));
    out.push_back(id);
  }
  TRY(rows.Err());
  return out;
}

base::Result<OptID> Store::GetProviderIDForStorage(const base::Context& ctx, int64_t storage_id) {
  int64_t id = 0;
  auto st = Conn(ctx, db_)
                .QueryRow(ctx, "SELECT provider_id FROM provider_storages WHERE storage_id=? ORDER BY provider_id LIMIT 1",
                          storage_id)
                .Scan(id);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return OptID();
    return base::Fail(st.error());
  }
  return OptID(id);
}

base::Result<void> Store::SetProviderPlan(const base::Context& ctx, int64_t provider_id, std::string_view plan,
                                          std::string_view limits, std::string_view billing_ref) {
  TRY(Conn(ctx, db_).Exec(
      ctx, "UPDATE providers SET plan=?, limits_json=?, billing_ref=?, updated_at=CURRENT_TIMESTAMP WHERE id=?",
      nullIfEmpty(plan), nullIfEmpty(limits), nullIfEmpty(billing_ref), provider_id));
  return base::Ok();
}

base::Result<ProviderPlan> Store::GetProviderPlan(const base::Context& ctx, int64_t provider_id) {
  ProviderPlan plan;
  auto st = Conn(ctx, db_)
                .QueryRow(ctx,
                          "SELECT COALESCE(plan, ''), COALESCE(limits_json, ''), COALESCE(billing_ref, '') FROM "
                          "providers WHERE id=?",
                          provider_id)
                .Scan(plan.Plan, plan.Limits, plan.BillingRef);
  if (!st && !base::Is(st.error(), sql::kErrNoRows)) return base::Fail(st.error());
  return plan;
}

base::Result<model::ProviderE2E> Store::GetProviderE2E(const base::Context& ctx, int64_t provider_id) {
  model::ProviderE2E e;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx, "SELECT e2e_allowed, e2e_policy FROM providers WHERE id=?", provider_id)
          .Scan(e.Allowed, e.Policy));
  return e;
}

base::Result<void> Store::SetProviderE2E(const base::Context& ctx, int64_t provider_id, const model::ProviderE2E& e2e) {
  TRY(checkE2EPolicy(e2e.Policy));
  TRY(Conn(ctx, db_).Exec(
      ctx, "UPDATE providers SET e2e_allowed=?, e2e_policy=?, updated_at=CURRENT_TIMESTAMP WHERE id=?", e2e.Allowed,
      e2e.Policy, provider_id));
  return base::Ok();
}

base::Result<void> Store::SetProviderE2EPolicy(const base::Context& ctx, int64_t provider_id, std::string_view policy) {
  TRY(checkE2EPolicy(policy));
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE providers SET e2e_policy=?, updated_at=CURRENT_TIMESTAMP WHERE id=?", policy,
                          provider_id));
  return base::Ok();
}

base::Result<void> Store::SetProviderE2EAllowed(const base::Context& ctx, int64_t provider_id, bool allowed) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE providers SET e2e_allowed=?, updated_at=CURRENT_TIMESTAMP WHERE id=?", allowed,
                          provider_id));
  return base::Ok();
}

// ---- sign-in method instances, bindings and tenant domains --------------------

base::Result<std::vector<model::AuthInstance>> Store::ListAuthInstances(const base::Context& ctx) {
  return tenantAuth(*this).ListAuthInstances(ctx);
}
base::Result<std::optional<model::AuthInstance>> Store::GetAuthInstance(const base::Context& ctx, int64_t id) {
  return tenantAuth(*this).GetAuthInstance(ctx, id);
}
base::Result<std::optional<model::AuthInstance>> Store::GetAuthInstanceBySlug(const base::Context& ctx,
                                                                              std::string_view slug) {
  return tenantAuth(*this).GetAuthInstanceBySlug(ctx, slug);
}
base::Result<model::AuthInstance> Store::CreateAuthInstance(const base::Context& ctx,
                                                            const model::AuthInstance& instance) {
  return tenantAuth(*this).CreateAuthInstance(ctx, instance);
}
base::Result<void> Store::UpdateAuthInstance(const base::Context& ctx, const model::AuthInstance& instance) {
  return tenantAuth(*this).UpdateAuthInstance(ctx, instance);
}
base::Result<void> Store::DeleteAuthInstance(const base::Context& ctx, int64_t id) {
  return tenantAuth(*this).DeleteAuthInstance(ctx, id);
}
base::Result<std::vector<model::AuthBinding>> Store::ListAuthBindings(const base::Context& ctx) {
  return tenantAuth(*this).ListAuthBindings(ctx);
}
base::Result<void> Store::BindAuthInstance(const base::Context& ctx, int64_t provider_id, int64_t instance_id,
                                           std::string_view source) {
  return tenantAuth(*this).BindAuthInstance(ctx, provider_id, instance_id, source);
}
base::Result<void> Store::UnbindAuthInstance(const base::Context& ctx, int64_t provider_id, int64_t instance_id) {
  return tenantAuth(*this).UnbindAuthInstance(ctx, provider_id, instance_id);
}
base::Result<void> Store::SetProviderAllowInsecureAuth(const base::Context& ctx, int64_t provider_id, bool allow) {
  return tenantAuth(*this).SetProviderAllowInsecureAuth(ctx, provider_id, allow);
}
base::Result<std::vector<model::ProviderDomain>> Store::ListProviderDomains(const base::Context& ctx,
                                                                            int64_t provider_id) {
  return tenantAuth(*this).ListProviderDomains(ctx, provider_id);
}
base::Result<std::optional<model::ProviderDomain>> Store::GetProviderDomain(const base::Context& ctx,
                                                                            std::string_view domain) {
  return tenantAuth(*this).GetProviderDomain(ctx, domain);
}
base::Result<std::optional<model::ProviderDomain>> Store::GetProviderDomainByID(const base::Context& ctx, int64_t id) {
  return tenantAuth(*this).GetProviderDomainByID(ctx, id);
}
base::Result<model::ProviderDomain> Store::CreateProviderDomain(const base::Context& ctx,
                                                                const model::ProviderDomain& domain) {
  return tenantAuth(*this).CreateProviderDomain(ctx, domain);
}
base::Result<void> Store::SetProviderDomainStatus(const base::Context& ctx, int64_t id, std::string_view status,
                                                  const model::DomainCheck& check, Time checked_at) {
  return tenantAuth(*this).SetProviderDomainStatus(ctx, id, status, check, checked_at);
}
base::Result<void> Store::SetProviderDomainCert(const base::Context& ctx, int64_t id, std::string_view cert_pem,
                                                std::string_view key_sealed, OptTime not_after) {
  return tenantAuth(*this).SetProviderDomainCert(ctx, id, cert_pem, key_sealed, not_after);
}
base::Result<void> Store::DeleteProviderDomain(const base::Context& ctx, int64_t id) {
  return tenantAuth(*this).DeleteProviderDomain(ctx, id);
}
base::Result<int64_t> Store::ProviderIDByActiveDomain(const base::Context& ctx, std::string_view domain) {
  return tenantAuth(*this).ProviderIDByActiveDomain(ctx, domain);
}
base::Result<void> Store::SetProviderOIDCTrustEmail(const base::Context& ctx, int64_t provider_id, bool trust) {
  return oidcIdentity(*this).SetProviderOIDCTrustEmail(ctx, provider_id, trust);
}

}  // namespace tavmo::db::sqlstore
