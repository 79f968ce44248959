// Sign-in method instances, their bindings to tenants, each tenant's
// insecure-sign-in switch, and tenants' own domains with the state of
// their checks and certificates (tables auth_instances,
// provider_auth_instances, provider_domains and two columns of providers).
//
// TenantAuthSQL is shared by every dialect store: dollar set means
// PostgreSQL ("$N" marks, RETURNING ids, boolean flags, NOW() and plain
// times); clear means SQLite and MySQL. Domains are stored and looked up
// trimmed and lower-cased. It holds no state besides its two fields and is
// safe for concurrent use; statements run on Conn, so they join a
// transaction carried in the context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/sql/sql.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db {

// A host or domain written for one tenant that another tenant already
// answers to.
inline const base::Sentinel kErrHostTaken{"db: the host belongs to another tenant"};
// A host lookup that finds several tenants (rows older versions left).
inline const base::Sentinel kErrHostAmbiguous{"db: several tenants answer to this host"};

class TenantAuthSQL {
 public:
  TenantAuthSQL(sql::DB conn, bool dollar) : conn(std::move(conn)), dollar(dollar) {}

  base::Result<std::vector<model::AuthInstance>> ListAuthInstances(const base::Context& ctx) const;
  base::Result<std::optional<model::AuthInstance>> GetAuthInstance(const base::Context& ctx, int64_t id) const;
  base::Result<std::optional<model::AuthInstance>> GetAuthInstanceBySlug(const base::Context& ctx,
                                                                         std::string_view slug) const;
  base::Result<model::AuthInstance> CreateAuthInstance(const base::Context& ctx,
                                                       const model::AuthInstance& instance) const;
  base::Status UpdateAuthInstance(const base::Context& ctx, const model::AuthInstance& instance) const;
  base::Status DeleteAuthInstance(const base::Context& ctx, int64_t id) const;

  base::Result<std::vector<model::AuthBinding>> ListAuthBindings(const base::Context& ctx) const;
  // Binds once: an existing binding keeps its source and time.
  base::Status BindAuthInstance(const base::Context& ctx, int64_t provider_id, int64_t instance_id,
                                std::string_view source) const;
  base::Status UnbindAuthInstance(const base::Context& ctx, int64_t provider_id, int64_t instance_id) const;
  base::Status SetProviderAllowInsecureAuth(const base::Context& ctx, int64_t provider_id, bool allow) const;

  // The tenant's domains (every domain for id 0), by domain.
  base::Result<std::vector<model::ProviderDomain>> ListProviderDomains(const base::Context& ctx,
                                                                       int64_t provider_id) const;
  base::Result<std::optional<model::ProviderDomain>> GetProviderDomain(const base::Context& ctx,
                                                                       std::string_view domain) const;
  base::Result<std::optional<model::ProviderDomain>> GetProviderDomainByID(const base::Context& ctx,
                                                                           int64_t id) const;
  // Refuses (kErrHostTaken) a domain that is another tenant's own host.
  base::Result<model::ProviderDomain> CreateProviderDomain(const base::Context& ctx,
                                                           const model::ProviderDomain& domain) const;
  // Records a check: "active" keeps the first active time; anything else
  // stores the check's text, code and parameters and clears it.
  base::Status SetProviderDomainStatus(const base::Context& ctx, int64_t id, std::string_view status,
                                       const model::DomainCheck& check, base::Time checked_at) const;
  base::Status SetProviderDomainCert(const base::Context& ctx, int64_t id, std::string_view cert_pem,
                                     std::string_view key_sealed, std::optional<base::Time> not_after) const;
  base::Status DeleteProviderDomain(const base::Context& ctx, int64_t id) const;
  // The tenant of the active domain, 0 for none.
  base::Result<int64_t> ProviderIDByActiveDomain(const base::Context& ctx, std::string_view domain) const;

  sql::DB conn;
  bool dollar;

 private:
  std::string q(std::string_view stmt) const;
  sql::Value flag(bool v) const;
  sql::Value t(std::optional<base::Time> v) const;
  std::string_view now() const;
  base::Result<int64_t> insertID(const base::Context& ctx, std::string_view stmt,
                                 std::span<const sql::Value> args) const;
};

// Trimmed of white space and lower-cased.
std::string NormalizeDomain(std::string_view domain);

}  // namespace tavmo::db
