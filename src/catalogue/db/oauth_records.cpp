#include "catalogue/db/oauth_records.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kTouchLock = "UPDATE mcp_oauth_record_lock SET record_count=record_count WHERE lock_id=1";

bool validPart(std::string_view s, size_t max) { return !base::TrimSpace(s).empty() && s.size() <= max; }

}  // namespace

bool IsAnonymousMCPOAuthKind(std::string_view kind) { return kind == "client" || kind == "request"; }

std::string MCPOAuthSQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

base::Status MCPOAuthSQL::CreateMCPOAuthRecord(const base::Context& ctx, std::string_view kind, std::string_view key,
                                               std::string_view payload, int64_t expires_unix) const {
  if (!validPart(kind, 32) || !validPart(key, 128)) return base::Fail("MCP OAuth record: invalid kind or key");
  const int64_t anon = IsAnonymousMCPOAuthKind(kind) ? 1 : 0;
  return RunInTx(ctx, Pool, [&](const base::Context& tx) -> base::Status {
    const Querier& c = Conn(tx, Pool);
    if (auto r = c.Exec(tx, kTouchLock); !r) return base::Fail(base::Wrap(r.error(), "lock MCP OAuth records"));
    const int64_t now = base::UnixSeconds(base::Now());
    auto pa = c.Exec(tx, q("DELETE FROM mcp_oauth_records WHERE kind IN ('client', 'request') AND expires_at<=?"), now);
    if (!pa) return base::Fail(base::Wrap(pa.error(), "prune anonymous MCP OAuth records"));
    int64_t a = TRY(pa->RowsAffected());
    auto pb =
        c.Exec(tx, q("DELETE FROM mcp_oauth_records WHERE kind NOT IN ('client', 'request') AND expires_at<=?"), now);
    if (!pb) return base::Fail(base::Wrap(pb.error(), "prune MCP OAuth records"));
    int64_t b = TRY(pb->RowsAffected());
    if (a + b > 0) {
      TRY(c.Exec(tx,
                 q("UPDATE mcp_oauth_record_lock SET record_count=record_count-?, anonymous_count=anonymous_count-? "
                   "WHERE lock_id=1"),
                 a + b, a));
    }
    auto reserved = TRY(c.Exec(tx,
                               q("UPDATE mcp_oauth_record_lock SET record_count=record_count+1, "
                                 "anonymous_count=anonymous_count+? WHERE lock_id=1 AND record_count<? AND "
                                 "anonymous_count+?<=?"),
                               anon, kMCPOAuthMaxRecords, anon, kMCPOAuthMaxAnonymous));
    if (TRY(reserved.RowsAffected()) != 1) return base::Fail("MCP OAuth record capacity reached");
    auto ins = c.Exec(tx, q("INSERT INTO mcp_oauth_records (kind, record_key, payload, expires_at) VALUES (?, ?, ?, ?)"),
                      kind, key, payload, expires_unix);
    if (!ins) {
      (void)c.Exec(tx,
                   q("UPDATE mcp_oauth_record_lock SET record_count=record_count-1, anonymous_count=anonymous_count-? "
                     "WHERE lock_id=1"),
                   anon);
      return base::Fail(base::Wrap(ins.error(), "create MCP OAuth record"));
    }
    return base::Ok();
  });
}

base::Result<std::string> MCPOAuthSQL::GetMCPOAuthRecord(const base::Context& ctx, std::string_view kind,
                                                         std::string_view key, int64_t now_unix) const {
  std::string payload;
  TRY(Conn(ctx, Pool)
          .QueryRow(ctx, q("SELECT payload FROM mcp_oauth_records WHERE kind=? AND record_key=? AND expires_at>?"),
                    kind, key, now_unix)
          .Scan(payload));
  return payload;
}

base::Result<std::string> MCPOAuthSQL::TakeMCPOAuthRecord(const base::Context& ctx, std::string_view kind,
                                                          std::string_view key, int64_t now_unix) const {
  const int64_t anon = IsAnonymousMCPOAuthKind(kind) ? 1 : 0;
  std::string payload;
  TRY(RunInTx(ctx, Pool, [&](const base::Context& tx) -> base::Status {
    const Querier& c = Conn(tx, Pool);
    TRY(c.Exec(tx, kTouchLock));
    std::string read = "SELECT payload FROM mcp_oauth_records WHERE kind=? AND record_key=? AND expires_at>?";
    if (CurrentRead) read += " FOR UPDATE";
    TRY(c.QueryRow(tx, q(read), kind, key, now_unix).Scan(payload));
    auto del = TRY(
        c.Exec(tx, q("DELETE FROM mcp_oauth_records WHERE kind=? AND record_key=? AND expires_at>?"), kind, key, now_unix));
    if (TRY(del.RowsAffected()) != 1) return base::Fail(sql::kErrNoRows);
    TRY(c.Exec(tx,
               q("UPDATE mcp_oauth_record_lock SET record_count=record_count-1, anonymous_count=anonymous_count-? "
                 "WHERE lock_id=1"),
               anon));
    return base::Ok();
  }));
  return payload;
}

