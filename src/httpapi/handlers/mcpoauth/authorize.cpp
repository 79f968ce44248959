// The authorization endpoint: new and resumed requests, sign-in parking,
// the consent page and its answer.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/basepath/basepath.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/http/answers.h"
#include "lib/http/cookie.h"
#include "lib/json/json.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/mcpoauth/mcpoauth.h"

namespace tavmo::handlers::mcpoauth {

namespace {

constexpr std::string_view kOAuthCookie = "tavmo_mcp_oauth";
constexpr base::Duration kOAuthRequestLife = base::minutes(10);
constexpr base::Duration kOAuthCodeLife = base::seconds(60);
constexpr size_t kMaxAuthorizeQuery = 8192;
constexpr int64_t kMaxConsentBody = 8192;
constexpr size_t kMaxScopeBytes = 2048;
constexpr size_t kMaxStateBytes = 1024;

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string resumeAddress(const http::Request& r, std::string_view nonce) {
  return basepath::Path(r.Context(), "/api/oauth/authorize?request=" + std::string(nonce));
}

// The cookie's nonce when it is well formed, else "".
std::string cookieNonce(const http::Request& r) {
  auto c = r.CookieNamed(kOAuthCookie);
  return c && oauthNonce(c->value) ? c->value : "";
}

}  // namespace

bool oauthNonce(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), hexDigit);
}

base::Result<std::string> oauthScope(std::string_view requested) {
  std::string text(base::TrimSpace(requested).empty() ? "read mcp" : requested);
  std::vector<std::string> words;
  int roots = 0;
  for (auto& w : base::Fields(text)) {
    if (std::find(words.begin(), words.end(), w) != words.end()) continue;
    bool root = w.starts_with("root:") && base::Contains(w, "://");
    bool known = w == "read" || w == "write" || w == "delete" || w == "mcp" || root;
    if (base::Contains(w, ",") || base::Contains(w, "\"") || !known)
      return base::Fail(base::Errorf("Only read, write, delete, mcp and root scopes are supported"));
    if (root) ++roots;
    words.push_back(std::move(w));
  }
  if (roots > 1) return base::Fail(base::Errorf("Ask for one root scope at most"));
  if (std::find(words.begin(), words.end(), "mcp") == words.end()) words.push_back("mcp");
  return base::Join(words, ",");
}

base::Result<mcpOAuthRequest> MCPOAuth::parseRequest(const http::Request& r, const oauthSite& s) const {
  auto q = base::ParseQuery(r.url.raw_query);
  if (!q) return base::Fail(q.error());
  for (const auto& [key, values] : q->map())
    if (values.size() > 1) return base::Fail(base::Errorf("Duplicate authorization parameter"));
  auto found = client(r.Context(), s, q->Get("client_id"));
  if (!found) return base::Fail(base::Errorf("Unknown client"));
  const mcpOAuthClient& c = found->first.Client;
  std::string redirect = q->Get("redirect_uri");
  if (std::none_of(c.Redirects.begin(), c.Redirects.end(),
                   [&](const std::string& reg) { return redirectMatches(reg, redirect); }))
    return base::Fail(base::Errorf("Callback is not registered for this client"));
  if (q->Get("response_type") != "code" || q->Get("code_challenge_method") != "S256" ||
      !kit::OAuthChallengeValid(q->Get("code_challenge")))
    return base::Fail(base::Errorf("Authorization Code with S256 PKCE is required"));
  std::string resource = q->Get("resource");
  if (resource.empty()) resource = s.Resource;
  if (resource != s.Resource) return base::Fail(base::Errorf("Unknown resource"));
  std::string scope = TRY(oauthScope(q->Get("scope")));
  std::string state = q->Get("state");
  if (scope.size() > kMaxScopeBytes || state.size() > kMaxStateBytes)
    return base::Fail(base::Errorf("Authorization parameters too long"));
  mcpOAuthRequest req;
  req.ClientID = c.ID;
  req.ClientName = c.Name;
  req.RedirectURI = redirect;
  req.Challenge = q->Get("code_challenge");
  req.Resource = resource;
  req.Scope = scope;
  req.State = state;
  req.Issuer = s.Issuer;
  req.TenantID = s.TenantID;
  return req;
}

