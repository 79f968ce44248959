// The sign-in endpoints and the own-account endpoints over a real catalogue
// and the real local driver.
#include <gtest/gtest.h>

#include "signin/auth/drivers/local/local.h"
#include "signin/auth/user.h"
#include "signin/authsetup/factory.h"
#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "httpapi/handlers/authapi/auth.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hash.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "catalogue/model/json.h"
#include "access/perm/resolve.h"
#include "catalogue/db/store.h"
#include "kit/tenant/tenant.h"

namespace tavmo::handlers::authapi {
namespace {

// A guard that locks after a fixed number of failures and records calls.
class apiFakeGuard final : public LoginGuard {
 public:
  int failures = 0;
  int limit = 3;
  bool blocked = false;
  base::Duration wait = std::chrono::milliseconds(200);
  int successes = 0;
  Verdict Check(const base::Context&, std::string_view, std::string_view, std::string_view,
                std::string_view) override {
    return {blocked, "account", wait};
  }
  Outcome Failed(const base::Context&, std::string_view, std::string_view, std::string_view, std::string_view,
                 std::string_view) override {
    ++failures;
    Outcome o;
    o.Scope = "account";
    o.Limit = limit;
    o.Remaining = limit - failures;
    if (o.Remaining <= 0) {
      o.Locked = true;
      o.RetryAfter = std::chrono::seconds(61);
    }
    return o;
  }
  void Succeeded(const base::Context&, std::string_view, std::string_view, std::string_view,
                 std::string_view) override {
    ++successes;
  }
};

class AuthAPITest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    box = secretbox::Box::New("another test key, thirty-two b!!").value();
    ann = store->CreateUser(ctx, "ann+x@example.test", crypto::BcryptHash("correct horse", 4).value(), "user", "",
                            "")
              .value();
    a.Store = store;
    a.LocalAuth = auth::local::New(store);
    a.PublicURL = "http://files.example.test";
    a.Box = box;
    self.Store = store;
    self.Box = box;
  }

  http::ResponseRecorder call(void (Auth::*op)(http::ResponseWriter&, http::Request&) const, http::Request r) {
    http::ResponseRecorder w;
    (a.*op)(w, r);
    return w;
  }
  http::ResponseRecorder login(const nlohmann::json& body, std::string extra_header = {}) {
    auto r = http::NewRequest("POST", "/api/auth/login", body.is_string() ? body.get<std::string>() : body.dump());
    r.remote_addr = "192.0.2.7:5000";
    if (!extra_header.empty()) {
      auto c = base::Cut(extra_header, ": ");
      r.header.Add(std::string(c.before), std::string(c.after));
    }
    return call(&Auth::Login, std::move(r));
  }
  http::ResponseRecorder asUser(void (AuthSelf::*op)(http::ResponseWriter&, http::Request&) const,
                                const model::User& u, const std::string& method, std::string body = "",
                                std::string cookie = "") {
    auto r = http::NewRequest(method, "/api/auth/x", std::move(body));
    if (!cookie.empty()) r.header.Add("Cookie", "tavmo_session=" + cookie);
    r.SetContext(auth::WithUser(r.Context(), store->GetUser(ctx, u.ID).value()));
    http::ResponseRecorder w;
    (self.*op)(w, r);
    return w;
  }
  int64_t sessions() {
    int64_t n = 0;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT count(*) FROM sessions").Scan(n));
    return n;
  }
  static nlohmann::json body(const http::ResponseRecorder& w) { return nlohmann::json::parse(w.body); }

  secretbox::Box box;
  model::User ann;
  Auth a;
  AuthSelf self;
};

