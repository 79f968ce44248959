// POST /api/auth/login, POST /api/auth/logout, GET /api/auth/whoami and
// the session cookie.
#include <algorithm>

#include "signin/auth/drivers/local/local.h"
#include "signin/auth/realm.h"
#include "signin/auth/user.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/basepath/basepath.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/kit/surface_prefs.h"
#include "catalogue/identity/identity.h"
#include "lib/http/cookie.h"
#include "catalogue/model/json.h"
#include "edge/outage/outage.h"
#include "edge/srvtext/srvtext.h"
#include "kit/tenant/tenant.h"

namespace tavmo::handlers::authapi {

namespace {

base::Logger loginLog() { return base::DefaultLogger(); }

}  // namespace

// ---- cookie ---------------------------------------------------------------------

std::string Auth::cookieDomain(const http::Request& r) const {
  std::string host = requestHost(r);
  if (!MultiTenant || host.empty() || !Store) return CookieDomain;
  auto found = Store->GetProviderByHost(r.Context(), host);
  if (!found || !*found) return CookieDomain;
  const model::Provider& t = **found;
  std::string domain = t.CookieDomain;
  std::string thost = base::ToLower(bareHost(t.Host));
  if (domain.empty()) {
    domain = CookieDomain;
    auto first = thost.find('.');
    if (first != std::string::npos && first > 0 && thost.find('.', first + 1) != std::string::npos) {
      domain = thost.substr(first);
    }
  }
  if (domain.empty()) return "";
  if (thost == host || hostUnder(host, domain)) return domain;
  return "";
}

void Auth::setSessionCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token) const {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = std::string(token);
  c.path = basepath::CookiePath(r.Context());
  c.domain = cookieDomain(r);
  c.http_only = true;
  c.secure = RequestIsHTTPS(r, PublicURL);
  c.same_site = http::SameSite::kLax;
  c.expires = base::Now() + auth::local::kSessionLifetime;
  http::SetCookie(w.Header(), c);
}

void Auth::clearSessionCookie(http::ResponseWriter& w, const http::Request& r) const {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.path = basepath::CookiePath(r.Context());
  c.domain = cookieDomain(r);
  c.http_only = true;
  c.secure = RequestIsHTTPS(r, PublicURL);
  c.max_age = -1;
  http::SetCookie(w.Header(), c);
}

// ---- refusals -------------------------------------------------------------------

void Auth::writeLocked(http::ResponseWriter& w, const http::Request& r, std::string_view scope, base::Duration wait,
                       std::string_view message) const {
  int64_t secs = waitSeconds(wait);
  std::string lang = kit::RequestLang(r);
  w.Header().Set("Retry-After", std::to_string(secs));
  writeJSON(w, 429,
            {{"error", "too many attempts"},
             {"message", message},
             {"countdown", srvtext::Text(lang, scope == "ip" ? "server.login.locked_ip" : "server.login.locked",
                                         {{"wait", "{wait}"}})},
             {"locked", true},
             {"scope", scope},
             {"retry_after", secs}});
}

void Auth::loginFailed(http::ResponseWriter& w, const http::Request& r, std::string_view identifier,
                       std::string_view realm, std::string_view ip, std::string_view reason, std::string_view error,
                       bool totp) const {
  nlohmann::ordered_json body{{"error", error}};
  if (totp) body["totp_required"] = true;
  if (!Guard) {
    writeJSON(w, 401, body);
    return;
  }
  auto out = Guard->Failed(r.Context(), identifier, realm, ip, "web", reason);
  std::string msg = OutcomeMessage(kit::RequestLang(r), out);
  if (out.Locked) {
    writeLocked(w, r, out.Scope, out.RetryAfter, msg);
    return;
  }
  body["message"] = msg;
  if (!out.Unlimited) {
    body["remaining"] = out.Remaining;
    body["limit"] = out.Limit;
    body["scope"] = out.Scope;
  }
  writeJSON(w, 401, body);
}

// ---- sign-in ---------------------------------------------------------------------

void Auth::adoptSignInLanguage(const http::Request& r, model::User& u) const {
  if (!Store || !base::TrimSpace(u.Locale).empty()) return;
  std::string lang = srvtext::FromAcceptLanguage(r.header.Get("Accept-Language"));
  if (lang.empty()) return;
  if (auto st = Store->UpdateUserLocale(r.Context(), u.ID, lang, u.Timezone); !st) {
    loginLog().Warn("sign-in: the account's language could not be recorded", {{"user_id", u.ID}, {"err", st.error()}});
    return;
  }
  kit::SyncSurfaceLocales(r.Context(), Store.get(), u.ID, lang);
  u.Locale = lang;
}

