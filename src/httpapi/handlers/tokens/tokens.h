// API tokens: the administrators' endpoints under /api/admin/ai-tokens
// (every account's tokens) and each person's own under /api/tokens (their
// own account only, never "admin", never wider than the caller), with the
// routines both share: the token text, the normal forms of scopes,
// usernames, kinds and permission levels, and the scope refusals.
//
// A token's text is answered once, by the call that made it; the catalogue
// keeps only its SHA-256. The records are built at start and hold no state
// of their own; requests run on many threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::protocolauth {
class Resolver;
}

namespace tavmo::handlers::tokens {

inline constexpr size_t kTokenUsernamesMax = 16;

// Up to 16 names, trimmed, checked and without repeats, joined by ",".
base::Result<std::string> normalizeUsernames(const std::vector<std::string>& names);
// "app" or "user"; empty takes fallback ("" refuses it).
base::Result<std::string> normalizeTokenKind(std::string_view kind, std::string_view fallback);
// Permission key to level, each checked against the catalogue.
base::Result<std::map<std::string, std::string>> parseLevelChanges(const std::map<std::string, std::string>& in);
// Rewrites a stored token's scopes with new levels (only when they change).
base::Status setTokenLevels(const base::Context& ctx, db::Store* store, int64_t token_id,
                            const std::map<std::string, std::string>& changes);
// 400 for a scope error: "scopes_required", "scope_unknown" or its message.
void writeScopeRefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err);
// Tokens with their permissions filled from their scopes ([] for none).
nlohmann::ordered_json tokenList(std::vector<model::APIToken> tokens);
nlohmann::ordered_json tokenRow(model::APIToken token);

// GET/POST /api/admin/ai-tokens, PATCH/DELETE /api/admin/ai-tokens/{id}.
class AITokens {
 public:
  std::shared_ptr<db::Store> store;
  std::shared_ptr<protocolauth::Resolver> auth;

  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

 private:
  // The token, when it exists and the caller may manage it; else 404.
  std::optional<model::APIToken> ownsToken(http::ResponseWriter& w, http::Request& r, int64_t id);
};

// GET/POST /api/tokens, PATCH/DELETE /api/tokens/{id}: the caller's own.
class SelfTokens {
 public:
  std::shared_ptr<db::Store> store;
  std::shared_ptr<kit::ACLResolver> acl;
  std::shared_ptr<protocolauth::Resolver> auth;

  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

  // The scopes a person may grant, in normal form; a parse error of the
  // list is returned as it is, any other refusal is a plain error.
  base::Result<std::string> cappedScopes(const base::Context& ctx, const model::User& user, std::string_view scopes);
  bool ownsToken(const base::Context& ctx, int64_t user_id, int64_t token_id);
};

// Registers "AITokens.*" and "SelfTokens.*".
void RegisterTokens(routes::HandlerSet& set, std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl,
                    std::shared_ptr<protocolauth::Resolver> auth);

}  // namespace tavmo::handlers::tokens
