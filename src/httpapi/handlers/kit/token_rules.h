// What the handler families that mint credentials share (API tokens, the
// desktop sign-in, S3 access keys, SSH keys): the text of a new token, the
// normal form of a scope list, and the token ceiling: a caller signed in
// with an API token may only create credentials that stay within that
// token (its verbs, its folder root, and nothing that reaches the whole
// account unless the token does).
//
// A ceiling is computed per request from the request's context and holds
// copies; nothing is shared. Every function is safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::kit {

// 32 random bytes as 64 lower-case hex digits.
base::Result<std::string> GenerateToken();
// The normal form of a scope list (verbs in their fixed order, then root
// scopes as given, then permission entries off their default), or the
// parser's error.
base::Result<std::string> NormalizeScopes(std::string_view scopes);

struct TokenCeiling {
  model::APIToken token;
  std::set<std::string> verbs;       // scope words the token holds
  std::optional<confine::Root> root;  // the first root entry that parses

  // Whether the token reaches everything the account can do: no root, no
  // expiry, and read, write and delete (read alone for a viewer).
  bool coversAccount(const model::User& user) const;
  // Why a new credential with these permission levels (key to level) would
  // be wider than the token; empty when it is not.
  std::string allowsLevels(const std::map<std::string, std::string>& levels) const;
  // Why a new token with these scopes would be wider than this one (a verb
  // it lacks, a level above its own, a root outside its own); empty when it
  // is not.
  std::string allowsToken(std::string_view scopes) const;
};

// The ceiling of the request's API token; none without one.
std::optional<TokenCeiling> CeilingOf(const http::Request& r);

// 403 {"reason":"token_ceiling","error":"this token cannot create a
// credential wider than itself: <reason>. Sign in in a browser to create
// it, or use a token that holds it"}.
void WriteTokenCeiling(http::ResponseWriter& w, std::string_view reason);

}  // namespace tavmo::handlers::kit
