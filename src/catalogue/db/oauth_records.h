// The OAuth server's short-lived records for MCP clients, and the
// single-sign-on identities of accounts.
//
// MCPOAuthSQL keeps opaque payloads under a kind and a key with an expiry
// (table mcp_oauth_records). Every change runs in a transaction that first
// touches the one row of mcp_oauth_record_lock, so creators and takers in
// any process queue there and its two counters always equal the records
// held; at most 10000 records are held, at most 2000 of the kinds anybody
// may create without signing in ("client", "request"). A record can be
// taken once.
//
// OIDCIdentitySQL finds accounts by issuer and subject or by e-mail within
// a tenant and writes the few account and tenant flags single sign-on
// needs. Both hold no state besides their fields and are safe for
// concurrent use; statements run on Conn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_types.h"
#include "lib/sql/sql.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db {

inline constexpr int64_t kMCPOAuthMaxRecords = 10000;
inline constexpr int64_t kMCPOAuthMaxAnonymous = 2000;

// The kinds a caller who has not signed in can make the server create.
bool IsAnonymousMCPOAuthKind(std::string_view kind);

struct MCPOAuthSQL {
  sql::DB Pool;
  // Rewrites "?" marks (absent: unchanged).
  std::function<std::string(std::string_view)> Placeholders;
  // The read that takes a record locks it ("FOR UPDATE").
  bool CurrentRead = false;

  // Prunes expired records, reserves room under the ceilings and inserts.
  base::Status CreateMCPOAuthRecord(const base::Context& ctx, std::string_view kind, std::string_view key,
                                    std::string_view payload, int64_t expires_unix) const;
  // The live record's payload (expiry later than now); else the no-rows
  // error. The record stays.
  base::Result<std::string> GetMCPOAuthRecord(const base::Context& ctx, std::string_view kind,
                                              std::string_view key, int64_t now_unix) const;
  // Reads and deletes the live record in one transaction; a record already
  // taken gives the no-rows error.
  base::Result<std::string> TakeMCPOAuthRecord(const base::Context& ctx, std::string_view kind,
                                               std::string_view key, int64_t now_unix) const;

 private:
  std::string q(std::string_view stmt) const;
};

struct OIDCIdentitySQL {
  sql::DB Pool;
  std::function<std::string(std::string_view)> Placeholders;
  // Reads a whole account by id (the store's own GetUser).
  std::function<base::Result<model::User>(const base::Context&, int64_t)> GetUser;

  // None for an empty issuer or subject, or when no account of the tenant
  // has that identity.
  base::Result<std::optional<model::User>> GetUserByOIDCIdentity(const base::Context& ctx, const UserTenant& tenant,
                                                                 std::string_view issuer,
                                                                 std::string_view subject) const;
  base::Result<std::optional<model::User>> GetUserInTenantByEmail(const base::Context& ctx, const UserTenant& tenant,
                                                                  std::string_view email) const;
  base::Status SetUserOIDCIdentity(const base::Context& ctx, int64_t user_id, std::string_view issuer,
                                   std::string_view subject) const;
  // True when the account had an identity and it was removed.
  base::Result<bool> ClearUserOIDCIdentity(const base::Context& ctx, int64_t user_id) const;
  base::Status SetProviderOIDCTrustEmail(const base::Context& ctx, int64_t provider_id, bool trust) const;
  // Disables the account with a reason, which must not be empty.
  base::Status SetUserDisabledReason(const base::Context& ctx, int64_t user_id, std::string_view reason) const;

 private:
  std::string q(std::string_view stmt) const;
  base::Result<std::optional<model::User>> userByID(const base::Context& ctx, const UserTenant& tenant,
                                                    std::string_view where, std::vector<sql::Value> args) const;
};

}  // namespace tavmo::db
