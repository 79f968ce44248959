// MCP OAuth records and accounts' single-sign-on identities, handed to the
// shared components.
#include "catalogue/db/sqlstore/access_components.h"
#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {

base::Result<void> Store::CreateMCPOAuthRecord(const base::Context& ctx, std::string_view kind, std::string_view key,
                                               std::string_view payload, int64_t expires_unix) {
  return mcpOAuth(*this).CreateMCPOAuthRecord(ctx, kind, key, payload, expires_unix);
}
base::Result<std::string> Store::GetMCPOAuthRecord(const base::Context& ctx, std::string_view kind,
                                                   std::string_view key, int64_t now_unix) {
  return mcpOAuth(*this).GetMCPOAuthRecord(ctx, kind, key, now_unix);
}
base::Result<std::string> Store::TakeMCPOAuthRecord(const base::Context& ctx, std::string_view kind,
                                                    std::string_view key, int64_t now_unix) {
  return mcpOAuth(*this).TakeMCPOAuthRecord(ctx, kind, key, now_unix);
}

base::Result<std::optional<model::User>> Store::GetUserByOIDCIdentity(const base::Context& ctx,
                                                                      const UserTenant& tenant,
                                                                      std::string_view issuer,
                                                                      std::string_view subject) {
  return oidcIdentity(*this).GetUserByOIDCIdentity(ctx, tenant, issuer, subject);
}
base::Result<std::optional<model::User>> Store::GetUserInTenantByEmail(const base::Context& ctx,
                                                                       const UserTenant& tenant,
                                                                       std::string_view email) {
  return oidcIdentity(*this).GetUserInTenantByEmail(ctx, tenant, email);
}
base::Result<void> Store::SetUserOIDCIdentity(const base::Context& ctx, int64_t user_id, std::string_view issuer,
                                              std::string_view subject) {
  return oidcIdentity(*this).SetUserOIDCIdentity(ctx, user_id, issuer, subject);
}
base::Result<bool> Store::ClearUserOIDCIdentity(const base::Context& ctx, int64_t user_id) {
  return oidcIdentity(*this).ClearUserOIDCIdentity(ctx, user_id);
}
base::Result<void> Store::SetUserDisabledReason(const base::Context& ctx, int64_t user_id, std::string_view reason) {
  return oidcIdentity(*this).SetUserDisabledReason(ctx, user_id, reason);
}

}  // namespace tavmo::db::sqlstore
