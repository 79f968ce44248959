#include "httpapi/handlers/tokens/token_bodies.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/http/request.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/token_rules.h"
#include "httpapi/handlers/tokens/tokens.h"

namespace tavmo::handlers::tokens {

namespace {

constexpr int64_t kTokenBodyLimit = 1 << 20;

std::optional<nlohmann::json> tokenBodyObject(http::Request& r) {
  auto raw = http::ReadBody(r, kTokenBodyLimit);
  if (!raw) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Reads key into out when present and not null; false on a wrong type.
bool tokenText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool tokenInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool tokenNames(const nlohmann::json& j, std::optional<std::vector<std::string>>& out) {
  auto it = j.find("usernames");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> names;
  for (const auto& n : *it) {
    if (!n.is_string()) return false;
    names.push_back(n.get<std::string>());
  }
  out = std::move(names);
  return true;
}

}  // namespace

std::optional<createTokenBody> readTokenCreate(http::Request& r, bool with_account) {
  auto j = tokenBodyObject(r);
  if (!j) return std::nullopt;
  createTokenBody b;
  std::optional<std::vector<std::string>> names;
  bool ok = tokenText(*j, "label", b.label) && tokenText(*j, "scopes", b.scopes) && tokenNames(*j, names) &&
            tokenInt(*j, "expires_in_days", b.expires_in_days);
  if (with_account) ok = ok && tokenInt(*j, "user_id", b.user_id) && tokenText(*j, "kind", b.kind);
  if (!ok) return std::nullopt;
  if (names) b.usernames = std::move(*names);
  return b;
}

std::optional<updateTokenBody> readTokenUpdate(http::Request& r) {
  auto j = tokenBodyObject(r);
  if (!j) return std::nullopt;
  updateTokenBody b;
  for (const auto& [key, v] : j->items()) {
    if (key != "label" && key != "kind" && key != "usernames" && key != "permissions") {
      b.unread = key;
      break;
    }
  }
  for (auto [key, out] : {std::pair{"label", &b.label}, std::pair{"kind", &b.kind}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (!tokenNames(*j, b.usernames)) return std::nullopt;
  if (auto it = j->find("permissions"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return std::nullopt;
      b.permissions[k] = v.get<std::string>();
    }
  }
  return b;
}

base::Result<tokenChanges> checkTokenUpdate(const updateTokenBody& body, bool with_kind) {
  tokenChanges c;
  if (body.label) c.label = std::string(base::TrimSpace(*body.label));
  if (body.usernames) c.usernames = TRY(normalizeUsernames(*body.usernames));
  if (with_kind && body.kind) c.kind = TRY(normalizeTokenKind(*body.kind, ""));
  c.levels = TRY(parseLevelChanges(body.permissions));
  return c;
}

std::optional<model::APIToken> newTokenRecord(http::ResponseWriter& w, const createTokenBody& body, int64_t user_id,
                                              std::string scopes, std::string& text) {
  auto names = normalizeUsernames(body.usernames);
  if (!names) {
    kit::WriteErrorText(w, 400, names.error().message());
    return std::nullopt;
  }
  auto fresh = kit::GenerateToken();
  if (!fresh) {
    kit::WriteErrorText(w, 500, fresh.error().message());
    return std::nullopt;
  }
  text = std::move(*fresh);
  model::APIToken t;
  t.UserID = user_id;
  t.Label = std::string(base::TrimSpace(body.label));
  t.TokenHash = auth::apitoken::HashToken(text);
  t.Scopes = std::move(scopes);
  t.Usernames = std::move(*names);
  if (body.expires_in_days > 0) t.ExpiresAt = base::Now() + std::chrono::hours(24) * body.expires_in_days;
  return t;
}

void answerMinted(http::ResponseWriter& w, const base::Context& ctx, db::Store& store, const model::APIToken& t,
                  const std::string& text) {
  auto made = store.CreateAPIToken(ctx, t);
  if (!made) {
    kit::WriteErrorText(w, 500, made.error().message());
    return;
  }
  kit::WriteJSON(w, 201, nlohmann::ordered_json{{"token", text}, {"row", tokenRow(std::move(*made))}});
}

std::optional<int64_t> tokenID(const http::Request& r) { return kit::PathInt(r, "id"); }

std::string aboveOwnerRole(std::string_view role, std::string_view scopes) {
  auto issued = auth::apitoken::ParseIssued(scopes);
  if (!issued) return "";
  for (const auto& verb : issued->Verbs) {
    if (verb == "admin" && role != "admin") return "a token with the admin scope can only belong to an administrator";
    if ((verb == "write" || verb == "delete") && role == "viewer") {
      return "a viewer's token can only read; it cannot have the " + verb + " scope";
    }
  }
  return "";
}

}  // namespace tavmo::handlers::tokens
