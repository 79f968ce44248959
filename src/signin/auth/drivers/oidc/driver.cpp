#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "edge/basepath/basepath.h"
#include "edge/clientip/clientip.h"
#include "edge/outbound/outbound.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "lib/http/answers.h"
#include "lib/http/client.h"
#include "lib/http/cookie.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/jose/jose.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/drivers/oidc/oidc_internal.h"

namespace tavmo::auth::oidc {

namespace {

const base::ValueKey<Start> kStartKey{"oidc.start"};
const base::ValueKey<Flow> kFlowKey{"oidc.flow"};

base::Logger oidcLog() { return base::DefaultLogger(); }

// Tokens may be issued this long before or expire this long after our
// clock says.
constexpr auto kSkew = std::chrono::seconds(60);
constexpr size_t kMaxDocument = 1 << 20;
constexpr auto kSessionLifetime = std::chrono::hours(12);

// The key that binds each flow's nonce and PKCE verifier to its state. It
// lives as long as the process, like the flows themselves.
const std::string& flowKey() {
  static const std::string key = [] {
    auto k = crypto::RandomBytes(32);
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

std::string derived(std::string_view label, std::string_view state) {
  std::string in(label);
  in.push_back('\0');
  in.append(state);
  return base::Base64RawURLEncode(crypto::HmacSha256(flowKey(), in));
}

base::Error refuse(std::string_view reason, base::Error err) { return auth::SSORefused(reason, err); }

// The reason the sign-in page is given for a failed exchange or check.
std::string_view errorReason(const base::Error& err) {
  return base::Is(err, auth::ErrProviderUnreachable) ? "provider_unreachable" : "idp_error";
}

std::string jsonText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An issuer on plain http is accepted only on this machine.
bool loopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  auto ip = outbound::ParseIP(host);
  if (!ip) return false;
  if (ip->v4) return ip->b[12] == 127;
  static const std::array<uint8_t, 16> v6loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->b == v6loop;
}

}  // namespace

// ---- context values and request helpers ------------------------------------------

base::Context WithStart(const base::Context& ctx, Start s) { return base::WithValue(ctx, kStartKey, std::move(s)); }
const Start* StartFrom(const base::Context& ctx) { return base::Value(ctx, kStartKey); }
base::Context WithFlow(const base::Context& ctx, Flow f) { return base::WithValue(ctx, kFlowKey, std::move(f)); }
const Flow* FlowFrom(const base::Context& ctx) { return base::Value(ctx, kFlowKey); }

std::string StateFromRequest(const http::Request& r) {
  auto c = r.CookieNamed(kStateCookie);
  return c ? c->value : std::string();
}

bool SecureRequest(const http::Request& r) {
  if (r.tls) return true;
  if (!base::EqualFold(base::TrimSpace(r.header.Get("X-Forwarded-Proto")), "https")) return false;
  return clientip::PeerTrusted(r);
}

std::string CutText(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out;
  std::string_view head = s.substr(0, n);
  // Keep whole UTF-8 sequences only.
  for (size_t i = 0; i < head.size();) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > head.size() || !base::ValidUTF8(head.substr(i, len))) {
      ++i;
      continue;
    }
    out.append(head.substr(i, len));
    i += len;
  }
  return out + "...";
}

// ---- the provider -------------------------------------------------------------------

// A provider that gave no answer (refused, timed out, cut off) or only a
// server failure: an outage of the sign-in, not a refusal.
base::Error providerDown(const base::Error& err) { return err.AlsoIs(auth::ErrProviderUnreachable); }

base::Result<std::string> fetchDocument(const base::Context& ctx, const http::Client& client, const std::string& url,
                                        size_t max) {
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("Accept", "application/json");
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return base::Fail(providerDown(resp.error()));
  auto body = resp->ReadBody(max);
  if (resp->status() >= 500) return base::Fail(providerDown(base::Errorf("{} answered {}", url, resp->status())));
  if (resp->status() != 200) return base::Fail(base::Errorf("{} answered {}", url, resp->status()));
  if (!body) return base::Fail(providerDown(body.error()));
  return std::move(*body);
}

std::shared_ptr<http::Client> providerClient(bool guarded, base::Duration overall) {
  http::ClientOptions o;
  if (guarded) {
    o = outbound::Policy{}.Transport(base::seconds(15));
    o.max_header_bytes = 65536;
  }
  o.redirects = http::RedirectMode::kNone;
  o.timeout = overall;
  o.connect_timeout = std::min<base::Duration>(overall, base::seconds(5));
  return std::make_shared<http::Client>(o);
}

