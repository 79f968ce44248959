#include "httpapi/handlers/tokens/tokens.h"

#include <re2/re2.h>

#include "access/tokenperm/tokenperm.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "edge/srvtext/srvtext.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"

namespace tavmo::handlers::tokens {

base::Result<std::string> normalizeUsernames(const std::vector<std::string>& names) {
  if (names.size() > kTokenUsernamesMax) return base::Fail("too many usernames (max 16)");
  static const re2::RE2 kName("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,31}$");
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string name(base::TrimSpace(raw));
    if (name.empty()) continue;
    if (!re2::RE2::FullMatch(name, kName))
      return base::Fail("invalid username " + base::Quote(name) +
                        " (allowed: letters, digits, . _ -; max 32 chars)");
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return base::Join(out, ",");
}

base::Result<std::string> normalizeTokenKind(std::string_view kind, std::string_view fallback) {
  std::string k(base::TrimSpace(kind));
  if (k == "app" || k == "user") return k;
  if (!k.empty()) return base::Fail("unknown token kind " + base::Quote(k) + " (valid: user, app)");
  if (fallback.empty()) return base::Fail("kind is required (\"user\" or \"app\")");
  return std::string(fallback);
}

base::Result<std::map<std::string, std::string>> parseLevelChanges(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [key, text] : in) {
    const tokenperm::Def* def = tokenperm::Lookup(key);
    if (!def) return base::Fail("unknown permission " + base::Quote(key));
    auto level = tokenperm::ParseLevel(text);
    if (!level || std::find(def->Levels.begin(), def->Levels.end(), *level) == def->Levels.end()) {
      tokenperm::LevelError e{key, text};
      return base::Fail(base::Error(e.Message()).WithPayload(e));
    }
    out[key] = *level;
  }
  return out;
}

base::Status setTokenLevels(const base::Context& ctx, db::Store* store, int64_t token_id,
                            const std::map<std::string, std::string>& changes) {
  if (changes.empty()) return base::Ok();
  auto token = store->GetAPITokenByID(ctx, token_id);
  if (!token) return base::Fail("token not found");
  std::string next = tokenperm::Replace(token->Scopes, changes);
  if (next == token->Scopes) return base::Ok();
  return store->UpdateAPITokenScopes(ctx, token_id, next);
}

void writeScopeRefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const std::string lang = kit::RequestLang(r);
  if (base::Is(err, auth::apitoken::ErrNoScope)) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "scopes_required"},
                                             {"message", srvtext::Text(lang, "server.token.scopes_required")}});
    return;
  }
  if (const auto* unknown = base::As<auth::apitoken::UnknownScopeError>(err)) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{
                          {"error", "scope_unknown"},
                          {"message", srvtext::Text(lang, "server.token.scope_unknown", {{"scope", unknown->Scope}})}});
    return;
  }
  kit::WriteErrorText(w, 400, err.message());
}

nlohmann::ordered_json tokenRow(model::APIToken token) {
  token.Permissions.clear();
  for (const auto& [key, level] : tokenperm::LevelsIn(token.Scopes)) token.Permissions[key] = level;
  token.TokenHash.clear();
  return nlohmann::ordered_json(token);
}

nlohmann::ordered_json tokenList(std::vector<model::APIToken> tokens) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& t : tokens) out.push_back(tokenRow(std::move(t)));
  return out;
}

}  // namespace tavmo::handlers::tokens
