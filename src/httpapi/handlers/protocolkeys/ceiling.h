// The token ceiling: a caller signed in with an API token may only create
// credentials that stay within that token (its verbs, its folder root, and
// nothing that reaches the whole account unless the token does).
//
// A ceiling is computed per request from the request's context and holds
// copies; nothing is shared.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::protocolkeys {

struct tokenCeiling {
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
std::optional<tokenCeiling> CeilingOf(const http::Request& r);

// 403 {"reason":"token_ceiling","error":"this token cannot create a
// credential wider than itself: <reason>. Sign in in a browser to create
// it, or use a token that holds it"}.
void WriteTokenCeiling(http::ResponseWriter& w, std::string_view reason);

}  // namespace tavmo::handlers::protocolkeys