std::optional<model::User> MCPOAuth::browser(const http::Request& r) const {
  if (auth::TokenFrom(r.Context()) != nullptr || r.header.Has("Authorization") || r.header.Has("X-Tavmo-Token"))
    return std::nullopt;
  auto c = r.CookieNamed(authapi::kSessionCookie);
  const model::User* u = auth::UserFrom(r.Context());
  if (!c || c->value.empty() || u == nullptr) return std::nullopt;
  // Sessions are stored under the hash of their token.
  auto sess = store_->GetSessionByToken(r.Context(), auth::local::SessionKey(c->value));
  if (!sess || sess->UserID != u->ID || sess->ExpiresAt <= base::Now()) return std::nullopt;
  return *u;
}

bool MCPOAuth::mayUseMCP(const base::Context& ctx, const model::User& person) const {
  if (!kit::CallerCan(ctx, acl_.get(), "access.api") || !kit::CallerCan(ctx, acl_.get(), "ai.use")) return false;
  auto pending = auth::TwoFactorPending(ctx, store_, &person);
  return pending && !*pending;
}

bool MCPOAuth::mayConsent(http::ResponseWriter& w, const http::Request& r, const model::User& person,
                          const mcpOAuthRequest& req) const {
  if (!mayUseMCP(r.Context(), person)) {
    page(w, r, 403, "denied", "");
    return false;
  }
  if (!admits(r.Context(), req.TenantID, &person)) {
    tenantPage(w, r, person, req);
    return false;
  }
  return true;
}

void MCPOAuth::cookie(http::ResponseWriter& w, const http::Request& r, std::string_view nonce) const {
  http::Cookie c;
  c.name = std::string(kOAuthCookie);
  c.value = std::string(nonce);
  c.path = basepath::CookiePath(r.Context());
  c.max_age = nonce.empty() ? -1 : static_cast<int>(kOAuthRequestLife / base::seconds(1));
  c.http_only = true;
  c.secure = authapi::RequestIsHTTPS(r, publicURL_);
  c.same_site = http::SameSite::kLax;
  http::SetCookie(w.Header(), c);
}

void MCPOAuth::dropCookie(http::ResponseWriter& w, const http::Request& r) const { cookie(w, r, ""); }

void MCPOAuth::Authorize(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") {
    consent(w, r);
    return;
  }
  const base::Context& ctx = r.Context();
  if (r.url.raw_query.size() > kMaxAuthorizeQuery) {
    page(w, r, 400, "invalid", "Authorization request is too long");
    return;
  }
  mcpOAuthRequest req;
  std::string resumed = base::ParseQueryLenient(r.url.raw_query).Get("request");
  if (!resumed.empty()) {
    auto c = r.CookieNamed(kOAuthCookie);
    std::optional<mcpOAuthRequest> parked;
    if (c && oauthNonce(resumed) && crypto::ConstantTimeEqual(c->value, resumed)) {
      auto taken = read(ctx, kOAuthRequest, crypto::Sha256Hex(resumed), true);
      if (taken) {
        if (auto decoded = json::As<mcpOAuthRequest>(*taken)) parked = std::move(*decoded);
      }
    }
    if (!parked) {
      page(w, r, 400, "expired", "");
      return;
    }
    req = std::move(*parked);
  } else {
    auto [s, ok] = site(r);
    if (!ok) {
      page(w, r, 503, "unavailable", "");
      return;
    }
    if (!limiter_.allow(r)) {
      w.Header().Set("Retry-After", "60");
      page(w, r, 429, "busy", "");
      return;
    }
    auto parsed = parseRequest(r, s);
    if (!parsed) {
      page(w, r, 400, "invalid", parsed.error().message());
      return;
    }
    req = std::move(*parsed);
  }
  auto person = browser(r);
  auto nonce = randHex(32);
  if (!nonce) {
    page(w, r, 500, "invalid", "Could not start authorization");
    return;
  }
  if (person) {
    if (!mayConsent(w, r, *person, req)) return;
    auto capped = scopes_.cappedScopes(ctx, *person, req.Scope);
    if (!capped) {
      page(w, r, 403, "scope", capped.error().message());
      return;
    }
    req.Scope = *capped;
    req.UserID = person->ID;
    auto csrf = randHex(32);
    if (!csrf) {
      page(w, r, 500, "invalid", "Could not create consent");
      return;
    }
    req.CSRFHash = crypto::Sha256Hex(*csrf);
    if (!save(ctx, kOAuthConsent, crypto::Sha256Hex(*nonce), req, kOAuthRequestLife)) {
      page(w, r, 503, "busy", "");
      return;
    }
    cookie(w, r, *nonce);
    consentPage(w, r, *person, req, *nonce, *csrf);
    return;
  }
  req.UserID = 0;
  req.CSRFHash.clear();
  if (!save(ctx, kOAuthRequest, crypto::Sha256Hex(*nonce), req, kOAuthRequestLife)) {
    page(w, r, 503, "busy", "");
    return;
  }
  cookie(w, r, *nonce);
  http::Redirect(w, r,
                 basepath::Path(ctx, "/admin/login") + "?redirect=" + base::QueryEscape(resumeAddress(r, *nonce)), 303);
}

