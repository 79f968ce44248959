// The sign-in endpoints: password sign-in, logout and who-am-I (Auth), and
// the signed-in person's own account, password and two-factor enrolment
// (AuthSelf).
//
// Both records are built once at start and only read afterwards, so one
// record serves every request concurrently. Services they consult that a
// build may lack (the login guard, the captcha gate, the tenant address
// resolver, the MCP authorisation book, the permission resolver) are small
// interfaces here; an absent one switches its step off.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/routes/handler_set.h"
#include "signin/auth/auth.h"
#include "signin/auth/handoff.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/realm.h"
#include "signin/authsetup/methods_live.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"
#include "access/perm/resolve.h"
#include "kit/secretbox/secretbox.h"
#include "edge/returnto/returnto.h"

namespace tavmo::handlers::authapi {

// ---- services the endpoints consult ------------------------------------------

// The login throttle and lockout.
class LoginGuard {
 public:
  struct Verdict {
    bool Blocked = false;
    std::string Scope;  // "account" or "ip"
    base::Duration RetryAfter{};
  };
  struct Outcome {
    bool Locked = false;
    std::string Scope;
    int64_t Remaining = 0;
    int64_t Limit = 0;
    base::Duration RetryAfter{};
    bool Unlimited = false;  // off, or the address is allow-listed
  };
  virtual ~LoginGuard() = default;
  // The identifier the attempts of a typed name count under (the named
  // account's own login name); the calls below take it.
  virtual std::string Account(const base::Context& ctx, std::string_view typed) { return std::string(typed); }
  virtual Verdict Check(const base::Context& ctx, std::string_view identifier, std::string_view realm,
                        std::string_view ip, std::string_view protocol) = 0;
  virtual Outcome Failed(const base::Context& ctx, std::string_view identifier, std::string_view realm,
                         std::string_view ip, std::string_view protocol, std::string_view reason) = 0;
  virtual void Succeeded(const base::Context& ctx, std::string_view identifier, std::string_view realm,
                         std::string_view ip, std::string_view protocol) = 0;
  // Gives back the place Check took when the attempt ends neither way.
  virtual void Release(std::string_view identifier, std::string_view realm, std::string_view ip,
                       std::string_view protocol) {}
};

// The text of a guard outcome, and of a lock, in a language.
std::string OutcomeMessage(std::string_view lang, const LoginGuard::Outcome& o);
std::string lockedText(std::string_view lang, std::string_view scope, base::Duration wait);

// The captcha answer fields of a form.
struct CaptchaFields {
  std::string Token, Turnstile, Recaptcha, TurnstileToken, Local;
};
// The captcha gate: false when it refused and wrote its own answer.
class Captcha {
 public:
  virtual ~Captcha() = default;
  virtual bool Gate(http::ResponseWriter& w, const http::Request& r, std::string_view action,
                    const CaptchaFields& fields) = 0;
};

// Tenant addresses over the public address.
class TenantURLs {
 public:
  virtual ~TenantURLs() = default;
  // A tenant's own base address (scheme, host, base path), or "".
  virtual std::string ForProvider(const model::Provider& p) = 0;
  // The configured public address.
  virtual std::string Fallback() = 0;
  // The base address of the request's tenant, else the public address.
  virtual std::string FromRequest(const http::Request& r) = 0;
};

// The MCP authorisation requests parked for a browser.
class MCPOAuthParking {
 public:
  virtual ~MCPOAuthParking() = default;
  // The record key of this browser's parked request, or "".
  virtual std::string pendingKey(const http::Request& r) = 0;
  // The address that resumes this browser's parked request, or "".
  virtual std::string resumeTarget(const http::Request& r) = 0;
  // Parks the request under key again for this browser, under a fresh
  // nonce: its resume address, or "".
  virtual std::string adopt(http::ResponseWriter& w, const http::Request& r, std::string_view key) = 0;
};

// An account's effective permissions.
using PermsFunc =
    std::function<base::Result<std::shared_ptr<const perm::Result>>(const base::Context&, const model::User&)>;

// ---- shared helpers ------------------------------------------------------------

inline constexpr std::string_view kSessionCookie = "tavmo_session";
// Sign-in and account bodies are small forms; larger ones are refused.
inline constexpr int64_t kMaxFormBody = 64 << 10;

// Whether the request came over TLS as far as can be trusted: the
// connection itself, X-Forwarded-Proto "https" from a trusted proxy, or an
// https public address.
bool RequestIsHTTPS(const http::Request& r, std::string_view public_url);
std::string bareHost(std::string_view text);
bool hostUnder(std::string_view host, std::string_view domain);

// RFC 6238: SHA-1, 6 digits, 30-second steps, one step either side.
bool verifyTOTP(std::string_view secret, std::string_view code, base::Time now = base::Now());
// The code of a Base32 secret at a time (for enrolment tests and clients).
std::string totpCode(std::string_view secret, base::Time at);
base::Result<std::string> generateTotpSecret();
std::vector<std::string> generateRecoveryCodes(int count);
std::string recoveryDigest(std::string_view code);
std::string renderQRSVG(std::string_view text);

// The realm of the caller's tenant, or "".
std::string callerRealm(const http::Request& r, db::Store* store);

// ---- single sign-on returns ---------------------------------------------------------

// Where a single sign-on started with a return address lands: the done
// page, or an allowed outside address (told of failures too).
struct ssoReturn {
  std::string target;
  std::string origin;
  bool external = false;
  bool silent = false;
  base::Time expires;
};

// Returns kept under the SHA-256 of their sign-in's state, for 10 minutes,
// at most 20,000. Safe for concurrent use.
class ssoReturnBook {
 public:
  bool put(std::string_view state, const ssoReturn& ret);
  std::optional<ssoReturn> take(std::string_view state);