bool Auth::handOff(http::ResponseWriter& w, const http::Request& r, const auth::LoginRealm* realm,
                   const model::User& u, std::string_view token) const {
  if (!Handoffs || !Tenants || realm == nullptr || !realm->Named || !realm->Tenant || realm->Tenant->IsSupertenant)
    return false;
  const model::Provider& t = *realm->Tenant;
  std::string thost = base::ToLower(base::TrimSpace(t.Host));
  std::string host = requestHost(r);
  if (thost.empty() || thost == host) return false;
  if (Store) {
    if (auto here = Store->GetProviderByHost(r.Context(), host); here && *here && (*here)->ID == t.ID) return false;
  }
  std::string origin = Tenants->ForProvider(t);
  if (origin.empty() || origin == Tenants->Fallback()) return false;
  auth::HandoffTicket ticket;
  ticket.Purpose = std::string(auth::kHandoffLogin);
  ticket.ActorID = ticket.SubjectID = u.ID;
  ticket.Host = thost;
  ticket.ProviderID = t.ID;
  if (MCPOAuth) ticket.OAuthRequest = MCPOAuth->pendingKey(r);
  auto code = Handoffs->Issue(std::chrono::seconds(60), ticket);
  if (!code) {
    loginLog().Warn("login: could not hand the sign-in to the tenant's address; it stays here",
                    {{"err", code.error()}});
    return false;
  }
  auth::AuditHandoff(r.Context(), Store.get(), "auth.handoff_issued", &ticket, host, "");
  dropSession(Store.get(), r.Context(), token);
  writeJSON(w, 200, {{"handoff", {{"origin", origin}, {"code", *code}}}});
  return true;
}

void Auth::Login(http::ResponseWriter& w, http::Request& r) const {
  auto* avail = dynamic_cast<const authsetup::Availability*>(LocalAuth.get());
  if (!LocalAuth || (avail != nullptr && !avail->Available())) {
    writeError(w, 400, "local login disabled");
    return;
  }
  nlohmann::json doc;
  if (!readFormOrRefuse(w, r, doc)) return;
  std::string email, password, totp, typedRealm;
  CaptchaFields cf;
  if (!doc.is_object() || !stringFields(doc, {{"email", &email},
                                              {"password", &password},
                                              {"totp", &totp},
                                              {"realm", &typedRealm},
                                              {"captcha_token", &cf.Token},
                                              {"cf-turnstile-response", &cf.Turnstile},
                                              {"g-recaptcha-response", &cf.Recaptcha},
                                              {"turnstile_token", &cf.TurnstileToken},
                                              {"captcha_local", &cf.Local}})) {
    writeError(w, 400, "bad json");
    return;
  }
  std::string action =
      !DemoUser.empty() && base::EqualFold(base::TrimSpace(email), DemoUser) ? "demo_login" : "login";
  if (Captcha && !Captcha->Gate(w, r, action, cf)) return;

  base::Context ctx = auth::WithRequestLoginHost(r.Context(), r);
  std::shared_ptr<auth::LoginRealm> realm;
  std::optional<base::Error> realmErr;
  if (MultiTenant && Store) {
    auth::StoreRealms<db::Store> realms(*Store);
    std::string typed = tenant::NormalizeRealm(typedRealm);
    auto res = auth::ResolveLoginRealm(ctx, realms, typed, !typed.empty(), requestHost(r), EmailToken);
    realm = res.Realm;
    realmErr = res.Err;
  }
  if (realm) ctx = auth::WithLoginRealm(ctx, realm);
  std::string counter = realm ? realm->CounterRealm() : std::string();
  std::string ip = clientip::Of(r);

  // Every name of one account counts against the same lock.
  const std::string subject = Guard ? Guard->Account(ctx, email) : email;
  if (Guard) {
    auto v = Guard->Check(ctx, subject, counter, ip, "web");
    if (v.Blocked) {
      writeLocked(w, r, v.Scope, v.RetryAfter, lockedText(kit::RequestLang(r), v.Scope, v.RetryAfter));
      return;
    }
  }
  if (realmErr) {
    if (base::Is(*realmErr, auth::ErrRealmUnknown) || base::Is(*realmErr, auth::ErrRealmConflict)) {
      loginLog().Debug("login refused",
                       {{"reason", realmErr->message()}, {"realm", counter}, {"identifier", email}});
      loginFailed(w, r, subject, counter, ip, "invalid_credentials", "invalid credentials", false);
    } else if (auto down = auth::OutageOf(*realmErr)) {
      if (Guard) Guard->Release(subject, counter, ip, "web");
      outage::Write(w, r, *down, kit::RequestLang(r));
    } else {
      loginLog().Error("login: could not tell which tenant the sign-in is for", {{"err", *realmErr}});
      if (Guard) Guard->Release(subject, counter, ip, "web");
      writeError(w, 500, "sign-in could not be checked");
    }
    return;
  }

  const loginAttempt attempt{email, subject, counter, ip};
  auto res = LocalAuth->Login(ctx, email, password);
  if (!res) {
    passwordRefused(w, r, attempt, res.error());
    return;
  }
  model::User u = res->User;
  const std::string token = res->Token;
  if (!accountAdmitted(w, r, ctx, attempt, realm.get(), u, token)) return;
  if (u.TOTPEnabled && !secondFactorPassed(w, r, ctx, attempt, u, token, totp)) return;
  if (Guard) Guard->Succeeded(ctx, subject, counter, ip, "web");
  if (handOff(w, r, realm.get(), u, token)) return;
  adoptSignInLanguage(r, u);
  setSessionCookie(w, r, token);
  writeJSON(w, 200, {{"user", userJSON(u)}, {"token", token}});
}

