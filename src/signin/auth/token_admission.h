// API-token admission on HTTP requests: reading the presented token, its
// lookup keys, the refusal answers every authentication guard shares,
// admitting a token's owner, the token-only middleware with its MCP bearer
// challenge, the per-route scope guard and the non-refusing annotation.
//
// The middleware keeps no mutable state beyond the shared use-time
// coalescer (at most one catalogue write per token per minute); every
// function is safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_types.h"
#include "catalogue/db/store_records.h"
#include "lib/http/handler.h"
#include "catalogue/model/accounts.h"

namespace tavmo::auth {

// What token admission needs of the MCP OAuth server.
class MCPOAuthDoor {
 public:
  virtual ~MCPOAuthDoor() = default;
  // Whether the OAuth grant behind the request's site admits account.
  virtual bool AdmitsOAuthOwner(const http::Request& r, const model::User& account) = 0;
  // The site's (resource, protected-resource metadata) addresses; both
  // empty when the site has no OAuth configuration.
  virtual std::pair<std::string, std::string> MCPResource(const http::Request& r) = 0;
};

inline constexpr std::string_view kMCPPath = "/api/ai/mcp";
inline constexpr std::string_view kSourceMCPOAuth = "mcp_oauth";

// The presented token: X-Tavmo-Token, else "Bearer <token>" in
// Authorization; "" when neither.
std::string extractAPIToken(const http::Request& r);
// The lookup key of a token: lower-case hex SHA-256 of its bytes.
std::string hashAPIToken(std::string_view token);
// The lookup key of an MCP OAuth token, bound to its resource.
std::string HashMCPOAuthToken(std::string_view resource, std::string_view token);

// Status, Content-Type application/json and {"error": message} with a
// newline; <, > and & are escaped.
void writeAuthErr(http::ResponseWriter& w, int status, std::string_view message);
// 403 with the maintenance answer for reason.
void RefuseTenantLocked(http::ResponseWriter& w, std::string_view reason);
// Refuses a disabled account or one of a suspended tenant; whether it did.
bool RefuseBlockedAccount(http::ResponseWriter& w, const http::Request& r, db::Store* store,
                          const model::User* account);
// The same for an account whose tenant was read with it (no catalogue read).
bool RefuseBlockedAccount(http::ResponseWriter& w, const model::User* account,
                          const std::optional<db::AccountTenant>& tenant);

// Records that token id was used, at most once a minute per token and
// store; failures are ignored.
void TouchAPIToken(const base::Context& ctx, db::Store& store, int64_t id);

// Admits a token's owner: the acting username, or none when the refusal
// has been written.
std::optional<std::string> admitTokenOwner(http::ResponseWriter& w, const http::Request& r,
                                           const std::shared_ptr<db::Store>& store, const model::User& account,
                                           const model::APIToken& token);
// The same for an owner whose tenant was read with the token.
std::optional<std::string> admitTokenOwner(http::ResponseWriter& w, const http::Request& r,
                                           const std::shared_ptr<db::Store>& store, const model::User& account,
                                           const model::APIToken& token,
                                           const std::optional<db::AccountTenant>& tenant);
// Serves next as the admitted token's owner: the account, the token and the
// acting username in the request's context (the account and the token as
// aliases of the store's one shared answer, not copies).
void serveAdmittedToken(const http::Handler& next, http::ResponseWriter& w, http::Request& r,
                        const db::SharedTokenAccount& found, std::string username);

// ctx with the owner's overrides read with the token (an alias of the
// shared answer), for the request's permission loads, admission's first.
base::Context WithTokenOverrides(const base::Context& ctx, const db::SharedTokenAccount& found);

// Token-only sign-in; door may be null (no MCP OAuth).
http::Middleware APITokenMiddleware(std::shared_ptr<MCPOAuthDoor> door, std::shared_ptr<db::Store> store);
// Only a request whose token holds scope passes.
http::Middleware RequireScope(std::string scope);
// Puts a presented, known, unexpired token on the context; never refuses.
http::Middleware AnnotateToken(std::shared_ptr<db::Store> store);

// Expired: an expiry before now (a token is still good at its expiry).
bool tokenExpired(const model::APIToken& t, base::Time now);

}  // namespace tavmo::auth
