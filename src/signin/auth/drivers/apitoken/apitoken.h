// The API-token sign-in driver ("api-token"), the digest every token
// issuer and checker shares, and the parser that validates and normalises
// the scope list of a token being issued.
//
// The catalogue keeps only a token's SHA-256 digest. The driver holds no
// mutable state of its own and is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "signin/auth/auth.h"
#include "catalogue/db/store_fwd.h"

namespace tavmo::auth::apitoken {

inline constexpr std::string_view kName = "api-token";

inline const base::Sentinel ErrNoScope{"at least one scope is required (read, write, delete, mcp or admin)"};

// The payload of an invalid scope item.
struct UnknownScopeError {
  std::string Scope;
  std::string Error() const;
};
// The payload of a token-permission key named at two levels.
struct ConflictingLevelsError {
  std::string Key;
  std::string Error() const;
};
// The payload of a list naming more than one root: a token is confined to
// one folder.
struct SeveralRootsError {
  std::string Error() const { return "a token may name only one root: scope"; }
};

// The presented token text, or "".
std::string ExtractToken(const http::Request& r);
// Lower-case hex SHA-256 of the token.
std::string HashToken(std::string_view token);
// The digest under which storage watch keys ("tvw_...") are kept.
std::string HashWatchKey(std::string_view key);

bool IsValidScope(std::string_view item);

struct Issued {
  std::vector<std::string> Verbs;  // canonical order
  std::vector<std::string> Roots;  // as written
  std::vector<std::string> Perms;  // "key:level", keys off their default
};
base::Result<Issued> ParseIssued(std::string_view scopes);
std::string JoinScopes(const std::vector<std::string>& verbs, const std::vector<std::string>& roots,
                       const std::vector<std::string>& perms);

class Driver final : public auth::Driver, public TokenAuthenticator {
 public:
  // store may be null (the registry's factory): Init then fails.
  explicit Driver(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
  std::string Name() const override { return std::string(kName); }
  base::Status Init(const base::Context& ctx, const Settings& settings) override;
  auth::Capabilities Capabilities() const override { return {}; }
  base::Result<model::User> Authenticate(const http::Request& r) override;
  base::Result<TokenAuth> AuthenticateToken(const http::Request& r) override;

 private:
  std::shared_ptr<db::Store> store_;
};

std::shared_ptr<Driver> New(std::shared_ptr<db::Store> store);
// Registers the "api-token" factory (a driver without a store); once.
void Register();

}  // namespace tavmo::auth::apitoken
