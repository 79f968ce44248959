#include "web/handlers/protocolkeys/ceiling.h"

#include <nlohmann/json.hpp>

#include "access/tokenperm/tokenperm.h"
#include "base/strings.h"
#include "signin/auth/token.h"
#include "web/handlers/kit/answers.h"

namespace tavmo::handlers {

bool tokenCeiling::coversAccount(const model::User& user) const {
  if (root || token.ExpiresAt) return false;
  if (user.IsViewer()) return verbs.contains("read");
  return verbs.contains("read") && verbs.contains("write") && verbs.contains("delete");
}

std::optional<tokenCeiling> ceilingOf(const http::Request& r) {
  const model::APIToken* t = auth::TokenFrom(r.Context());
  if (t == nullptr) return std::nullopt;
  tokenCeiling c;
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

void writeTokenCeiling(http::ResponseWriter& w, std::string_view reason) {
  nlohmann::ordered_json body{
      {"reason", "token_ceiling"},
      {"error", "this token cannot create a credential wider than itself: " + std::string(reason) +
                    ". Sign in in a browser to create it, or use a token that holds it"}};
  writeJSON(w, 403, body);
}

}  // namespace tavmo::handlers