// ---- single-sign-on identities -------------------------------------------------

std::string OIDCIdentitySQL::q(std::string_view stmt) const {
  return Placeholders ? Placeholders(stmt) : std::string(stmt);
}

base::Result<std::optional<model::User>> OIDCIdentitySQL::userByID(const base::Context& ctx,
                                                                   const UserTenant& tenant, std::string_view where,
                                                                   std::vector<sql::Value> args) const {
  // Accounts of the platform's own tenant may carry no tenant at all; when
  // both kinds match, the account that names the tenant is taken.
  std::string_view cond = tenant.Main
                              ? "(provider_id=? OR provider_id IS NULL) ORDER BY CASE WHEN provider_id IS NULL THEN 1 "
                                "ELSE 0 END, id LIMIT 1"
                              : "provider_id=? ORDER BY id LIMIT 1";
  std::string stmt = q(fmt::format("SELECT id FROM users WHERE {} AND {}", where, cond));
  args.emplace_back(tenant.ProviderID);
  int64_t id = 0;
  base::Status st = Conn(ctx, Pool).QueryRow(ctx, stmt, args).Scan(id);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<model::User>();
    return base::Fail(st.error());
  }
  model::User u = TRY(GetUser(ctx, id));
  return std::optional<model::User>(std::move(u));
}

base::Result<std::optional<model::User>> OIDCIdentitySQL::GetUserByOIDCIdentity(const base::Context& ctx,
                                                                                const UserTenant& tenant,
                                                                                std::string_view issuer,
                                                                                std::string_view subject) const {
  if (issuer.empty() || subject.empty()) return std::optional<model::User>();
  return userByID(ctx, tenant, "oidc_issuer=? AND oidc_subject=?",
                  {sql::Value(std::string(issuer)), sql::Value(std::string(subject))});
}

base::Result<std::optional<model::User>> OIDCIdentitySQL::GetUserInTenantByEmail(const base::Context& ctx,
                                                                                 const UserTenant& tenant,
                                                                                 std::string_view email) const {
  if (email.empty()) return std::optional<model::User>();
  return userByID(ctx, tenant, "email=?", {sql::Value(std::string(email))});
}

base::Status OIDCIdentitySQL::SetUserOIDCIdentity(const base::Context& ctx, int64_t user_id, std::string_view issuer,
                                                  std::string_view subject) const {
  if (issuer.empty() || subject.empty()) return base::Fail("db: an SSO identity needs an issuer and a subject");
  TRY(Conn(ctx, Pool).Exec(ctx, q("UPDATE users SET oidc_issuer=?, oidc_subject=? WHERE id=?"), issuer, subject,
                           user_id));
  return base::Ok();
}

base::Result<bool> OIDCIdentitySQL::ClearUserOIDCIdentity(const base::Context& ctx, int64_t user_id) const {
  auto res = TRY(Conn(ctx, Pool).Exec(ctx,
                                      q("UPDATE users SET oidc_issuer=NULL, oidc_subject=NULL WHERE id=? AND "
                                        "(COALESCE(oidc_issuer, '')<>'' OR COALESCE(oidc_subject, '')<>'')"),
                                      user_id));
  auto n = res.RowsAffected();
  return n && *n > 0;
}

base::Status OIDCIdentitySQL::SetProviderOIDCTrustEmail(const base::Context& ctx, int64_t provider_id,
                                                        bool trust) const {
  std::string stmt = fmt::format("UPDATE providers SET oidc_trust_email={} WHERE id=?", trust ? "TRUE" : "FALSE");
  TRY(Conn(ctx, Pool).Exec(ctx, q(stmt), provider_id));
  return base::Ok();
}

base::Status OIDCIdentitySQL::SetUserDisabledReason(const base::Context& ctx, int64_t user_id,
                                                    std::string_view reason) const {
  if (reason.empty()) return base::Fail("db: a disabled reason is needed");
  TRY(Conn(ctx, Pool).Exec(ctx, q("UPDATE users SET enabled=?, disabled_reason=? WHERE id=?"), false, reason, user_id));
  return base::Ok();
}

}  // namespace tavmo::db
