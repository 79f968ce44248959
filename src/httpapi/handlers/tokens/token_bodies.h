// The request bodies of the token endpoints and their checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::tokens {

struct createTokenBody {
  std::string label;
  int64_t user_id = 0;
  std::string scopes;
  std::vector<std::string> usernames;
  std::string kind;
  int64_t expires_in_days = 0;
};
// nullopt when the body is not one (with_account: "user_id" and "kind"
// are read too).
std::optional<createTokenBody> readTokenCreate(http::Request& r, bool with_account);

struct updateTokenBody {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> usernames;
  std::optional<std::string> kind;
  std::map<std::string, std::string> permissions;
  std::string unread;  // the first member no update changes, refused whole
};
std::optional<updateTokenBody> readTokenUpdate(http::Request& r);

// An update in the form the store takes.
struct tokenChanges {
  std::optional<std::string> label, usernames, kind;
  std::map<std::string, std::string> levels;
};
// with_kind: a given kind is checked (and "" refused); else it is ignored.
base::Result<tokenChanges> checkTokenUpdate(const updateTokenBody& body, bool with_kind);

// The record of a new token of user_id from body: usernames checked, a
// fresh text (into text) hashed, the expiry set; nullopt after the answer.
std::optional<model::APIToken> newTokenRecord(http::ResponseWriter& w, const createTokenBody& body, int64_t user_id,
                                              std::string scopes, std::string& text);
// Stores t and answers 201 {"token": text, "row": the stored record}.
void answerMinted(http::ResponseWriter& w, const base::Context& ctx, db::Store& store, const model::APIToken& t,
                  const std::string& text);

// Why scopes (normalised) would carry more than an owner of role may do:
// "admin" only for an administrator, "write" and "delete" for no viewer;
// "" when they do not.
std::string aboveOwnerRole(std::string_view role, std::string_view scopes);

// The route's {id}.
std::optional<int64_t> tokenID(const http::Request& r);

}  // namespace tavmo::handlers::tokens