base::Result<nlohmann::json> discover(const base::Context& ctx, const http::Client& client, std::string_view issuer) {
  std::string url = std::string(base::TrimRight(issuer, "/")) + "/.well-known/openid-configuration";
  auto body = TRY(fetchDocument(ctx, client, url, kMaxDocument));
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail(base::Errorf("{} is not a discovery document", url));
  if (jsonText(doc, "issuer") != issuer)
    return base::Fail(base::Errorf("the provider announces the issuer {:?}, not {:?}", jsonText(doc, "issuer"), issuer));
  for (const char* k : {"authorization_endpoint", "token_endpoint", "jwks_uri"})
    if (jsonText(doc, k).empty()) return base::Fail(base::Errorf("the discovery document has no {}", k));
  return doc;
}

Driver::Driver(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
Driver::~Driver() = default;

std::shared_ptr<Driver> New(std::shared_ptr<db::Store> store) { return std::make_shared<Driver>(std::move(store)); }

base::Result<std::shared_ptr<auth::Driver>> Build(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                                  const auth::Settings& settings) {
  if (!store) return base::Fail("oidc: nil store");
  auto d = New(std::move(store));
  TRY(d->Init(ctx, settings));
  return std::shared_ptr<auth::Driver>(d);
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    auth::Register("oidc", [] { return std::shared_ptr<auth::Driver>(std::make_shared<Driver>(nullptr)); });
  });
}

base::Result<model::User> Driver::Authenticate(const http::Request&) { return base::Fail(auth::ErrUnauthorized); }

std::shared_ptr<const Driver::config> Driver::snapshot() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

base::Status Driver::Init(const base::Context& ctx, const auth::Settings& settings) {
  if (!store_) return base::Fail("oidc: nil store");
  auto str = [&](const char* k) { return settings.is_object() && settings.contains(k) && settings[k].is_string() ? settings[k].get<std::string>() : std::string(); };
  auto c = std::make_shared<config>();
  c->issuer = str("issuer");
  c->clientID = str("client_id");
  c->clientSecret = str("client_secret");
  c->redirectURL = str("redirect_url");
  if (c->issuer.empty() || c->clientID.empty() || c->redirectURL.empty())
    return base::Fail(base::Error("oidc: issuer, client_id, redirect_url required").AlsoIs(ErrSettingsRefused));
  auto iu = base::ParseURL(c->issuer);
  if (!iu || iu->host.empty() || (iu->scheme != "https" && !(iu->scheme == "http" && loopbackHost(iu->Hostname()))))
    return base::Fail(base::Error("oidc: the issuer must be an https address (plain http only on this machine)")
                          .AlsoIs(ErrSettingsRefused));
  c->scopes = {"openid", "profile", "email"};
  if (settings.is_object() && settings.contains("scopes") && settings["scopes"].is_array())
    for (const auto& s : settings["scopes"])
      if (s.is_string()) c->scopes.push_back(s.get<std::string>());
  c->roleClaim = str("role_claim");
  c->adminGroup = str("admin_group");
  c->trustEmail = auth::CfgBool(settings, "trust_email");
  c->firstLogin = firstlogin::FirstLoginPolicyFrom(settings);
  c->guarded = auth::CfgBool(settings, "guarded");
  int64_t owner = 0;
  if (settings.is_object() && settings.contains("tenant_provider_id") && settings["tenant_provider_id"].is_number_integer())
    owner = settings["tenant_provider_id"].get<int64_t>();
  // Every call to the provider (discovery, the token exchange, the key
  // set) ends within "timeout" seconds (1 to 120, default 10), and opening
  // its connection within 5 of them.
  int64_t limit = 10;
  if (settings.is_object() && settings.contains("timeout")) {
    const auto& v = settings["timeout"];
    int64_t n = 0;
    if (v.is_number_integer()) n = v.get<int64_t>();
    else if (v.is_string()) {
      std::string t(base::TrimSpace(v.get<std::string>()));
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec != std::errc() || end != t.data() + t.size()) n = 0;
    }
    if (n >= 1 && n <= 120) limit = n;
  }
  c->client = providerClient(c->guarded, base::seconds(limit));

  auto doc = discover(ctx, *c->client, c->issuer);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "oidc: discover provider"));
  c->authEndpoint = jsonText(*doc, "authorization_endpoint");
  c->tokenEndpoint = jsonText(*doc, "token_endpoint");
  c->jwksURI = jsonText(*doc, "jwks_uri");
  c->endSession = jsonText(*doc, "end_session_endpoint");
  if (auto it = doc->find("token_endpoint_auth_methods_supported"); it != doc->end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) c->authMethods.push_back(m.get<std::string>());
  // Public-key algorithms the provider announces (all of ours when it
  // announces none); HS256 only keyed with our client secret.
  std::vector<std::string> announced;
  if (auto it = doc->find("id_token_signing_alg_values_supported"); it != doc->end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) announced.push_back(a.get<std::string>());
  for (const auto& a : jose::AsymmetricAlgorithms())
    if (announced.empty() || std::find(announced.begin(), announced.end(), a) != announced.end())
      c->algs.push_back(a);
  c->hmac = !c->clientSecret.empty() && std::find(announced.begin(), announced.end(), "HS256") != announced.end();
  std::weak_ptr<http::Client> client = c->client;
  std::string jwks = c->jwksURI;
  c->keys = std::make_shared<jose::RemoteKeySet>([client, jwks](const base::Context& fctx) -> base::Result<std::string> {
    auto cl = client.lock();
    if (!cl) return base::Fail("oidc: the driver was reconfigured");
    return fetchDocument(fctx, *cl, jwks, kMaxDocument);
  });

  std::unique_lock lock(mu_);
  cfg_ = std::move(c);
  if (owner != 0) {
    tenant_ = {owner, false};
    pinned_ = true;
  } else if (!tenant_.IsSet()) {
    tenant_ = {0, true};
  }
  return base::Ok();
}

