#include "catalogue/db/tenant_auth.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/catalogue_folders.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/db/tx.h"
#include "lib/json/json.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kAuthInstanceColumns =
    "id, slug, driver, label, origin, owner_provider_id, enabled, legacy, config_json, promoted_json, created_by, "
    "created_at, updated_at";
constexpr std::string_view kAuthBindingColumns = "provider_id, instance_id, source, created_at";
constexpr std::string_view kProviderDomainColumns =
    "id, provider_id, domain, status, last_error, last_error_code, last_error_params, checked_at, active_since, "
    "tls_cert_pem, tls_key_sealed, tls_not_after, created_by, created_at";

std::string promotedJSON(const std::vector<int64_t>& promoted) {
  std::vector<int64_t> sorted = promoted;
  std::sort(sorted.begin(), sorted.end());
  return json::Dump(nlohmann::json(sorted));
}

std::string configJSON(std::string_view config) {
  if (base::TrimSpace(config).empty()) return "{}";
  return std::string(config);
}

base::Result<model::AuthInstance> scanAuthInstance(sql::RowScanner& row) {
  model::AuthInstance a;
  std::string promoted;
  TRY(row.Scan(a.ID, a.Slug, a.Driver, a.Label, a.Origin, a.OwnerProviderID, a.Enabled, a.Legacy, a.ConfigJSON,
               promoted, a.CreatedBy, a.CreatedAt, a.UpdatedAt));
  if (!promoted.empty()) {
    try {
      a.Promoted = nlohmann::json::parse(promoted).get<std::vector<int64_t>>();
    } catch (const std::exception& e) {
      return base::Fail(base::Wrapf(base::Error(e.what()), "auth instance {} promoted_json", a.ID));
    }
  }
  return a;
}

base::Result<model::AuthBinding> scanAuthBinding(sql::RowScanner& row) {
  model::AuthBinding b;
  TRY(row.Scan(b.ProviderID, b.InstanceID, b.Source, b.CreatedAt));
  return b;
}

base::Result<model::ProviderDomain> scanProviderDomain(sql::RowScanner& row) {
  model::ProviderDomain d;
  std::string params;
  TRY(row.Scan(d.ID, d.ProviderID, d.Domain, d.Status, d.LastError, d.LastErrorCode, params, d.CheckedAt,
               d.ActiveSince, d.TLSCertPEM, d.TLSKeySealed, d.TLSNotAfter, d.CreatedBy, d.CreatedAt));
  if (!params.empty() && params != "{}") {
    try {
      d.LastErrorParams = nlohmann::json::parse(params).get<std::map<std::string, std::string>>();
    } catch (const std::exception& e) {
      return base::Fail(base::Wrapf(base::Error(e.what()), "provider domain {} last_error_params", d.ID));
    }
  }
  return d;
}

}  // namespace

std::string NormalizeDomain(std::string_view domain) { return base::ToLower(base::TrimSpace(domain)); }

std::string TenantAuthSQL::q(std::string_view stmt) const {
  return dollar ? DollarPlaceholders(stmt) : std::string(stmt);
}

sql::Value TenantAuthSQL::flag(bool v) const {
  if (dollar) return sql::Value(v);
  return sql::Value(static_cast<int64_t>(v ? 1 : 0));
}

sql::Value TenantAuthSQL::t(std::optional<base::Time> v) const { return dollar ? PlainTime(v) : CatalogueTime(v); }

std::string_view TenantAuthSQL::now() const { return dollar ? "NOW()" : "CURRENT_TIMESTAMP"; }

base::Result<int64_t> TenantAuthSQL::insertID(const base::Context& ctx, std::string_view stmt,
                                              std::span<const sql::Value> args) const {
  if (dollar) {
    int64_t id = 0;
    TRY(Conn(ctx, conn).QueryRow(ctx, q(std::string(stmt) + " RETURNING id"), args).Scan(id));
    return id;
  }
  auto res = TRY(Conn(ctx, conn).Exec(ctx, q(stmt), args));
  return res.LastInsertId();
}

// ---- sign-in method instances ----------------------------------------------

base::Result<std::vector<model::AuthInstance>> TenantAuthSQL::ListAuthInstances(const base::Context& ctx) const {
  std::string stmt = fmt::format("SELECT {} FROM auth_instances ORDER BY id", kAuthInstanceColumns);
  return CollectScanned(Conn(ctx, conn).Query(ctx, stmt), &scanAuthInstance);
}

base::Result<std::optional<model::AuthInstance>> TenantAuthSQL::GetAuthInstance(const base::Context& ctx,
                                                                                int64_t id) const {
  std::string stmt = q(fmt::format("SELECT {} FROM auth_instances WHERE id=?", kAuthInstanceColumns));
  sql::Row row = Conn(ctx, conn).QueryRow(ctx, stmt, id);
  return RowOrNone(scanAuthInstance(row));
}