void Auth::passwordRefused(http::ResponseWriter& w, const http::Request& r, const loginAttempt& a,
                           const base::Error& err) const {
  if (auto down = auth::OutageOf(err)) {
    // Nothing was judged: the attempt is given back, never counted.
    if (Guard) Guard->Release(a.subject, a.counter, a.ip, "web");
    loginLog().Debug("login could not be checked",
                     {{"unreachable", std::string(outage::Name(*down))}, {"identifier", a.email}});
    outage::Write(w, r, *down, kit::RequestLang(r));
    return;
  }
  if (base::Is(err, auth::ErrProviderBusy)) {
    if (Guard) Guard->Release(a.subject, a.counter, a.ip, "web");
    w.Header().Set("Retry-After", "3");
    writeJSON(w, 503, {{"error", "busy"}, {"message", srvtext::Text(kit::RequestLang(r), "server.login.busy")}});
    return;
  }
  if (std::string reason = auth::SSOReason(err); !reason.empty() && base::Is(err, auth::ErrUnauthorized)) {
    if (Guard) Guard->Release(a.subject, a.counter, a.ip, "web");
    loginLog().Info("login refused after the password; the provider tells why",
                    {{"reason", reason}, {"identifier", a.email}});
    nlohmann::ordered_json body{{"error", "sign-in refused"}, {"reason", reason}};
    if (std::string said = srvtext::Text(kit::RequestLang(r), "server.login.refused." + reason);
        said != "server.login.refused." + reason && !said.empty()) {
      body["message"] = said;
    }
    writeJSON(w, 403, body);
    return;
  }
  if (!base::Is(err, auth::ErrUnauthorized)) {
    // The credentials could not be judged (the catalogue failed): that is
    // no wrong password, and no failed attempt toward a lock.
    if (Guard) Guard->Release(a.subject, a.counter, a.ip, "web");
    loginLog().Error("login: the credentials could not be checked", {{"identifier", a.email}, {"err", err}});
    writeError(w, 500, "sign-in could not be checked");
    return;
  }
  loginFailed(w, r, a.subject, a.counter, a.ip, "invalid_credentials", "invalid credentials", false);
}

bool Auth::accountAdmitted(http::ResponseWriter& w, const http::Request& r, const base::Context& ctx,
                           const loginAttempt& a, const auth::LoginRealm* realm, const model::User& u,
                           const std::string& token) const {
  if (realm && !realm->Admits(&u)) {
    dropSession(Store.get(), ctx, token);
    loginLog().Warn("login refused: the account is not in the realm the sign-in was for",
                    {{"user_id", u.ID}, {"realm", a.counter}});
    loginFailed(w, r, a.subject, a.counter, a.ip, "invalid_credentials", "invalid credentials", false);
    return false;
  }
  if (!u.Enabled) {
    dropSession(Store.get(), ctx, token);
    if (Guard) Guard->Release(a.subject, a.counter, a.ip, "web");
    writeJSON(w, 403, {{"error", "this account is disabled"}, {"disabled", true}, {"reason", "account_disabled"}});
    return false;
  }
  if (std::string block = auth::LoginBlockReason(ctx, Store.get(), MultiTenant, &u); !block.empty()) {
    dropSession(Store.get(), ctx, token);
    if (Guard) Guard->Release(a.subject, a.counter, a.ip, "web");
    writeJSON(w, 403,
              {{"error", "sign-in is temporarily limited to the platform operator"},
               {"maintenance", true},
               {"reason", block}});
    return false;
  }
  return true;
}

