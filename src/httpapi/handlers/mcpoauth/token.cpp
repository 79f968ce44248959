// The token endpoint (codes with PKCE, refresh rotation) and revocation.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "signin/auth/auth.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/mcpoauth/mcpoauth.h"

namespace tavmo::handlers::mcpoauth {

namespace {

constexpr base::Duration kOAuthSpentLife = base::minutes(10);
constexpr base::Duration kOAuthGrantLife = base::hours(24 * 30);
constexpr int64_t kOAuthAccessSeconds = 3600;
constexpr int64_t kMaxTokenBody = 8192;
constexpr std::string_view kAccessPrefix = "tvo_";

// A spent code or an old refresh secret came back: the family is ended and
// the request refused, with the ending kept.
inline const base::Sentinel kErrOAuthReplay{"oauth: replayed code or refresh token"};

const char* const kInvalidGrant = "Authorization is invalid, expired, revoked, or does not match this client and resource";

int64_t unixNow() { return base::Now().time_since_epoch() / std::chrono::seconds(1); }

base::Error grantError(std::string_view text) { return base::Errorf("{}", text); }

// (user, password) of "Authorization: Basic ..."; none without one.
std::optional<std::pair<std::string, std::string>> basicCredentials(const http::Request& r) {
  std::string h = r.header.Get("Authorization");
  if (h.size() < 6 || !base::EqualFold(std::string_view(h).substr(0, 6), "basic ")) return std::nullopt;
  auto raw = base::Base64Decode(base::TrimSpace(std::string_view(h).substr(6)));
  if (!raw) return std::nullopt;
  auto cut = base::Cut(*raw, ":");
  if (!cut.found) return std::nullopt;
  return std::pair{std::string(cut.before), std::string(cut.after)};
}

template <class T>
base::Result<T> decodeRecord(const base::Result<nlohmann::ordered_json>& doc) {
  if (!doc) return base::Fail(doc.error());
  return json::As<T>(*doc);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const mcpOAuthSpentCode& c) {
  j = nlohmann::ordered_json{{"FamilyID", c.FamilyID}, {"ClientID", c.ClientID}};
}
void from_json(const nlohmann::ordered_json& j, mcpOAuthSpentCode& c) {
  j.at("FamilyID").get_to(c.FamilyID);
  j.at("ClientID").get_to(c.ClientID);
}

void to_json(nlohmann::ordered_json& j, const mcpOAuthGrant& g) {
  j = nlohmann::ordered_json{{"FamilyID", g.FamilyID}, {"ClientID", g.ClientID},   {"UserID", g.UserID},
                             {"TokenID", g.TokenID},   {"Scope", g.Scope},         {"Resource", g.Resource},
                             {"Label", g.Label},       {"Expires", g.Expires},     {"Issuer", g.Issuer},
                             {"TenantID", g.TenantID}, {"RefreshHash", g.RefreshHash}};
}
void from_json(const nlohmann::ordered_json& j, mcpOAuthGrant& g) {
  j.at("FamilyID").get_to(g.FamilyID);
  j.at("ClientID").get_to(g.ClientID);
  j.at("UserID").get_to(g.UserID);
  j.at("TokenID").get_to(g.TokenID);
  j.at("Scope").get_to(g.Scope);
  j.at("Resource").get_to(g.Resource);
  j.at("Label").get_to(g.Label);
  j.at("Expires").get_to(g.Expires);
  j.at("Issuer").get_to(g.Issuer);
  j.at("TenantID").get_to(g.TenantID);
  j.at("RefreshHash").get_to(g.RefreshHash);
}

void to_json(nlohmann::ordered_json& j, const mcpOAuthAccess& a) {
  j = nlohmann::ordered_json{{"ClientID", a.ClientID}, {"FamilyID", a.FamilyID}};
}
void from_json(const nlohmann::ordered_json& j, mcpOAuthAccess& a) {
  j.at("ClientID").get_to(a.ClientID);
  j.at("FamilyID").get_to(a.FamilyID);
}

bool oauthVerifierValid(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

std::optional<std::pair<std::string, std::string>> splitRefreshToken(std::string_view text) {
  if (text.size() != 128 || !oauthNonce(text.substr(0, 64)) || !oauthNonce(text.substr(64))) return std::nullopt;
  return std::pair{std::string(text.substr(0, 64)), std::string(text.substr(64))};
}

bool oauthParseForm(http::ResponseWriter& w, http::Request& r, base::Values& form) {
  auto body = http::ReadBody(r, kMaxTokenBody);
  std::optional<base::Values> parsed;
  if (body && r.header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    if (auto q = base::ParseQuery(*body)) parsed = std::move(*q);
  }
  if (!parsed) {
    oauthError(w, 400, "invalid_request", "Use an application/x-www-form-urlencoded request body");
    return false;
  }
  if (!r.url.raw_query.empty() || r.url.force_query || base::Contains(r.request_uri, "?")) {
    oauthError(w, 400, "invalid_request", "Token parameters belong in the POST body");
    return false;
  }
  for (const auto& [key, values] : parsed->map()) {
    if (values.size() != 1) {
      oauthError(w, 400, "invalid_request", "Duplicate token parameter");
      return false;
    }
  }
  form = std::move(*parsed);
  return true;
}

base::Result<MCPOAuth::clientFound> MCPOAuth::tokenClient(const http::Request& r, const oauthSite& s,
                                                          const base::Values& form) const {
  std::string id, secret, method;
  auto basic = basicCredentials(r);
  if (basic) {
    if (!form.Get("client_id").empty() || !form.Get("client_secret").empty())
      return base::Fail(base::Errorf("Multiple client credentials"));
    id = TRY(base::QueryUnescape(basic->first));
    secret = TRY(base::QueryUnescape(basic->second));
    method = "client_secret_basic";
  } else {
    if (r.header.Has("Authorization")) return base::Fail(base::Errorf("Unsupported client authentication"));
    id = form.Get("client_id");
    secret = form.Get("client_secret");
    method = "client_secret_post";
  }
  auto found = TRY(client(r.Context(), s, id));
  const mcpOAuthClientRecord& rec = found.first;
  if (rec.Client.Method == "none") {
    if (basic || !secret.empty()) return base::Fail(base::Errorf("Public client must not send a secret"));
  } else if (method != rec.Client.Method || secret.empty() ||
             !crypto::ConstantTimeEqual(crypto::Sha256Hex(secret), rec.SecretHash)) {
    return base::Fail(base::Errorf("Invalid client secret"));
  }
  return found;
}

base::Status MCPOAuth::revokeFamily(const base::Context& ctx, std::string_view family) const {
  auto taken = read(ctx, kOAuthGrant, crypto::Sha256Hex(family), true);
  if (!taken) {
    if (db::IsNotFound(taken.error())) return base::Ok();
    return base::Fail(taken.error());
  }
  auto g = json::As<mcpOAuthGrant>(*taken);
  if (!g) return base::Fail(g.error());
  auto gone = store_->DeleteAPIToken(ctx, g->TokenID);
  if (!gone && !db::IsNotFound(gone.error())) return gone;
  return base::Ok();
}

base::Result<mcpOAuthGrant> MCPOAuth::exchangeCode(const base::Context& ctx, const base::Values& form,
                                                   const oauthSite& s, const clientFound& c) const {
  const mcpOAuthClient& cl = c.first.Client;
  std::string code = form.Get("code"), verifier = form.Get("code_verifier");
  if (!oauthNonce(code) || !oauthVerifierValid(verifier)) return base::Fail(grantError("invalid grant"));
  std::string key = crypto::Sha256Hex(code);
  auto doc = read(ctx, kOAuthCode, key, false);
  if (!doc) {
    if (db::IsNotFound(doc.error())) {
      auto spent = decodeRecord<mcpOAuthSpentCode>(read(ctx, kOAuthSpentCode, key, true));
      if (spent && spent->ClientID == cl.ID) {
        TRY(revokeFamily(ctx, spent->FamilyID));
        return base::Fail(kErrOAuthReplay);
      }
    }
    return base::Fail(doc.error());
  }
  auto req = TRY(json::As<mcpOAuthRequest>(*doc));
  if (req.ClientID != cl.ID || form.Get("redirect_uri") != req.RedirectURI)
    return base::Fail(grantError("invalid grant"));
  std::string derived = base::Base64RawURLEncode(crypto::Sha256(verifier));
  if (!crypto::ConstantTimeEqual(derived, req.Challenge)) return base::Fail(grantError("invalid grant"));
  if (req.Issuer != s.Issuer || req.Resource != s.Resource) return base::Fail(grantError("code of another address"));
  if (std::string res = form.Get("resource"); !res.empty() && res != req.Resource)
    return base::Fail(grantError("invalid resource"));
  TRY(read(ctx, kOAuthCode, key, true));
  std::string family = TRY(randHex(32));
  TRY(save(ctx, kOAuthSpentCode, key, mcpOAuthSpentCode{family, cl.ID}, kOAuthSpentLife));
  TRY(confirmClient(ctx, cl, c.second));
  mcpOAuthGrant g;
  g.FamilyID = family;
  g.ClientID = req.ClientID;
  g.UserID = req.UserID;
  g.Scope = req.Scope;
  g.Resource = req.Resource;
  g.Label = req.ClientName.empty() ? "MCP OAuth" : "MCP OAuth: " + req.ClientName;
  g.Expires = unixNow() + kOAuthGrantLife / base::seconds(1);
  g.Issuer = req.Issuer;
  g.TenantID = req.TenantID;
  return g;
}

base::Result<mcpOAuthGrant> MCPOAuth::rotateRefresh(const base::Context& ctx, const base::Values& form,
                                                    const oauthSite& s, const mcpOAuthClient& c) const {
  auto split = splitRefreshToken(form.Get("refresh_token"));
  if (!split) return base::Fail(grantError("invalid refresh"));
  const auto& [family, secret] = *split;
  std::string key = crypto::Sha256Hex(family);
  auto g = TRY(decodeRecord<mcpOAuthGrant>(read(ctx, kOAuthGrant, key, false)));
  if (g.ClientID != c.ID || g.Issuer != s.Issuer || g.Resource != s.Resource)
    return base::Fail(grantError("refresh of another client or address"));
  if (!crypto::ConstantTimeEqual(crypto::Sha256Hex(secret), g.RefreshHash)) {
    TRY(revokeFamily(ctx, family));
    return base::Fail(kErrOAuthReplay);
  }
  if (unixNow() >= g.Expires) return base::Fail(grantError("grant ended"));
  if (std::string res = form.Get("resource"); !res.empty() && res != g.Resource)
    return base::Fail(grantError("invalid resource"));
  if (std::string scope = form.Get("scope"); !scope.empty() && scope != base::ReplaceAll(g.Scope, ",", " "))
    return base::Fail(grantError("Refresh cannot change granted scopes"));
  TRY(read(ctx, kOAuthGrant, key, true));
  auto tok = store_->GetAPITokenByID(ctx, g.TokenID);
  if (!tok || tok->UserID != g.UserID || tok->Source != auth::kSourceMCPOAuth)
    return base::Fail(grantError("revoked grant"));
  g.Scope = tok->Scopes;
  TRY(store_->DeleteAPIToken(ctx, tok->ID));
  return g;
}

base::Result<nlohmann::ordered_json> MCPOAuth::issue(const base::Context& ctx, mcpOAuthGrant g) const {
  auto person = store_->GetUser(ctx, g.UserID);
  if (!person || !auth::AccountBlock(ctx, store_.get(), &*person).empty())
    return base::Fail(grantError("account unavailable"));
  base::Context as = auth::WithUser(ctx, *person);
  if (!mayUseMCP(as, *person)) return base::Fail(grantError("MCP permission denied"));
  if (!admits(ctx, g.TenantID, &*person)) return base::Fail(grantError("account of another tenant"));
  g.Scope = TRY(scopes_.cappedScopes(as, *person, g.Scope));
  std::string access = std::string(kAccessPrefix) + TRY(randHex(32));
  int64_t now = unixNow();
  int64_t expires = std::min(now + kOAuthAccessSeconds, g.Expires);
  model::APIToken t;
  t.UserID = g.UserID;
  t.Label = g.Label;
  t.TokenHash = auth::HashMCPOAuthToken(g.Resource, access);
  t.Scopes = g.Scope;
  t.Kind = "app";
  t.Source = std::string(auth::kSourceMCPOAuth);
  t.ExpiresAt = base::Time(std::chrono::seconds(expires));
  auto made = TRY(store_->CreateAPIToken(ctx, t));
  g.TokenID = made.ID;
  std::string secret = TRY(randHex(32));
  g.RefreshHash = crypto::Sha256Hex(secret);
  TRY(save(ctx, kOAuthGrant, crypto::Sha256Hex(g.FamilyID), g, base::seconds(g.Expires - now)));
  TRY(save(ctx, kOAuthAccess, t.TokenHash, mcpOAuthAccess{g.ClientID, g.FamilyID}, base::seconds(expires - now)));
  nlohmann::ordered_json out;
  out["access_token"] = access;
  out["token_type"] = "Bearer";
  out["expires_in"] = std::min(kOAuthAccessSeconds, g.Expires - now);
  out["refresh_token"] = g.FamilyID + secret;
  out["scope"] = base::ReplaceAll(g.Scope, ",", " ");
  return out;
}

std::optional<MCPOAuth::tokenCall> MCPOAuth::tokenRequest(http::ResponseWriter& w, http::Request& r) const {
  auto [s, ok] = ready(w, r);
  if (!ok) return std::nullopt;
  base::Values form;
  if (!oauthParseForm(w, r, form)) return std::nullopt;
  auto c = tokenClient(r, s, form);
  if (!c) {
    w.Header().Set("WWW-Authenticate", "Basic realm=\"tavmo OAuth\"");
    oauthError(w, 401, "invalid_client", "Client authentication failed");
    return std::nullopt;
  }
  return tokenCall{std::move(s), std::move(form), std::move(*c)};
}

void MCPOAuth::Token(http::ResponseWriter& w, http::Request& r) {
  auto call = tokenRequest(w, r);
  if (!call) return;
  const oauthSite& s = call->site;
  const base::Values& form = call->form;
  const clientFound* c = &call->client;
  std::string grantType = form.Get("grant_type");
  if (grantType != "authorization_code" && grantType != "refresh_token") {
    oauthError(w, 400, "unsupported_grant_type", "Use authorization_code or refresh_token");
    return;
  }
  bool refused = false;
  nlohmann::ordered_json answer;
  auto done = store_->WithTx(r.Context(), [&](const base::Context& tx) -> base::Status {
    auto g = grantType == "authorization_code" ? exchangeCode(tx, form, s, *c) : rotateRefresh(tx, form, s, c->first.Client);
    if (!g) {
      // A replay keeps the family's ending: commit, issue nothing.
      if (base::Is(g.error(), kErrOAuthReplay)) {
        refused = true;
        return base::Ok();
      }
      return base::Fail(g.error());
    }
    answer = TRY(issue(tx, std::move(*g)));
    return base::Ok();
  });
  if (!done || refused) {
    oauthError(w, 400, "invalid_grant", kInvalidGrant);
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  kit::WriteJSON(w, 200, answer);
}

void MCPOAuth::Revoke(http::ResponseWriter& w, http::Request& r) {
  auto call = tokenRequest(w, r);
  if (!call) return;
  const oauthSite& s = call->site;
  const mcpOAuthClient& cl = call->client.first.Client;
  std::string token = call->form.Get("token");
  auto done = store_->WithTx(r.Context(), [&](const base::Context& tx) -> base::Status {
    if (auto split = splitRefreshToken(token)) {
      auto g = decodeRecord<mcpOAuthGrant>(read(tx, kOAuthGrant, crypto::Sha256Hex(split->first), false));
      if (!g) return db::IsNotFound(g.error()) ? base::Ok() : base::Fail(g.error());
      if (g->ClientID == cl.ID && g->Issuer == s.Issuer &&
          crypto::ConstantTimeEqual(crypto::Sha256Hex(split->second), g->RefreshHash))
        return revokeFamily(tx, split->first);
      return base::Ok();
    }
    if (!token.starts_with(kAccessPrefix)) return base::Ok();
    std::string bound = auth::HashMCPOAuthToken(s.Resource, token);
    // Only the client the token was issued to may revoke it.
    auto issued = decodeRecord<mcpOAuthAccess>(read(tx, kOAuthAccess, bound, false));
    if (!issued) return db::IsNotFound(issued.error()) ? base::Ok() : base::Fail(issued.error());
    if (issued->ClientID != cl.ID) return base::Ok();
    auto t = store_->GetAPITokenByHash(tx, bound);
    if (!t) return db::IsNotFound(t.error()) ? base::Ok() : base::Fail(t.error());
    if (t->Source != auth::kSourceMCPOAuth) return base::Ok();
    return store_->DeleteAPIToken(tx, t->ID);
  });
  if (!done) {
    oauthError(w, 503, "temporarily_unavailable", "Revocation is unavailable");
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
}

}  // namespace tavmo::handlers::mcpoauth