 private:
  std::mutex mu_;
  std::map<std::string, ssoReturn> book_;
};
std::string stateKey(std::string_view state);

// Audit rows of refused return addresses: 20 per client network, then one
// a minute. Safe for concurrent use.
class networkLimiter {
 public:
  bool allow(std::string_view ip);

 private:
  struct bucket {
    double tokens = 20;
    base::Time at;
  };
  std::mutex mu_;
  std::map<std::string, bucket> buckets_;
};

// ---- Auth ------------------------------------------------------------------------

// A single sign-on button: the choice's key, which the start of single
// sign-on takes back, and its text.
struct SSOMethod {
  std::string ID;
  std::string Label;
};

class Auth {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<auth::LoginDriver> LocalAuth;
  std::shared_ptr<auth::OIDCDriver> OIDCAuth;
  std::string PublicURL;
  bool MultiTenant = false;
  std::string CookieDomain;
  std::shared_ptr<TenantURLs> Tenants;
  bool OIDCLocalLogout = false;
  std::shared_ptr<LoginGuard> Guard;
  std::string EmailToken;
  std::shared_ptr<auth::HandoffStore> Handoffs;
  std::shared_ptr<authsetup::Live> Live;
  std::shared_ptr<handlers::authapi::Captcha> Captcha;
  std::string DemoUser;
  std::shared_ptr<handlers::authapi::MCPOAuthParking> MCPOAuth;
  // Opens two-factor secrets stored sealed.
  std::optional<secretbox::Box> Box;
  // The outside origins a single sign-on may return to.
  std::shared_ptr<returnto::Origins> ReturnOrigins;

  void Login(http::ResponseWriter& w, http::Request& r) const;
  void Logout(http::ResponseWriter& w, http::Request& r) const;
  void WhoAmI(http::ResponseWriter& w, http::Request& r) const;
  void Methods(http::ResponseWriter& w, http::Request& r) const;
  void Handoff(http::ResponseWriter& w, http::Request& r) const;
  void OIDCStart(http::ResponseWriter& w, http::Request& r) const;
  void OIDCCallback(http::ResponseWriter& w, http::Request& r) const;
  void OIDCDone(http::ResponseWriter& w, http::Request& r) const;

  std::shared_ptr<ssoReturnBook> returnBook() const { return returns_; }
  std::optional<ssoReturn> ssoReturnOf(const http::Request& r) const;
  void auditReturnRefused(const http::Request& r, std::string_view address, std::string_view reason) const;
  std::optional<model::User> sessionUser(const http::Request& r) const;
  void startWithReturn(http::ResponseWriter& w, const http::Request& r, const ssoReturn& ret) const;
  std::string oidcHandOff(const http::Request& r, const model::User& u, std::string_view token,
                          const std::optional<ssoReturn>& ret) const;