bool Auth::secondFactorPassed(http::ResponseWriter& w, const http::Request& r, const base::Context& ctx,
                              const loginAttempt& a, const model::User& u, const std::string& token,
                              std::string_view totp) const {
  std::string code(base::TrimSpace(totp));
  if (code.empty()) {
    dropSession(Store.get(), ctx, token);
    if (Guard) Guard->Release(a.subject, a.counter, a.ip, "web");
    loginLog().Debug("login refused", {{"reason", "two-factor code required"}, {"identifier", a.email}});
    writeJSON(w, 401, {{"error", "two-factor code required"}, {"totp_required", true}});
    return false;
  }
  auto secret = openTotp(Box, u.ID, u.TOTPSecret);
  bool ok = secret && verifyTOTP(*secret, code);
  if (!ok && Store) {
    // A recovery code stands in for the code once.
    auto used = Store->ConsumeTotpRecoveryCode(ctx, u.ID, recoveryDigest(code));
    ok = used && *used;
  }
  if (!ok) {
    dropSession(Store.get(), ctx, token);
    loginLog().Debug("login refused", {{"reason", "invalid two-factor code"}, {"identifier", a.email}});
    loginFailed(w, r, a.subject, a.counter, a.ip, "invalid_totp", "invalid two-factor code", true);
    return false;
  }
  return true;
}

// ---- logout and who am I -----------------------------------------------------------

std::string Auth::idpLogoutURL(http::Request& r, std::string_view token) const {
  if (OIDCLocalLogout || !OIDCAuth || !Store) return "";
  auto* ender = dynamic_cast<auth::OIDCLogoutDriver*>(OIDCAuth.get());
  if (ender == nullptr) return "";
  auto idToken = Store->GetSessionIDToken(r.Context(), auth::local::SessionKey(token));
  if (!idToken || idToken->empty()) return "";
  std::string returnTo;
  {
    auto body = http::ReadBody(r, 1024);
    auto j = nlohmann::json::parse(body ? *body : std::string(), nullptr, false);
    if (j.is_object() && j.contains("return_to") && j["return_to"].is_string())
      returnTo = j["return_to"].get<std::string>();
  }
  std::string landing = returnTo == "/drive/login" ? "/drive/login?signed_out=1" : "/admin/login?signed_out=1";
  std::string base = Tenants ? Tenants->FromRequest(r) : PublicURL;
  return ender->EndSessionURL(r, *idToken, std::string(base::TrimSuffix(base, "/")) + landing);
}

void Auth::Logout(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::ordered_json body{{"ok", true}};
  std::string token = sessionToken(r);
  // A session presented as a bearer value ends as a cookie's does (an API
  // token names no session, so nothing of it is touched).
  if (std::string a = r.header.Get("Authorization"); token.empty() && a.starts_with("Bearer ")) {
    token = std::string(base::TrimSpace(std::string_view(a).substr(7)));
  }
  if (!token.empty()) {
    if (std::string url = idpLogoutURL(r, token); !url.empty()) body["logout_url"] = url;
    dropSession(Store.get(), r.Context(), token);
  }
  clearSessionCookie(w, r);
  writeJSON(w, 200, body);
}

void Auth::WhoAmI(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = auth::UserFrom(r.Context());
  // Signed out, the answer is always the same text: not built per request.
  if (u == nullptr) return writeJSONText(w, 200, "{\"user\":null}\n");
  writeJSON(w, 200, {{"user", userJSON(*u)}});
}

// ---- registration ------------------------------------------------------------------

void RegisterAuth(routes::HandlerSet& set, std::shared_ptr<const Auth> a, std::shared_ptr<const AuthSelf> self) {
  using Op = void (Auth::*)(http::ResponseWriter&, http::Request&) const;
  using SelfOp = void (AuthSelf::*)(http::ResponseWriter&, http::Request&) const;
  auto bind = [&](std::string action, Op op) {
    set.Set(std::move(action), [a, op](http::ResponseWriter& w, http::Request& r) { ((*a).*op)(w, r); });
  };
  auto bindSelf = [&](std::string action, SelfOp op) {
    set.Set(std::move(action), [self, op](http::ResponseWriter& w, http::Request& r) { ((*self).*op)(w, r); });
  };
  if (a) {
    bind("Auth.Login", &Auth::Login);
    bind("Auth.Logout", &Auth::Logout);
    bind("Auth.WhoAmI", &Auth::WhoAmI);
    bind("Auth.Methods", &Auth::Methods);
    bind("Auth.Handoff", &Auth::Handoff);
    bind("Auth.OIDCStart", &Auth::OIDCStart);
    bind("Auth.OIDCCallback", &Auth::OIDCCallback);
    bind("Auth.OIDCDone", &Auth::OIDCDone);
  }
  if (self) {
    bindSelf("AuthSelf.Me", &AuthSelf::Me);
    bindSelf("AuthSelf.UpdateProfile", &AuthSelf::UpdateProfile);
    bindSelf("AuthSelf.ChangePassword", &AuthSelf::ChangePassword);
    bindSelf("AuthSelf.TotpEnroll", &AuthSelf::TotpEnroll);
    bindSelf("AuthSelf.TotpVerify", &AuthSelf::TotpVerify);
    bindSelf("AuthSelf.TotpDisable", &AuthSelf::TotpDisable);
  }
}

}  // namespace tavmo::handlers::authapi
