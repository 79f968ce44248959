#include "httpapi/handlers/kit/token_rules.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "access/tokenperm/tokenperm.h"
#include "base/strings.h"
#include "httpapi/handlers/kit/answers.h"
#include "lib/crypto/random.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/token.h"

namespace tavmo::handlers::kit {

base::Result<std::string> GenerateToken() {
  std::string raw = TRY(crypto::RandomBytes(32));
  return base::HexEncode(raw);
}

base::Result<std::string> NormalizeScopes(std::string_view scopes) {
  auto issued = TRY(auth::apitoken::ParseIssued(scopes));
  return auth::apitoken::JoinScopes(issued.Verbs, issued.Roots, issued.Perms);
}

bool TokenCeiling::coversAccount(const model::User& user) const {
  if (root || token.ExpiresAt) return false;
  if (user.IsViewer()) return verbs.contains("read");
  return verbs.contains("read") && verbs.contains("write") && verbs.contains("delete");
}

std::string TokenCeiling::allowsLevels(const std::map<std::string, std::string>& levels) const {
  for (const auto& def : tokenperm::Catalogue()) {
    auto it = levels.find(def.Key);
    if (it == levels.end()) continue;
    std::string have = tokenperm::LevelIn(token.Scopes, def.Key);
    if (tokenperm::Rank(it->second) > tokenperm::Rank(have))
      return "it holds `" + def.Key + "` at `" + have + "`, not `" + it->second + "`";
  }
  return "";
}

std::string TokenCeiling::allowsToken(std::string_view scopes) const {
  std::vector<std::string> roots;
  std::map<std::string, std::string> named;
  for (const std::string& item : base::Split(scopes, ",")) {
    std::string_view e = base::TrimSpace(item);
    if (e.empty()) continue;
    if (e.starts_with("root:")) {
      roots.emplace_back(base::TrimSpace(e.substr(5)));
      continue;
    }
    if (auto entry = tokenperm::ParseEntry(e); entry && entry->IsEntry) {
      named[entry->Key] = entry->Level;
      continue;
    }
    if (!verbs.contains(std::string(e))) return "it does not hold the `" + std::string(e) + "` scope";
  }
  std::map<std::string, std::string> asked;
  for (const auto& [key, level] : tokenperm::LevelsIn(scopes))
    if (named.contains(key) || level != tokenperm::Lookup(key)->DefaultLevel) asked[key] = level;
  if (std::string why = allowsLevels(asked); !why.empty()) return why;
  if (root && !root->Nothing) {
    if (roots.empty()) return "it is confined to " + root->String() + ", so what it creates must be confined there too";
    for (const auto& text : roots) {
      auto r = confine::parseRoot(text);
      if (!r || r->Nothing || !confine::Within(*root, r->Adapter, r->Rel)) return "it is confined to " + root->String();
    }
  }
  return "";
}

std::optional<TokenCeiling> CeilingOf(const http::Request& r) {
  const model::APIToken* t = auth::TokenFrom(r.Context());
  if (t == nullptr) return std::nullopt;
  TokenCeiling c;
  c.token = *t;
  for (const std::string& item : base::Split(t->Scopes, ",")) {
    std::string_view e = base::TrimSpace(item);
    if (e.empty()) continue;
    if (e.starts_with("root:")) {
      if (!c.root) c.root = confine::parseRoot(base::TrimSpace(e.substr(5)));
      continue;
    }
    // Permission-level entries ("<key>:<level>") are not verbs.
    if (auto entry = tokenperm::ParseEntry(e); !entry || entry->IsEntry) continue;
    c.verbs.emplace(e);
  }
  return c;
}

void WriteTokenCeiling(http::ResponseWriter& w, std::string_view reason) {
  nlohmann::ordered_json body{
      {"reason", "token_ceiling"},
      {"error", "this token cannot create a credential wider than itself: " + std::string(reason) +
                    ". Sign in in a browser to create it, or use a token that holds it"}};
  WriteJSON(w, 403, body);
}

}  // namespace tavmo::handlers::kit