  // What GET /api/auth/methods answers for a request and a typed realm.
  struct MethodsAnswer {
    bool Password = false;
    bool Recovery = false;
    std::vector<SSOMethod> SSO;
  };
  base::Result<MethodsAnswer> methodsFor(const http::Request& r, std::string_view typed) const;
  // The single sign-on buttons for the request without a realm (the
  // capabilities' list); empty on any error.
  std::vector<SSOMethod> SSOFor(const http::Request& r) const;

  void setSessionCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token) const;
  void clearSessionCookie(http::ResponseWriter& w, const http::Request& r) const;
  std::string cookieDomain(const http::Request& r) const;

 private:
  // The keys a sign-in attempt counts under: what was typed, the account it
  // names, the realm's counter and the address.
  struct loginAttempt {
    std::string email, subject, counter, ip;
  };
  // The provider's refusal of the password answered: busy, refused with
  // its reason, or invalid credentials.
  void passwordRefused(http::ResponseWriter& w, const http::Request& r, const loginAttempt& a,
                       const base::Error& err) const;
  // After the password: the account in the sign-in's realm, enabled, and
  // not held back by maintenance; false after answering (the new session
  // dropped).
  bool accountAdmitted(http::ResponseWriter& w, const http::Request& r, const base::Context& ctx,
                       const loginAttempt& a, const auth::LoginRealm* realm, const model::User& u,
                       const std::string& token) const;
  // The second factor of an account that has one: its current code, or a
  // recovery code once; false after answering (the new session dropped).
  bool secondFactorPassed(http::ResponseWriter& w, const http::Request& r, const base::Context& ctx,
                          const loginAttempt& a, const model::User& u, const std::string& token,
                          std::string_view totp) const;
  void loginFailed(http::ResponseWriter& w, const http::Request& r, std::string_view identifier,
                   std::string_view realm, std::string_view ip, std::string_view reason, std::string_view error,
                   bool totp) const;
  void writeLocked(http::ResponseWriter& w, const http::Request& r, std::string_view scope, base::Duration wait,
                   std::string_view message) const;
  void adoptSignInLanguage(const http::Request& r, model::User& u) const;
  bool handOff(http::ResponseWriter& w, const http::Request& r, const auth::LoginRealm* realm,
               const model::User& u, std::string_view token) const;
  std::string idpLogoutURL(http::Request& r, std::string_view token) const;
  bool ssoAvailable() const;
  std::string baseAddress(const http::Request& r) const;

  std::shared_ptr<ssoReturnBook> returns_ = std::make_shared<ssoReturnBook>();
  std::shared_ptr<networkLimiter> returnLimiter_ = std::make_shared<networkLimiter>();
};

// Sends the browser back to an outside return address with the failure
// mark; false (nothing written) without one.
bool failReturn(http::ResponseWriter& w, const http::Request& r, const std::optional<ssoReturn>& ret);
// The page that moves the browser on to target.
void writeOIDCBounce(http::ResponseWriter& w, const http::Request& r, std::string_view target);

// ---- AuthSelf ----------------------------------------------------------------------

class AuthSelf {
 public:
  std::shared_ptr<db::Store> Store;
  PermsFunc ACL;
  // Seals new two-factor secrets and opens stored ones.
  std::optional<secretbox::Box> Box;
  // Told the account's id once its password changed (ends the sign-ins the
  // old password made elsewhere); may be empty.
  std::function<void(int64_t)> PasswordChanged;
  // Whether the first administrator still has the generated password.
  std::shared_ptr<auth::local::FirstRunMark> FirstRun = std::make_shared<auth::local::FirstRunMark>();

  void Me(http::ResponseWriter& w, http::Request& r) const;
  void UpdateProfile(http::ResponseWriter& w, http::Request& r) const;
  void ChangePassword(http::ResponseWriter& w, http::Request& r) const;
  void TotpEnroll(http::ResponseWriter& w, http::Request& r) const;
  void TotpVerify(http::ResponseWriter& w, http::Request& r) const;
  void TotpDisable(http::ResponseWriter& w, http::Request& r) const;
};

// The stored form of a two-factor secret, and the secret of a stored form.
base::Result<std::string> sealTotp(const std::optional<secretbox::Box>& box, int64_t user_id, std::string_view secret);
base::Result<std::string> openTotp(const std::optional<secretbox::Box>& box, int64_t user_id, std::string_view stored);

// Registers the operations of both records by action name.
void RegisterAuth(routes::HandlerSet& set, std::shared_ptr<const Auth> a, std::shared_ptr<const AuthSelf> self);

}  // namespace tavmo::handlers::authapi