void Driver::SetProviderID(int64_t id) {
  std::unique_lock lock(mu_);
  tenant_ = {id, false};
  pinned_ = id != 0;
}

std::pair<Tenant, bool> Driver::BoundTenant() const {
  std::shared_lock lock(mu_);
  return {tenant_, pinned_};
}

// ---- the flow ------------------------------------------------------------------------

base::Status Driver::StartFlow(http::ResponseWriter& w, const http::Request& r) {
  std::shared_lock lock(mu_);
  if (!cfg_) return base::Fail("oidc: not initialized");
  std::string state = TRY(crypto::RandomToken(24));
  const Start* start = StartFrom(r.Context());
  if (start != nullptr && start->OnState) start->OnState(state);

  http::Cookie cookie;
  cookie.name = std::string(kStateCookie);
  cookie.value = state;
  cookie.path = basepath::CookiePath(r.Context());
  cookie.http_only = true;
  cookie.secure = SecureRequest(r);
  cookie.same_site = http::SameSite::kLax;
  cookie.max_age = 600;
  http::SetCookie(w.Header(), cookie);

  const Flow* flow = FlowFrom(r.Context());
  std::string redirect = flow != nullptr && !flow->RedirectURL.empty() ? flow->RedirectURL : cfg_->redirectURL;
  std::string verifier = derived("pkce", state);
  base::Values q;
  q.Set("response_type", "code");
  q.Set("client_id", cfg_->clientID);
  q.Set("redirect_uri", redirect);
  q.Set("scope", base::Join(cfg_->scopes, " "));
  q.Set("state", state);
  q.Set("nonce", derived("nonce", state));
  q.Set("code_challenge", base::Base64RawURLEncode(crypto::Sha256(verifier)));
  q.Set("code_challenge_method", "S256");
  if (start != nullptr && start->Silent) q.Set("prompt", "none");
  std::string target = cfg_->authEndpoint;
  target += target.find('?') == std::string::npos ? "?" : (target.ends_with("?") || target.ends_with("&") ? "" : "&");
  target += q.Encode();
  http::Redirect(w, r, target, 302);
  return base::Ok();
}

enum class clientAuth { kNone, kBasic, kPost };