base::Result<std::optional<model::AuthInstance>> TenantAuthSQL::GetAuthInstanceBySlug(const base::Context& ctx,
                                                                                      std::string_view slug) const {
  std::string stmt = q(fmt::format("SELECT {} FROM auth_instances WHERE slug=?", kAuthInstanceColumns));
  sql::Row row = Conn(ctx, conn).QueryRow(ctx, stmt, slug);
  return RowOrNone(scanAuthInstance(row));
}

base::Result<model::AuthInstance> TenantAuthSQL::CreateAuthInstance(const base::Context& ctx,
                                                                    const model::AuthInstance& a) const {
  if (base::TrimSpace(a.Slug).empty() || base::TrimSpace(a.Driver).empty())
    return base::Fail("auth instance: slug and driver are required");
  std::array<sql::Value, 10> args{sql::Value(a.Slug),
                                  sql::Value(a.Driver),
                                  sql::Value(a.Label),
                                  sql::Value(a.Origin.empty() ? std::string("page") : a.Origin),
                                  sql::ToValue(a.OwnerProviderID),
                                  flag(a.Enabled),
                                  flag(a.Legacy),
                                  sql::Value(configJSON(a.ConfigJSON)),
                                  sql::Value(promotedJSON(a.Promoted)),
                                  sql::ToValue(a.CreatedBy)};
  int64_t id = TRY(insertID(ctx,
                            "INSERT INTO auth_instances (slug, driver, label, origin, owner_provider_id, enabled, "
                            "legacy, config_json, promoted_json, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            args));
  std::optional<model::AuthInstance> got = TRY(GetAuthInstance(ctx, id));
  if (!got) return base::Fail(sql::kErrNoRows);
  return std::move(*got);
}

base::Status TenantAuthSQL::UpdateAuthInstance(const base::Context& ctx, const model::AuthInstance& a) const {
  if (a.ID == 0) return base::Fail("auth instance: no id");
  std::string stmt = q(fmt::format(
      "UPDATE auth_instances SET label=?, enabled=?, legacy=?, config_json=?, promoted_json=?, updated_at={} "
      "WHERE id=?",
      now()));
  TRY(Conn(ctx, conn).Exec(ctx, stmt, a.Label, flag(a.Enabled), flag(a.Legacy), configJSON(a.ConfigJSON),
                           promotedJSON(a.Promoted), a.ID));
  return base::Ok();
}

base::Status TenantAuthSQL::DeleteAuthInstance(const base::Context& ctx, int64_t id) const {
  TRY(Conn(ctx, conn).Exec(ctx, q("DELETE FROM auth_instances WHERE id=?"), id));
  return base::Ok();
}

// ---- bindings ----------------------------------------------------------------

base::Result<std::vector<model::AuthBinding>> TenantAuthSQL::ListAuthBindings(const base::Context& ctx) const {
  std::string stmt =
      fmt::format("SELECT {} FROM provider_auth_instances ORDER BY provider_id, instance_id", kAuthBindingColumns);
  return CollectScanned(Conn(ctx, conn).Query(ctx, stmt), &scanAuthBinding);
}

base::Status TenantAuthSQL::BindAuthInstance(const base::Context& ctx, int64_t provider_id, int64_t instance_id,
                                             std::string_view source) const {
  std::string src = source.empty() ? std::string("explicit") : std::string(source);
  return RunInTx(ctx, conn, [&](const base::Context& tx) -> base::Status {
    int64_t n = 0;
    TRY(Conn(tx, conn)
            .QueryRow(tx, q("SELECT COUNT(*) FROM provider_auth_instances WHERE provider_id=? AND instance_id=?"),
                      provider_id, instance_id)
            .Scan(n));
    if (n > 0) return base::Ok();
    TRY(Conn(tx, conn).Exec(tx, q("INSERT INTO provider_auth_instances (provider_id, instance_id, source) VALUES (?, ?, ?)"),
                            provider_id, instance_id, src));
    return base::Ok();
  });
}

base::Status TenantAuthSQL::UnbindAuthInstance(const base::Context& ctx, int64_t provider_id,
                                               int64_t instance_id) const {
  TRY(Conn(ctx, conn).Exec(ctx, q("DELETE FROM provider_auth_instances WHERE provider_id=? AND instance_id=?"),
                           provider_id, instance_id));
  return base::Ok();
}

base::Status TenantAuthSQL::SetProviderAllowInsecureAuth(const base::Context& ctx, int64_t provider_id,
                                                         bool allow) const {
  std::string stmt = q(fmt::format("UPDATE providers SET allow_insecure_auth=?, updated_at={} WHERE id=?", now()));
  TRY(Conn(ctx, conn).Exec(ctx, stmt, flag(allow), provider_id));
  return base::Ok();
}

// ---- tenant domains ----------------------------------------------------------

base::Result<std::vector<model::ProviderDomain>> TenantAuthSQL::ListProviderDomains(const base::Context& ctx,
                                                                                    int64_t provider_id) const {
  if (provider_id == 0) {
    std::string stmt = fmt::format("SELECT {} FROM provider_domains ORDER BY domain", kProviderDomainColumns);
    return CollectScanned(Conn(ctx, conn).Query(ctx, stmt), &scanProviderDomain);
  }
  std::string stmt =
      q(fmt::format("SELECT {} FROM provider_domains WHERE provider_id=? ORDER BY domain", kProviderDomainColumns));
  return CollectScanned(Conn(ctx, conn).Query(ctx, stmt, provider_id), &scanProviderDomain);
}

base::Result<std::optional<model::ProviderDomain>> TenantAuthSQL::GetProviderDomain(const base::Context& ctx,
                                                                                    std::string_view domain) const {
  std::string stmt = q(fmt::format("SELECT {} FROM provider_domains WHERE domain=?", kProviderDomainColumns));
  sql::Row row = Conn(ctx, conn).QueryRow(ctx, stmt, NormalizeDomain(domain));
  return RowOrNone(scanProviderDomain(row));
}

base::Result<std::optional<model::ProviderDomain>> TenantAuthSQL::GetProviderDomainByID(const base::Context& ctx,
                                                                                        int64_t id) const {
  std::string stmt = q(fmt::format("SELECT {} FROM provider_domains WHERE id=?", kProviderDomainColumns));
  sql::Row row = Conn(ctx, conn).QueryRow(ctx, stmt, id);
  return RowOrNone(scanProviderDomain(row));
}

base::Result<model::ProviderDomain> TenantAuthSQL::CreateProviderDomain(const base::Context& ctx,
                                                                        const model::ProviderDomain& d) const {
  std::string domain = NormalizeDomain(d.Domain);
  if (d.ProviderID == 0 || domain.empty()) return base::Fail("provider domain: tenant and domain are required");
  std::array<sql::Value, 4> args{sql::Value(d.ProviderID), sql::Value(domain),
                                 sql::Value(d.Status.empty() ? std::string("pending") : d.Status),
                                 sql::ToValue(d.CreatedBy)};
  int64_t id = 0;
  TRY(RunInTx(ctx, conn, [&](const base::Context& tx) -> base::Status {
    // A host belongs to at most one tenant: another tenant's own host
    // cannot become this tenant's domain.
    int64_t held = 0;
    TRY(Conn(tx, conn)
            .QueryRow(tx, q("SELECT COUNT(*) FROM providers WHERE id<>? AND LOWER(TRIM(host))=?"), d.ProviderID, domain)
            .Scan(held));
    if (held > 0) return base::Fail(base::Wrapf(base::Error(kErrHostTaken), "provider domain {}", base::Quote(domain)));
    id = TRY(insertID(tx, "INSERT INTO provider_domains (provider_id, domain, status, created_by) VALUES (?, ?, ?, ?)",
                      args));
    return base::Ok();
  }));
  std::optional<model::ProviderDomain> got = TRY(GetProviderDomainByID(ctx, id));
  if (!got) return base::Fail(sql::kErrNoRows);
  return std::move(*got);
}

base::Status TenantAuthSQL::SetProviderDomainStatus(const base::Context& ctx, int64_t id, std::string_view status,
                                                    const model::DomainCheck& check, base::Time checked_at) const {
  sql::Value at = t(checked_at);
  if (status == "active") {
    TRY(Conn(ctx, conn).Exec(ctx,
                             q("UPDATE provider_domains SET status=?, last_error='', last_error_code='', "
                               "last_error_params='{}', checked_at=?, active_since=COALESCE(active_since, ?) "
                               "WHERE id=?"),
                             status, at, at, id));
    return base::Ok();
  }
  std::string params = check.Params.empty() ? std::string("{}") : json::Dump(nlohmann::json(check.Params));
  TRY(Conn(ctx, conn).Exec(ctx,
                           q("UPDATE provider_domains SET status=?, last_error=?, last_error_code=?, "
                             "last_error_params=?, checked_at=?, active_since=NULL WHERE id=?"),
                           status, check.Text, check.Code, params, at, id));
  return base::Ok();
}

base::Status TenantAuthSQL::SetProviderDomainCert(const base::Context& ctx, int64_t id, std::string_view cert_pem,
                                                  std::string_view key_sealed,
                                                  std::optional<base::Time> not_after) const {
  TRY(Conn(ctx, conn).Exec(
      ctx, q("UPDATE provider_domains SET tls_cert_pem=?, tls_key_sealed=?, tls_not_after=? WHERE id=?"), cert_pem,
      key_sealed, t(not_after), id));
  return base::Ok();
}

base::Status TenantAuthSQL::DeleteProviderDomain(const base::Context& ctx, int64_t id) const {
  TRY(Conn(ctx, conn).Exec(ctx, q("DELETE FROM provider_domains WHERE id=?"), id));
  return base::Ok();
}

base::Result<int64_t> TenantAuthSQL::ProviderIDByActiveDomain(const base::Context& ctx,
                                                              std::string_view domain) const {
  int64_t id = 0;
  auto st = Conn(ctx, conn)
                .QueryRow(ctx, q("SELECT provider_id FROM provider_domains WHERE domain=? AND status='active'"),
                          NormalizeDomain(domain))
                .Scan(id);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return int64_t{0};
    return base::Fail(st.error());
  }
  return id;
}

}  // namespace tavmo::db