void MCPOAuth::consent(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto body = http::ReadBody(r, kMaxConsentBody);
  auto form = body ? base::ParseQuery(*body) : base::Result<base::Values>(base::Fail(body.error()));
  if (!form) {
    page(w, r, 400, "invalid", "Invalid consent form");
    return;
  }
  std::string nonce = form->Get("request");
  auto c = r.CookieNamed(kOAuthCookie);
  auto person = browser(r);
  if (!person || !c || !oauthNonce(nonce) || !crypto::ConstantTimeEqual(nonce, c->value)) {
    page(w, r, 403, "expired", "");
    return;
  }
  std::string key = crypto::Sha256Hex(nonce);
  auto doc = read(ctx, kOAuthConsent, key, false);
  auto rec = doc ? json::As<mcpOAuthRequest>(*doc) : base::Result<mcpOAuthRequest>(base::Fail(doc.error()));
  if (!rec || rec->UserID != person->ID ||
      !crypto::ConstantTimeEqual(crypto::Sha256Hex(form->Get("csrf")), rec->CSRFHash)) {
    page(w, r, 403, "expired", "");
    return;
  }
  if (!mayConsent(w, r, *person, *rec)) return;
  auto capped = scopes_.cappedScopes(ctx, *person, rec->Scope);
  if (!capped) {
    page(w, r, 403, "scope", capped.error().message());
    return;
  }
  rec->Scope = *capped;
  std::string decision = form->Get("decision");
  if (decision != "approve" && decision != "deny") {
    page(w, r, 400, "invalid", "Choose Allow access or Deny");
    return;
  }
  auto code = randHex(32);
  if (!code) {
    page(w, r, 500, "invalid", "Could not authorize client");
    return;
  }
  bool approve = decision == "approve";
  auto done = store_->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    TRY(read(tx, kOAuthConsent, key, true));
    if (approve) TRY(save(tx, kOAuthCode, crypto::Sha256Hex(*code), *rec, kOAuthCodeLife));
    return base::Ok();
  });
  if (!done) {
    page(w, r, 400, "expired", "");
    return;
  }
  dropCookie(w, r);
  auto back = base::ParseURL(rec->RedirectURI);
  if (!back) {
    page(w, r, 400, "expired", "");
    return;
  }
  base::Values q = back->Query();
  if (!rec->State.empty()) q.Set("state", rec->State);
  q.Set("iss", rec->Issuer);
  if (approve) q.Set("code", *code);
  else q.Set("error", "access_denied");
  back->raw_query = q.Encode();
  back->force_query = false;
  http::Redirect(w, r, back->String(), 303);
}

std::string MCPOAuth::resumeTarget(const http::Request& r) {
  std::string nonce = cookieNonce(r);
  return nonce.empty() ? "" : resumeAddress(r, nonce);
}

std::string MCPOAuth::pendingKey(const http::Request& r) {
  std::string nonce = cookieNonce(r);
  return nonce.empty() ? "" : crypto::Sha256Hex(nonce);
}

std::string MCPOAuth::adopt(http::ResponseWriter& w, const http::Request& r, std::string_view key) {
  if (key.empty()) return "";
  auto taken = read(r.Context(), kOAuthRequest, key, true);
  if (!taken) return "";
  auto nonce = randHex(32);
  if (!nonce || !save(r.Context(), kOAuthRequest, crypto::Sha256Hex(*nonce), *taken, kOAuthRequestLife)) return "";
  cookie(w, r, *nonce);
  return resumeAddress(r, *nonce);
}

}  // namespace tavmo::handlers::mcpoauth