// The token endpoint's answer to the code, the client authenticated as
// given.
base::Result<nlohmann::json> tokenRequest(const base::Context& ctx, const Driver::config& c, std::string_view code,
                                          std::string_view redirect, std::string_view verifier, clientAuth how,
                                          bool& refused_client) {
  base::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  form.Set("redirect_uri", redirect);
  form.Set("code_verifier", verifier);
  http::Headers h;
  if (how != clientAuth::kBasic) form.Set("client_id", c.clientID);
  if (how == clientAuth::kPost) form.Set("client_secret", c.clientSecret);
  if (how == clientAuth::kBasic)
    h.Set("Authorization", "Basic " + base::Base64Encode(base::QueryEscape(c.clientID) + ":" +
                                                         base::QueryEscape(c.clientSecret)));
  auto req = http::ClientRequest::WithBody("POST", c.tokenEndpoint, form.Encode());
  req.headers = std::move(h);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  auto resp = c.client->Do(ctx, std::move(req));
  if (!resp) return base::Fail(providerDown(resp.error()));
  auto body = resp->ReadBody(kMaxDocument);
  if (!body) return base::Fail(providerDown(body.error()));
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (resp->status() != 200) {
    std::string err = !j.is_discarded() && j.is_object() ? jsonText(j, "error") : "";
    refused_client = resp->status() == 401 || err == "invalid_client";
    base::Error e = base::Errorf("the token endpoint answered {}{}", resp->status(), err.empty() ? "" : ": " + CutText(err, 64));
    return base::Fail(resp->status() >= 500 ? providerDown(e) : e);
  }
  if (j.is_discarded() || !j.is_object()) return base::Fail("the token endpoint's answer is not a JSON object");
  return j;
}

// The code exchanged for tokens. A confidential client authenticates with
// HTTP basic unless the provider announces only client_secret_post; when
// basic is refused and the provider takes the secret in the form, the
// form is tried once (providers differ in how they decode basic
// credentials).
base::Result<nlohmann::json> exchangeCode(const base::Context& ctx, const Driver::config& c, std::string_view code,
                                          std::string_view redirect, std::string_view verifier) {
  auto has = [&](std::string_view m) { return std::find(c.authMethods.begin(), c.authMethods.end(), m) != c.authMethods.end(); };
  bool refused = false;
  if (c.clientSecret.empty()) return tokenRequest(ctx, c, code, redirect, verifier, clientAuth::kNone, refused);
  if (!c.authMethods.empty() && !has("client_secret_basic") && has("client_secret_post"))
    return tokenRequest(ctx, c, code, redirect, verifier, clientAuth::kPost, refused);
  auto basic = tokenRequest(ctx, c, code, redirect, verifier, clientAuth::kBasic, refused);
  if (basic || !refused || (!c.authMethods.empty() && !has("client_secret_post"))) return basic;
  return tokenRequest(ctx, c, code, redirect, verifier, clientAuth::kPost, refused);
}

// The ID token's claims once its signature, issuer, audience, times and
// nonce check out.
base::Result<nlohmann::json> verifyIDToken(const base::Context& ctx, const Driver::config& c, std::string_view raw,
                                           std::string_view nonce) {
  auto tok = TRY(jose::Parse(raw));
  if (tok.Alg() == "HS256") {
    if (!c.hmac) return base::Fail(jose::kErrAlgorithm);
    TRY(jose::VerifyHMAC(tok, c.clientSecret));
  } else {
    TRY(c.keys->Verify(ctx, tok, c.algs));
  }
  auto claims = tok.Claims();
  if (!claims) return base::Fail("oidc: claims not set");
  const nlohmann::json& cl = *claims;
  if (jsonText(cl, "iss") != c.issuer) return base::Fail(base::Errorf("the token's issuer is {:?}", jsonText(cl, "iss")));
  if (jsonText(cl, "sub").empty()) return base::Fail("the token names no subject");
  std::vector<std::string> aud;
  if (auto it = cl.find("aud"); it != cl.end()) {
    if (it->is_string()) aud.push_back(it->get<std::string>());
    else if (it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) aud.push_back(a.get<std::string>());
  }
  if (std::find(aud.begin(), aud.end(), c.clientID) == aud.end()) return base::Fail("the token is not meant for this client");
  std::string azp = jsonText(cl, "azp");
  if ((aud.size() > 1 && azp.empty()) || (!azp.empty() && azp != c.clientID))
    return base::Fail("the token was issued to another party (azp)");
  int64_t now = base::UnixSeconds(base::Now());
  int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(kSkew).count();
  auto num = [&](const char* k) -> std::optional<int64_t> {
    auto it = cl.find(k);
    if (it == cl.end() || !it->is_number()) return std::nullopt;
    return static_cast<int64_t>(it->get<double>());
  };
  auto exp = num("exp");
  auto iat = num("iat");
  if (!exp || *exp + skew < now) return base::Fail("the token has expired");
  if (!iat || *iat - skew > now) return base::Fail("the token is issued in the future");
  if (auto nbf = num("nbf"); nbf && *nbf - skew > now) return base::Fail("the token is not valid yet");
  if (!crypto::ConstantTimeEqual(jsonText(cl, "nonce"), nonce)) return base::Fail("the token's nonce is not this sign-in's");
  return *claims;
}