TEST_F(AuthAPITest, LoginRefusalsAnswerTheFixedTexts) {
  struct {
    nlohmann::json req;
    int status;
    std::string error;
  } cases[] = {
      {"{not json", 400, "bad json"},
      {nlohmann::json{{"email", 5}}, 400, "bad json"},
      {nlohmann::json{{"email", "ann+x@example.test"}, {"password", "wrong"}}, 401, "invalid credentials"},
      {nlohmann::json{{"email", "nobody@example.test"}, {"password", "correct horse"}}, 401, "invalid credentials"},
  };
  for (const auto& c : cases) {
    auto w = login(c.req);
    EXPECT_EQ(w.code, c.status) << c.req.dump();
    EXPECT_EQ(body(w), (nlohmann::json{{"error", c.error}})) << c.req.dump();
  }
  EXPECT_EQ(sessions(), 0);
  a.LocalAuth = nullptr;
  auto off = login({{"email", "ann+x@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(off.code, 400);
  EXPECT_EQ(body(off)["error"], "local login disabled");
}

TEST_F(AuthAPITest, LoginSetsTheSessionCookieAndAnswersTheAccount) {
  auto w = login({{"email", " ANN+x@example.test "}, {"password", "correct horse"}}, "Accept-Language: tr");
  ASSERT_EQ(w.code, 200) << w.body;
  auto j = body(w);
  EXPECT_EQ(j["user"]["id"], ann.ID);
  EXPECT_FALSE(j["user"].contains("password_hash"));
  std::string token = j["token"];
  EXPECT_EQ(token.size(), 64u);
  std::string cookie = w.Result().Get("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("tavmo_session=" + token + ";")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_NE(cookie.find("Expires="), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
  // The browser's language is adopted by an account without one.
  EXPECT_EQ(j["user"]["locale"], "tr");
  EXPECT_EQ(store->GetUser(ctx, ann.ID)->Locale, "tr");

  // Logout ends that session and clears the cookie.
  auto out = http::NewRequest("POST", "/api/auth/logout");
  out.header.Add("Cookie", "tavmo_session=" + token);
  auto lw = call(&Auth::Logout, std::move(out));
  EXPECT_EQ(lw.code, 200);
  EXPECT_EQ(body(lw), (nlohmann::json{{"ok", true}}));
  EXPECT_NE(lw.Result().Get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(sessions(), 0);
  auto bare = call(&Auth::Logout, http::NewRequest("POST", "/api/auth/logout"));
  EXPECT_EQ(body(bare), (nlohmann::json{{"ok", true}}));
  EXPECT_NE(bare.Result().Get("Set-Cookie").find("tavmo_session=;"), std::string::npos);
}

TEST_F(AuthAPITest, AnAccountNameThatIsNoUTF8StillSignsIn) {
  // A directory may hand over a name in another encoding; the answer
  // writes such bytes as U+FFFD, and markup characters escaped.
  ASSERT_TRUE(store->UpdateUserDisplayName(ctx, ann.ID, "Ann \xff\xfe<b>&"));
  auto w = login({{"email", "ann+x@example.test"}, {"password", "correct horse"}});
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["user"]["display_name"], "Ann \xef\xbf\xbd\xef\xbf\xbd<b>&");
  EXPECT_NE(w.body.find("\\u003cb\\u003e\\u0026"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.back(), '\n');
}

TEST_F(AuthAPITest, SecureFlagOnlyFromTrustedSchemes) {
  auto plain = http::NewRequest("GET", "/");
  plain.remote_addr = "203.0.113.9:4000";
  plain.header.Add("X-Forwarded-Proto", "HTTPS");
  EXPECT_FALSE(RequestIsHTTPS(plain, "http://files.example.test"));  // forged by an untrusted peer
  EXPECT_TRUE(RequestIsHTTPS(plain, "https://files.example.test"));
  auto proxied = plain;
  proxied.remote_addr = "127.0.0.1:4000";  // loopback is trusted by default
  EXPECT_TRUE(RequestIsHTTPS(proxied, "http://files.example.test"));
  auto tls = http::NewRequest("GET", "/");
  tls.tls = true;
  EXPECT_TRUE(RequestIsHTTPS(tls, ""));
}

TEST_F(AuthAPITest, HostHelpersAndTheTenantCookieDomain) {
  EXPECT_EQ(bareHost(" files.example.test:8443 "), "files.example.test");
  EXPECT_EQ(bareHost("[::1]:80"), "::1");
  EXPECT_EQ(bareHost("not a host:port:x"), "not a host:port:x");
  EXPECT_TRUE(hostUnder("a.example.test", " .Example.Test. "));
  EXPECT_TRUE(hostUnder("example.test", "example.test"));
  EXPECT_FALSE(hostUnder("badexample.test", "example.test"));
  EXPECT_FALSE(hostUnder("a.example.test", ""));

  model::Provider t;
  t.Slug = "acme";
  t.Host = "acme.files.example.test";
  t.Enabled = true;
  t = store->CreateProvider(ctx, t).value();
  a.MultiTenant = true;
  a.CookieDomain = "configured.test";
  auto on = http::NewRequest("GET", "/");
  on.host = "acme.files.example.test";
  EXPECT_EQ(a.cookieDomain(on), ".files.example.test");
  auto elsewhere = http::NewRequest("GET", "/");
  elsewhere.host = "unknown.test";
  EXPECT_EQ(a.cookieDomain(elsewhere), "configured.test");
}

TEST_F(AuthAPITest, GuardLocksBeforeThePasswordAndCountsFailures) {
  auto g = std::make_shared<apiFakeGuard>();
  a.Guard = g;
  g->blocked = true;
  auto locked = login({{"email", "ann+x@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(locked.code, 429);
  EXPECT_EQ(locked.Result().Get("Retry-After"), "1");  // 0.2 s rounds up
  auto lj = body(locked);
  EXPECT_EQ(lj["error"], "too many attempts");
  EXPECT_EQ(lj["retry_after"], 1);
  EXPECT_EQ(lj["message"], "Too many failed attempts: this account is locked. Try again in 1 second.");
  EXPECT_EQ(lj["countdown"], "Too many failed attempts: this account is locked. Try again in {wait}.");
  EXPECT_EQ(sessions(), 0);

  g->blocked = false;
  auto first = body(login({{"email", "ann+x@example.test"}, {"password", "nope"}}));
  EXPECT_EQ(first["remaining"], 2);
  EXPECT_EQ(first["limit"], 3);
  EXPECT_EQ(first["message"], "Wrong credentials. 2 attempts left; the account is locked at failed attempt 3.");
  (void)login({{"email", "ann+x@example.test"}, {"password", "nope"}});
  auto third = login({{"email", "ann+x@example.test"}, {"password", "nope"}});
  EXPECT_EQ(third.code, 429);
  EXPECT_EQ(body(third)["message"], "Too many failed attempts: this account is locked. Try again in 2 minutes.");

  // A disabled account is refused without counting.
  ASSERT_TRUE(store->SetUserEnabled(ctx, ann.ID, false));
  int before = g->failures;
  auto disabled = login({{"email", "ann+x@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(disabled.code, 403);
  EXPECT_EQ(body(disabled),
            (nlohmann::json{{"error", "this account is disabled"}, {"disabled", true}, {"reason", "account_disabled"}}));
  EXPECT_EQ(g->failures, before);
  EXPECT_EQ(sessions(), 0);
}

// A catalogue that fails after the password matched is no wrong password:
// the answer says the sign-in could not be checked and no failed attempt
// counts toward a lock.
TEST_F(AuthAPITest, ACatalogueFailureIsNoWrongPassword) {
  auto g = std::make_shared<apiFakeGuard>();
  a.Guard = g;
  ASSERT_TRUE(db_.Exec(ctx, "DROP TABLE sessions"));
  auto w = login({{"email", "ann+x@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(w.code, 500) << w.body;
  EXPECT_EQ(body(w)["error"], "sign-in could not be checked");
  EXPECT_EQ(g->failures, 0);
  EXPECT_EQ(g->successes, 0);
  // A wrong password is still one.
  auto wrong = login({{"email", "ann+x@example.test"}, {"password", "nope"}});
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(g->failures, 1);
}

TEST_F(AuthAPITest, BodiesOverTheCapAreRefusedUnread) {
  auto r = http::NewRequest("POST", "/api/auth/login");
  r.content_length = 10 << 20;
  auto w = call(&Auth::Login, std::move(r));
  EXPECT_EQ(w.code, 413);
  // A chunked body is cut at the cap.
  auto big = http::NewRequest("POST", "/api/auth/login", std::string(kMaxFormBody + 10, ' '));
  big.content_length = -1;
  EXPECT_EQ(call(&Auth::Login, std::move(big)).code, 413);
}

TEST_F(AuthAPITest, TwoFactorEnrolVerifySignInAndRecoveryCodes) {
  auto enrol = asUser(&AuthSelf::TotpEnroll, ann, "POST");
  ASSERT_EQ(enrol.code, 200) << enrol.body;
  auto e = body(enrol);
  std::string secret = e["secret"];
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(e["otpauth_url"], "otpauth://totp/tavmo:ann+x@example.test?secret=" + secret +
                                  "&issuer=tavmo&algorithm=SHA1&digits=6&period=30");
  EXPECT_TRUE(std::string(e["qr_svg"]).starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\""));
  ASSERT_EQ(e["recovery_codes"].size(), 10u);
  for (const auto& c : e["recovery_codes"]) {
    std::string code = c;
    ASSERT_EQ(code.size(), 11u);
    EXPECT_EQ(code[5], '-');
    for (size_t i = 0; i < code.size(); ++i) {
      if (i == 5) continue;
      EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(code[i]), std::string::npos);
    }
  }
  // Stored sealed; the codes only as digests.
  auto stored = store->GetUser(ctx, ann.ID).value();
  EXPECT_TRUE(secretbox::IsSealed(stored.TOTPPendingSecret));
  EXPECT_EQ(stored.TOTPRecoveryCodes.front(), crypto::Sha256Hex(std::string(e["recovery_codes"][0])));

  // Enrolling again replaces the pending secret: only its codes verify.
  auto second = body(asUser(&AuthSelf::TotpEnroll, ann, "POST"));
  std::string secret2 = second["secret"];
  EXPECT_EQ(asUser(&AuthSelf::TotpVerify, ann, "POST", nlohmann::json{{"code", totpCode(secret, base::Now())}}.dump())
                .code,
            401);
  auto ok = asUser(&AuthSelf::TotpVerify, ann, "POST",
                   nlohmann::json{{"code", " " + totpCode(secret2, base::Now()) + " "}}.dump());
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(body(ok), (nlohmann::json{{"ok", true}, {"totp_enabled", true}}));
  auto none = asUser(&AuthSelf::TotpVerify, ann, "POST", R"({"code":"123456"})");
  EXPECT_EQ(body(none)["error"], "no pending TOTP enrollment");

  // Sign-in now asks for the code and leaves no session behind without it.
  auto ask = login({{"email", "ann+x@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(ask.code, 401);
  EXPECT_EQ(body(ask), (nlohmann::json{{"error", "two-factor code required"}, {"totp_required", true}}));
  EXPECT_EQ(sessions(), 0);
  auto wrong = login({{"email", "ann+x@example.test"}, {"password", "correct horse"}, {"totp", "000000x"}});
  EXPECT_EQ(body(wrong), (nlohmann::json{{"error", "invalid two-factor code"}, {"totp_required", true}}));
  EXPECT_EQ(sessions(), 0);
  EXPECT_EQ(login({{"email", "ann+x@example.test"},
                   {"password", "correct horse"},
                   {"totp", totpCode(secret2, base::Now())}})
                .code,
            200);
  std::string recovery = second["recovery_codes"][3];
  EXPECT_EQ(login({{"email", "ann+x@example.test"}, {"password", "correct horse"}, {"totp", recovery}}).code, 200);
  EXPECT_EQ(login({{"email", "ann+x@example.test"}, {"password", "correct horse"}, {"totp", recovery}}).code, 401);

  // Disabling needs the password and a current code.
  std::string now = totpCode(secret2, base::Now());
  EXPECT_EQ(body(asUser(&AuthSelf::TotpDisable, ann, "POST", nlohmann::json{{"password", "x"}, {"code", now}}.dump())),
            (nlohmann::json{{"error", "password incorrect"}}));
  auto off = asUser(&AuthSelf::TotpDisable, ann, "POST",
                    nlohmann::json{{"password", "correct horse"}, {"code", now}}.dump());
  EXPECT_EQ(body(off), (nlohmann::json{{"ok", true}, {"totp_enabled", false}}));
  EXPECT_EQ(body(asUser(&AuthSelf::TotpDisable, ann, "POST",
                        nlohmann::json{{"password", "correct horse"}, {"code", now}}.dump())),
            (nlohmann::json{{"error", "invalid code"}}));

  // Without a secret key there is nothing to seal the secret with: the
  // coded refusal, as for S3 keys.
  self.Box.reset();
  auto noKey = asUser(&AuthSelf::TotpEnroll, ann, "POST");
  EXPECT_EQ(noKey.code, 503);
  EXPECT_EQ(body(noKey)["error"], "no_secret_key");
}

TEST(AuthAPITotp, RFC6238VectorsAndTheQRFallback) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
  auto at = [](int64_t s) { return base::Time(std::chrono::seconds(s)); };
  EXPECT_EQ(totpCode(secret, at(59)), "287082");
  EXPECT_EQ(totpCode(secret, at(1111111109)), "081804");
  EXPECT_TRUE(verifyTOTP(secret, "081804", at(1111111109 + 30)));   // one step late
  EXPECT_FALSE(verifyTOTP(secret, "081804", at(1111111109 + 60)));  // two steps late
  EXPECT_FALSE(verifyTOTP("", "081804", at(1111111109)));
  EXPECT_FALSE(verifyTOTP(secret, "  ", at(1111111109)));
  std::string huge(8000, 'x');
  EXPECT_NE(renderQRSVG(huge).find("QR encode error"), std::string::npos);
  std::string svg = renderQRSVG("otpauth://totp/tavmo:a@b?secret=X");
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  // 33 bytes at level M need version 3: 29 modules and the quiet zone.
  EXPECT_NE(svg.find("viewBox=\"0 0 37 37\""), std::string::npos);
  EXPECT_NE(svg.find("M4 4h1v1h-1z"), std::string::npos);  // the finder's corner
}

TEST_F(AuthAPITest, OwnAccountReadAndProfileChanges) {
  auto anon = http::NewRequest("GET", "/api/auth/me");
  http::ResponseRecorder w;
  self.Me(w, anon);
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(body(w)["error"], "unauthenticated");

  auto me = body(asUser(&AuthSelf::Me, ann, "GET"));
  EXPECT_EQ(me["user"]["email"], "ann+x@example.test");
  EXPECT_FALSE(me.contains("permissions"));
  self.ACL = [](const base::Context&, const model::User&) -> base::Result<std::shared_ptr<const perm::Result>> {
    auto r = std::make_shared<perm::Result>();
    r->Settings.Require2FA = true;
    return std::shared_ptr<const perm::Result>(r);
  };
  me = body(asUser(&AuthSelf::Me, ann, "GET"));
  EXPECT_TRUE(me["permissions"].is_array());
  EXPECT_EQ(me["permission_settings"], (nlohmann::json{{"require_2fa", true}}));
  EXPECT_EQ(me["two_factor_required"], true);

  auto bob = store->CreateUser(ctx, "bob@example.test", "", "user", "en", "").value();
  auto taken = asUser(&AuthSelf::UpdateProfile, ann, "PATCH", R"({"email":" BOB@example.test "})");
  EXPECT_EQ(taken.code, 409);
  EXPECT_EQ(body(taken)["error"], "email_taken");
  EXPECT_EQ(body(taken)["field"], "email");
  EXPECT_EQ(body(asUser(&AuthSelf::UpdateProfile, ann, "PATCH", R"({"email":""})"))["error"], "email_required");
  EXPECT_EQ(body(asUser(&AuthSelf::UpdateProfile, ann, "PATCH", R"({"email":"no-at-sign"})"))["error"],
            "email_invalid");
  auto named = body(asUser(&AuthSelf::UpdateProfile, ann, "PATCH", R"({"username":"  Annie ","display_name":" A "})"));
  EXPECT_EQ(named["username"], "annie");
  EXPECT_EQ(named["display_name"], "A");
  EXPECT_EQ(asUser(&AuthSelf::UpdateProfile, bob, "PATCH", R"({"username":"annie"})").code, 409);
  // A good address is written before a refused avatar answers.
  auto partial = asUser(&AuthSelf::UpdateProfile, ann, "PATCH",
                        nlohmann::json{{"email", "ann2@example.test"},
                                       {"avatar_url", "data:image/png;base64," + std::string(49152, 'A')}}
                            .dump());
  EXPECT_EQ(partial.code, 400);
  EXPECT_EQ(body(partial)["error"], "avatar_url data URI exceeds 48 KB");
  EXPECT_EQ(store->GetUser(ctx, ann.ID)->Email, "ann2@example.test");
  EXPECT_EQ(asUser(&AuthSelf::UpdateProfile, ann, "PATCH", R"({"avatar_url":"javascript:x"})").code, 400);
}

// The account answer as it used to be built: a tree, dumped.
std::string meReferenceDump(const model::User& u, const perm::Result* p, const std::string& realm) {
  auto keys = [](const perm::Set& s) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (auto& k : s.Strings()) a.push_back(k);
    return a;
  };
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  model::to_json(body["user"], u);
  if (p != nullptr) {
    body["permissions"] = keys(p->Allowed);
    body["permissions_in_folders"] = keys(p->AllowedInFolders());
    body["permissions_by_folder"] = keys(p->VariesByFolder());
    nlohmann::ordered_json st = nlohmann::ordered_json::object();
    const auto& s = p->Settings;
    if (s.ShareLinkMaxDays) st["share_link_max_days"] = *s.ShareLinkMaxDays;
    if (s.ShareLinkPasswordRequired) st["share_link_password_required"] = true;
    if (!s.BlockedExtensions.empty()) st["blocked_extensions"] = s.BlockedExtensions;
    if (s.MaxUploadBytes) st["max_upload_bytes"] = *s.MaxUploadBytes;
    if (s.Require2FA) st["require_2fa"] = true;
    if (!s.Apps.empty()) st["apps"] = s.Apps;
    body["permission_settings"] = st;
    body["two_factor_required"] = s.Require2FA && !u.TOTPEnabled && u.OIDCSubject.empty() && u.Role != "admin";
  }
  if (!realm.empty()) body["realm"] = realm;
  return body.dump() + "\n";
}

TEST_F(AuthAPITest, AccountAnswerIsByteForByteTheTreeDump) {
  model::Provider tenant;
  tenant.Slug = "acme";
  tenant.Realm = "acme \"r\"";
  tenant.Name = "Acme";
  tenant.Enabled = true;
  auto made = store->CreateProvider(ctx, tenant);
  ASSERT_TRUE(made) << made.error().message();
  auto odd = store->CreateUser(ctx, "odd@example.test", "", "user", "de", "Europe/Berlin").value();
  ASSERT_TRUE(store->UpdateUserDisplayName(ctx, odd.ID, "\xc3\x96" "d \"q\" \\ \x01\t"));
  ASSERT_TRUE(store->UpdateUserAvatar(ctx, odd.ID, "/avatar.png"));
  auto admin = store->CreateUser(ctx, "root@example.test", "", "admin", "", "").value();

  perm::Input adminIn;
  adminIn.Role = "admin";
  perm::Input userIn;
  userIn.Role = "user";
  userIn.Overrides = {{"files.delete", "deny"}, {"ai.use", "allow"}};
  model::PermissionRule role;
  role.ID = 5;
  role.Name = "Team";
  role.Enabled = true;
  role.Permissions = {"files.download", "share.links"};
  role.Settings.ShareLinkMaxDays = 7;
  role.Settings.ShareLinkPasswordRequired = true;
  role.Settings.BlockedExtensions = {"exe", "b\"at"};
  role.Settings.MaxUploadBytes = 1 << 20;
  role.Settings.Require2FA = true;
  role.Settings.Apps = {{"z.app", "allow"}, {"a.app", "deny"}};
  userIn.Rules = {role};
  userIn.CustomRoleID = role.ID;
  const perm::Result adminRes = perm::Resolve(adminIn), userRes = perm::Resolve(userIn);
  // Every settings member is present, so each one is compared.
  ASSERT_TRUE(userRes.Settings.Require2FA && !userRes.Settings.Apps.empty() && userRes.Settings.ShareLinkMaxDays);

  struct Case {
    const model::User* account;
    const perm::Result* perms;
    bool scoped;
  } cases[] = {{&ann, nullptr, false}, {&odd, &userRes, true}, {&admin, &adminRes, false}, {&ann, &userRes, true}};
  for (const auto& c : cases) {
    if (c.perms == nullptr) {
      self.ACL = nullptr;
    } else {
      self.ACL = [p = c.perms](const base::Context&, const model::User&)
          -> base::Result<std::shared_ptr<const perm::Result>> { return std::make_shared<const perm::Result>(*p); };
    }
    auto fresh = store->GetUser(ctx, c.account->ID).value();
    auto r = http::NewRequest("GET", "/api/auth/me");
    base::Context rc = auth::WithUser(r.Context(), fresh);
    if (c.scoped) rc = tenant::WithScope(rc, tenant::Scope{made->ID, "acme", false, {}});
    r.SetContext(rc);
    http::ResponseRecorder w;
    self.Me(w, r);
    ASSERT_EQ(w.code, 200);
    EXPECT_EQ(w.body, meReferenceDump(fresh, c.perms, c.scoped ? tenant.Realm : ""));
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  }
}

TEST_F(AuthAPITest, PasswordChangeEndsTheOtherSessions) {
  auto t1 = auth::local::IssueSession(ctx, *store, ann.ID).value();
  auto t2 = auth::local::IssueSession(ctx, *store, ann.ID).value();
  auto shortPw = asUser(&AuthSelf::ChangePassword, ann, "POST",
                        nlohmann::json{{"old_password", "correct horse"}, {"new_password", "ééééééé"}}.dump(), t1);
  EXPECT_EQ(shortPw.code, 400);
  EXPECT_EQ(body(shortPw)["message"], "A password needs at least 8 characters.");
  auto wrong = asUser(&AuthSelf::ChangePassword, ann, "POST",
                      nlohmann::json{{"old_password", "nope"}, {"new_password", "éééééééé"}}.dump(), t1);
  EXPECT_EQ(body(wrong), (nlohmann::json{{"error", "old password incorrect"}}));
  auto ok = asUser(&AuthSelf::ChangePassword, ann, "POST",
                   nlohmann::json{{"current_password", "correct horse"}, {"new_password", "éééééééé"}}.dump(), t1);
  EXPECT_EQ(body(ok), (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(store->GetSessionByToken(ctx, auth::local::SessionKey(t1)));
  EXPECT_FALSE(store->GetSessionByToken(ctx, auth::local::SessionKey(t2)));
  EXPECT_EQ(login({{"email", "ann+x@example.test"}, {"password", "éééééééé"}}).code, 200);
}

}  // namespace
}  // namespace tavmo::handlers::authapi

namespace tavmo::handlers::authapi {
namespace {

class methodsOIDC final : public auth::Driver, public auth::OIDCDriver {
 public:
  base::Result<model::User> Authenticate(const http::Request&) override { return base::Fail(auth::ErrUnauthorized); }
  auth::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const auth::Settings&) override { return base::Ok(); }
  std::string Name() const override { return "oidc"; }
  base::Result<auth::LoginResult> HandleCallback(http::ResponseWriter&, const http::Request&) override {
    return base::Fail(base::Errorf("not here"));
  }
  base::Status StartFlow(http::ResponseWriter&, const http::Request&) override { return base::Ok(); }
};

TEST_F(AuthAPITest, MethodsOfferWhatTheLiveSetServes) {
  auto methods = [&](std::string query = "") {
    auto w = call(&Auth::Methods, http::NewRequest("GET", "/api/auth/methods" + query, ""));
    EXPECT_EQ(w.code, 200) << w.body;
    return body(w);
  };
  // Without a live set: the password driver alone.
  EXPECT_EQ(methods(), (nlohmann::json{{"password", true}, {"recovery", false}, {"sso", nlohmann::json::array()}}));
  a.LocalAuth = nullptr;
  EXPECT_EQ(methods()["password"], false);

  // A live set with the password driver; the realm is ignored outside
  // multi-tenant mode.
  authsetup::Options opts;
  opts.Store = store;
  auto local = authsetup::Live::New(ctx, opts, {authsetup::NewEnvEntry("local", "default", {}, auth::local::New(store),
                                                                       std::nullopt, false)});
  ASSERT_TRUE(local) << local.error().message();
  a.Live = *local;
  EXPECT_EQ(methods("?realm=nowhere"),
            (nlohmann::json{{"password", true}, {"recovery", false}, {"sso", nlohmann::json::array()}}));

  // Single sign-on only: the recovery sign-in and one button.
  auto sso = authsetup::Live::New(
      ctx, opts, {authsetup::NewEnvEntry("oidc", "TAVMO_AUTH_DRIVERS", {}, std::make_shared<methodsOIDC>(), std::nullopt, false)});
  ASSERT_TRUE(sso) << sso.error().message();
  a.Live = *sso;
  auto m = methods();
  EXPECT_EQ(m["recovery"], true);
  ASSERT_EQ(m["sso"].size(), 1u) << m.dump();
  EXPECT_TRUE(m["sso"][0].contains("id") && m["sso"][0].contains("label"));
  auto buttons = a.SSOFor(http::NewRequest("GET", "/api/capabilities"));
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].ID, m["sso"][0]["id"].get<std::string>());
}

}  // namespace
}  // namespace tavmo::handlers::authapi

namespace tavmo::handlers::authapi {
namespace {

TEST_F(AuthAPITest, HandoffRefusalsAndCodesGoodOnce) {
  auto post = [&](std::string body, std::string host = "a.test") {
    auto r = http::NewRequest("POST", "/api/auth/handoff", std::move(body));
    r.host = host;
    return call(&Auth::Handoff, std::move(r));
  };
  auto none = post(R"({"code":"x"})");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(body(none)["error"], "not found");
  a.Handoffs = std::make_shared<auth::HandoffStore>();
  EXPECT_EQ(post(std::string(1100, ' ') + R"({"code":"x"})").code, 400);
  EXPECT_EQ(post(R"({"code":7})").code, 400);
  auto unknown = post(R"({"code":"nope"})");
  EXPECT_EQ(unknown.code, 401);
  EXPECT_EQ(body(unknown)["error"], "invalid or expired handoff");
  // A code presented on another host is spent: the right host fails after.
  auth::HandoffTicket t;
  t.Purpose = std::string(auth::kHandoffLogin);
  t.ActorID = t.SubjectID = ann.ID;
  t.Host = "a.test";
  auto code = a.Handoffs->Issue(std::chrono::seconds(60), t).value();
  EXPECT_EQ(post(nlohmann::json{{"code", code}}.dump(), "b.test").code, 401);
  EXPECT_EQ(post(nlohmann::json{{"code", code}}.dump(), "a.test").code, 401);
  EXPECT_EQ(sessions(), 0);
}

TEST_F(AuthAPITest, ReturnAddressesOfSingleSignOn) {
  a.ReturnOrigins = returnto::NewOrigins({"https://app.example.test"});
  auto of = [&](std::string query) { return a.ssoReturnOf(http::NewRequest("GET", "/api/auth/oidc/start?" + query)); };
  EXPECT_FALSE(of("return_to=%2Ffiles"));
  EXPECT_FALSE(of("silent=1"));
  auto done = of("return_to=%2Fapi%2Fauth%2Foidc%2Fdone&silent=TRUE");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->external);
  EXPECT_TRUE(done->silent);
  auto out = of("return_to=" + base::QueryEscape("https://app.example.test/after?x=1") + "&silent=yes");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->external);
  EXPECT_FALSE(out->silent);
  EXPECT_EQ(out->origin, "https://app.example.test");
  // Refused: another origin, a scheme-relative address, one over 256 bytes (audited cut).
  EXPECT_FALSE(of("return_to=" + base::QueryEscape("https://evil.test/")));
  EXPECT_FALSE(of("return_to=" + base::QueryEscape("//evil.test/x")));
  EXPECT_FALSE(of("return_to=" + base::QueryEscape("https://evil.test/" + std::string(300, 'a'))));
  std::string meta;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT metadata_json FROM audit_log WHERE action='auth.return_refused' ORDER BY id DESC LIMIT 1")
                  .Scan(meta));
  auto m = nlohmann::json::parse(meta);
  EXPECT_EQ(m["return_to"].get<std::string>().size(), 259u);
  EXPECT_EQ(m["reason"], "not_listed");
  int64_t rows = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT count(*) FROM audit_log WHERE action='auth.return_refused'").Scan(rows));
  EXPECT_EQ(rows, 3);

  // The failure mark joins an address's own query with "&".
  http::ResponseRecorder w;
  EXPECT_TRUE(failReturn(w, http::NewRequest("GET", "/"), out));
  EXPECT_EQ(w.code, 303);
  EXPECT_EQ(w.Result().Get("Location"), "https://app.example.test/after?x=1&tavmo_sso=failed");
  http::ResponseRecorder none;
  EXPECT_FALSE(failReturn(none, http::NewRequest("GET", "/"), done));

  // The return book gives a state's return once.
  auto book = a.returnBook();
  ASSERT_TRUE(book->put("state-1", *out));
  EXPECT_TRUE(book->take("state-1"));
  EXPECT_FALSE(book->take("state-1"));
  EXPECT_FALSE(book->put("", *out));
}

TEST_F(AuthAPITest, DonePageTellsTheOpenerInTheReadersDirection) {
  auto w = call(&Auth::OIDCDone, http::NewRequest("GET", "/api/auth/oidc/done?lang=ar"));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.Result().Get("Cache-Control"), "no-store");
  EXPECT_TRUE(base::Contains(w.body, "\"tavmo-sso\""));
  auto en = call(&Auth::OIDCDone, http::NewRequest("GET", "/api/auth/oidc/done?lang=en"));
  EXPECT_TRUE(base::Contains(en.body, "dir=\"ltr\""));
}

}  // namespace
}  // namespace tavmo::handlers::authapi