namespace {

// The groups the role claim names in the ID token's claims and the access
// token's, and whether one of them is the administrators' group.
struct oidcRoles {
  bool admin = false;
  std::vector<std::string> groups;
};

oidcRoles rolesFromClaims(const Driver::config& c, const nlohmann::json& claims, const nlohmann::json& token) {
  oidcRoles out;
  if (c.roleClaim.empty()) return out;
  std::vector<nlohmann::json> sources{claims};
  if (auto at = token.find("access_token"); at != token.end() && at->is_string())
    if (auto ac = parseJWTClaims(at->get<std::string>())) sources.push_back(std::move(*ac));
  for (const auto& src : sources) {
    for (auto& v : claimValues(src, c.roleClaim)) {
      if (!c.adminGroup.empty() && !out.admin && v == c.adminGroup) out.admin = true;
      out.groups.push_back(std::move(v));
    }
  }
  return out;
}

// A new session of u; with the provider's end-session endpoint, the ID
// token is kept with it for the sign-out.
base::Result<std::string> openSession(const base::Context& ctx, db::Store& store, const Driver::config& c,
                                      const model::User& u, const std::string& rawID) {
  std::string session = TRY(crypto::RandomToken(32));
  std::string key = local::SessionKey(session);
  TRY(store.CreateSession(ctx, u.ID, key, base::Now() + kSessionLifetime, "", ""));
  if (!c.endSession.empty()) {
    if (auto st = store.SetSessionIDToken(ctx, key, rawID); !st)
      oidcLog().Warn("oidc: could not keep the id_token for sign-out; this session will sign out of tavmo only",
                     {{"user_id", u.ID}, {"err", st.error()}});
  }
  return session;
}

}  // namespace

base::Result<LoginResult> Driver::HandleCallback(http::ResponseWriter&, const http::Request& r) {
  const base::Context& ctx = r.Context();
  std::shared_ptr<const config> c;
  Tenant tenant;
  bool pinned = false;
  {
    std::shared_lock lock(mu_);
    c = cfg_;
    tenant = tenant_;
    pinned = pinned_;
  }
  if (!c) return base::Fail("oidc: not initialized");
  const Flow* flow = FlowFrom(ctx);
  std::string redirect = flow != nullptr && !flow->RedirectURL.empty() ? flow->RedirectURL : c->redirectURL;
  if (flow != nullptr && flow->Tenant.IsSet()) {
    if (pinned && flow->Tenant.ProviderID != tenant.ProviderID)
      return base::Fail(base::Errorf("oidc: this provider belongs to tenant {}, the sign-in was started for tenant {}",
                                     tenant.ProviderID, flow->Tenant.ProviderID));
    tenant = flow->Tenant;
  }
  if (!tenant.IsSet()) return base::Fail("oidc: this provider is bound to no tenant; it signs nobody in");

  std::string state = StateFromRequest(r);
  auto query = r.Query();
  if (state.empty() || query.Get("state") != state)
    return base::Fail(refuse("expired", base::Error("oidc: state mismatch")));
  if (!firstAnswer(state)) return base::Fail(refuse("expired", base::Error("oidc: this sign-in was answered already")));
  if (std::string e = query.Get("error"); !e.empty()) {
    std::string desc = query.Get("error_description");
    if (e.size() > 64) e = CutText(e, 64);
    if (desc.size() > 200) desc = CutText(desc, 200);
    return base::Fail(refuse("idp_denied", base::Errorf("oidc: the identity provider answered {}: {}", base::Quote(e), desc)));
  }
  auto token = exchangeCode(ctx, *c, query.Get("code"), redirect, derived("pkce", state));
  if (!token) return base::Fail(refuse(errorReason(token.error()), base::Wrap(token.error(), "oidc: code exchange")));
  auto idIt = token->find("id_token");
  if (idIt == token->end() || !idIt->is_string()) return base::Fail(refuse("idp_error", base::Error("oidc: missing id_token")));
  std::string rawID = idIt->get<std::string>();
  auto claims = verifyIDToken(ctx, *c, rawID, derived("nonce", state));
  if (!claims) return base::Fail(refuse(errorReason(claims.error()), base::Wrap(claims.error(), "oidc: verify id_token")));

  auto emailIt = claims->find("email");
  if (emailIt == claims->end() || !emailIt->is_string() || emailIt->get<std::string>().empty())
    return base::Fail(refuse("no_email", base::Error("oidc: id_token missing email claim")));
  std::string email = base::ToLower(emailIt->get<std::string>());
  std::string subject = jsonText(*claims, "sub");

  auto [admin, groups] = rolesFromClaims(*c, *claims, *token);

  int64_t tenantID = tenant.ProviderID;
  if (tenant.Main && tenantID == 0) {
    auto sup = store_->GetSupertenant(ctx);
    if (!sup) return base::Fail(base::Wrap(sup.error(), "oidc: the platform's own tenant could not be read"));
    tenantID = *sup ? (*sup)->ID : 0;
  }
  bool verified = c->trustEmail || emailVerified(claims->contains("email_verified") ? &(*claims)["email_verified"] : nullptr);

  firstlogin::FirstLoginRequest req;
  req.Driver = "oidc";
  req.Identifier = email;
  req.Email = email;
  req.Role = admin ? "admin" : "user";
  req.Groups = groups;
  req.Policy = c->firstLogin;
  req.ProviderID = tenantID;
  req.Subject = subject;
  db::UserTenant scope{tenantID, tenant.Main};
  auto found = TRY(account(ctx, *c, scope, c->issuer, subject, email, verified, req));
  model::User& u = found.User;

  if (u.ProviderID && *u.ProviderID != 0) {
    if (tenantID == 0 || *u.ProviderID != tenantID)
      return base::Fail(base::Errorf("oidc: account {} is not in tenant {}, the one this sign-in is for", u.ID, tenantID));
  } else if (!tenant.Main) {
    return base::Fail(base::Errorf("oidc: account {} is not in tenant {}, the one this sign-in is for", u.ID, tenantID));
  }
  firstlogin::ClaimSource(ctx, *store_, &u, "sso");
  if (found.Created && !verified) return base::Fail(holdForApproval(ctx, u, groups));
  if (!c->roleClaim.empty() && !c->adminGroup.empty() && !found.Created) syncMappedRole(ctx, u, admin);
  if (auto now = firstlogin::RecordSignInGroups(ctx, *store_, "oidc", &u, groups, found.Created)) u = std::move(*now);
  (void)store_->TouchLastLogin(ctx, u.ID);

  std::string session = TRY(openSession(ctx, *store_, *c, u, rawID));
  return LoginResult{std::move(u), std::move(session)};
}

bool Driver::firstAnswer(std::string_view state) {
  base::Time now = base::Now();
  std::lock_guard lock(usedMu_);
  if (used_.size() >= 20000) std::erase_if(used_, [&](const auto& kv) { return kv.second < now; });
  if (used_.contains(state)) return false;
  // States older than the state cookie are refused by the browser anyway.
  if (used_.size() < 20000) used_.emplace(std::string(state), now + std::chrono::minutes(10));
  return true;
}

std::string Driver::EndSessionURL(const http::Request&, std::string_view id_token, std::string_view return_to) {
  auto c = snapshot();
  if (!c || c->endSession.empty() || id_token.empty()) return "";
  auto claims = parseJWTClaims(id_token);
  if (!claims || jsonText(*claims, "iss") != c->issuer) return "";
  auto u = base::ParseURL(c->endSession);
  if (!u) return "";
  auto q = u->Query();
  q.Set("id_token_hint", id_token);
  q.Set("client_id", c->clientID);
  if (!return_to.empty()) q.Set("post_logout_redirect_uri", return_to);
  u->raw_query = q.Encode();
  return u->String();
}

// ---- claims ----------------------------------------------------------------------------

bool emailVerified(const nlohmann::json* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return base::EqualFold(base::TrimSpace(v->get_ref<const std::string&>()), "true");
  return false;
}

std::vector<std::string> claimValues(const nlohmann::json& obj, std::string_view path) {
  const nlohmann::json* cur = &obj;
  for (const auto& part : base::Split(path, ".")) {
    if (!cur->is_object()) return {};
    auto it = cur->find(part);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  std::vector<std::string> out;
  if (cur->is_string()) out.push_back(cur->get<std::string>());
  else if (cur->is_array())
    for (const auto& v : *cur)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<nlohmann::json> parseJWTClaims(std::string_view token) {
  auto parts = base::Split(token, ".");
  if (parts.size() != 3) return std::nullopt;
  auto mid = base::Base64RawURLDecode(parts[1]);
  if (!mid) return std::nullopt;
  auto j = nlohmann::json::parse(*mid, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace tavmo::auth::oidc
