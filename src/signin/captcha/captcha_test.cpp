#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "signin/captcha/local.h"
#include "signin/captcha/settings.h"
#include "signin/captcha/verifier.h"
#include "lib/http/server.h"

namespace tavmo::captcha {
namespace {

using std::chrono::seconds;

const base::Time kCaptchaT0 = base::FromUnixSeconds(1'800'000'000);

std::string solutionOf(const Challenge& c, int64_t number, bool upper = false) {
  nlohmann::json j{{"algorithm", c.Algorithm},
                   {"salt", c.Salt},
                   {"hash", upper ? base::ToUpper(c.Hash) : c.Hash},
                   {"signature", upper ? base::ToUpper(c.Signature) : c.Signature},
                   {"number", number}};
  return base::Base64Encode(j.dump());
}

std::string rawSolution(const std::string& json) { return base::Base64RawStdEncode(json); }

TEST(CaptchaLocal, VerifyReasons) {
  Local l;
  l.Key = std::string(32, 'k');
  base::Time now = kCaptchaT0;
  l.Now = [&] { return now; };
  Challenge c = l.IssueWith("00112233445566778899aabbccddeeff", 4242, kCaptchaT0);
  EXPECT_EQ(c.Salt, "00112233445566778899aabbccddeeff?expires=" + std::to_string(1'800'000'600));
  EXPECT_EQ(c.MaxNumber, 200'000);
  auto payload = [&](std::string number, std::string salt = "") {
    return rawSolution(R"({"algorithm":"SHA-256","salt":")" + (salt.empty() ? c.Salt : salt) + R"(","hash":")" +
                       c.Hash + R"(","signature":")" + c.Signature + R"(","number":)" + number + "}");
  };
  Challenge top = l.IssueWith("ff", l.Max(), kCaptchaT0);
  struct {
    std::string name, payload, want;
  } cases[] = {
      {"right", solutionOf(c, 4242), "ok"},
      {"upper-case hash and signature", solutionOf(c, 4242, true), "ok"},
      {"unpadded", payload("4242"), "ok"},
      {"too long", std::string(2049, 'A'), "bad_payload"},
      {"not base64", "!!!", "bad_payload"},
      {"leading zeros", payload("007"), "bad_payload"},
      {"fraction", payload("1.5"), "bad_payload"},
      {"negative", payload("-1"), "bad_number"},
      {"wrong number", payload("4243"), "bad_hash"},
      {"max itself", solutionOf(top, l.Max()), "ok"},
      {"no expiry", payload("4242", "abc"), "bad_salt"},
      {"13-digit expiry", payload("4242", "abc?expires=1234567890123"), "bad_salt"},
      {"forged salt", payload("4242", "00112233445566778899aabbccddeeff?expires=1900000000"), "bad_hash"},
      {"algorithm", rawSolution(R"({"algorithm":"SHA-1","salt":"a?expires=1","hash":"","signature":"","number":1})"),
       "bad_algorithm"},
  };
  for (const auto& tc : cases) EXPECT_EQ(l.Verify(tc.payload).Reason, tc.want) << tc.name;

  // The last "expires" counts; the answer at the expiry second is late.
  EXPECT_EQ(ExpiresOf("x?expires=5&expires=7"), 7);
  EXPECT_EQ(ExpiresOf("x?expires=12345678901234"), std::nullopt);
  now = kCaptchaT0 + seconds(600);
  EXPECT_EQ(l.Verify(solutionOf(c, 4242)).Reason, "expired");

  // A second spend while the first mark runs is a replay.
  now = kCaptchaT0;
  MemoryMarks marks;
  auto consume = [&](const std::string& sig, base::Duration left) {
    return *marks.AddCaptchaMark(base::Background(), "captcha:local:used:" + sig,
                                 base::UnixSeconds(now) + std::chrono::duration_cast<seconds>(left).count(),
                                 base::UnixSeconds(now));
  };
  EXPECT_TRUE(l.Verify(solutionOf(c, 4242), consume).OK);
  EXPECT_EQ(l.Verify(solutionOf(c, 4242), consume).Reason, "replayed");
}

TEST(CaptchaLocal, MemoryMarks) {
  MemoryMarks m;
  auto ctx = base::Background();
  EXPECT_TRUE(*m.AddCaptchaMark(ctx, "a", 100, 50));
  EXPECT_FALSE(*m.AddCaptchaMark(ctx, "a", 200, 99));
  EXPECT_TRUE(*m.AddCaptchaMark(ctx, "a", 200, 100)) << "an ended mark is replaced";
  ASSERT_TRUE(m.PutCaptchaMark(ctx, "b", 10));
  EXPECT_EQ(*m.PruneCaptchaMarks(ctx, 10), 1);
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(**m.CaptchaMarkUntil(ctx, "a"), 200);
}

class captchaRows final : public dbsetting::Store {
 public:
  std::map<std::string, std::string> rows;
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return base::Fail(db::ErrNotFound);
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    rows[std::string(key)] = std::string(value);
    return base::Ok();
  }
};

TEST(CaptchaSettings, ResolveRowsEnvironmentAndDefaults) {
  auto rows = std::make_shared<captchaRows>();
  std::map<std::string, std::string> env;
  Settings s;
  s.Store = rows;
  s.TTL = base::Duration(-1);
  s.Env = [&](const std::string& k) { return env.contains(k) ? env[k] : std::string(); };

  Config c = s.Load(base::Background());
  EXPECT_EQ(c.Provider, "none");
  EXPECT_EQ(c.Forms, Forms());
  EXPECT_EQ(c.VerifyTimeout, seconds(4));
  EXPECT_EQ(c.Sources["provider"], "default");

  rows->rows["captcha.provider"] = "Turnstile";
  env["CAPTCHA_FORMS"] = " Login , file_request,nonsense";
  env["CAPTCHA_SECRET"] = "s3";
  rows->rows["captcha.site_key"] = "site";
  c = s.Load(base::Background());
  EXPECT_EQ(c.Provider, "turnstile");
  EXPECT_EQ(c.Forms, (std::vector<std::string>{"login", "file_request"}));
  EXPECT_EQ(c.Sources["forms"], "env");
  EXPECT_EQ(c.Sources["secret"], "env");
  EXPECT_EQ(c.Misconfiguration(), "");

  struct {
    std::string forms, timeout;
    std::vector<std::string> wantForms;
    base::Duration wantTimeout;
  } cases[] = {
      {"[]", "200", {}, seconds(1)},
      {"not json", "60000", Forms(), seconds(15)},
      {R"(["share_password"])", "0", {"share_password"}, seconds(4)},
      {R"(["LOGIN"])", "soon", {"login"}, seconds(4)},
  };
  for (const auto& tc : cases) {
    rows->rows["captcha.forms"] = tc.forms;
    rows->rows["captcha.verify_timeout_ms"] = tc.timeout;
    c = s.Load(base::Background());
    EXPECT_EQ(c.Forms, tc.wantForms) << tc.forms;
    EXPECT_EQ(c.VerifyTimeout, tc.wantTimeout) << tc.timeout;
  }

  rows->rows["captcha.provider"] = "hcaptcha-like";
  EXPECT_EQ(s.Load(base::Background()).Provider, "none");

  // A sealed secret that does not open is unreadable, not the environment's.
  rows->rows["captcha.provider"] = "recaptcha";
  rows->rows["captcha.secret"] = "enc:v1:AAAA";
  s.Box = *secretbox::Box::New("a key of thirty-two bytes or more!!");
  c = s.Load(base::Background());
  EXPECT_TRUE(c.SecretUnreadable);
  EXPECT_EQ(c.Sources["secret"], "db");
  EXPECT_EQ(c.Misconfiguration(), "secret_unreadable");
}

TEST(CaptchaSettings, PatchValidationAndApply) {
  struct {
    Patch p;
    std::string field;
  } cases[] = {
      {{.Provider = "captchaz"}, "provider"},
      {{.Fallback = "maybe"}, "fallback"},
      {{.Forms = std::vector<std::string>{"Login"}}, "forms"},
      {{.VerifyTimeoutMS = 999}, "verify_timeout_ms"},
      {{.SiteKey = "has space"}, "site_key"},
      {{.Secret = std::string(513, 'x')}, "secret"},
  };
  for (const auto& tc : cases) {
    auto st = tc.p.Validate();
    ASSERT_FALSE(st) << tc.field;
    ASSERT_NE(base::As<Invalid>(st.error()), nullptr);
    EXPECT_EQ(base::As<Invalid>(st.error())->Field, tc.field);
    EXPECT_EQ(st.error().message(), "captcha: bad value for " + tc.field);
  }
  Patch bounds{.VerifyTimeoutMS = 999};
  auto inv = base::As<Invalid>(bounds.Validate().error());
  EXPECT_EQ(inv->Min, 1000);
  EXPECT_EQ(inv->Max, 15000);
  EXPECT_TRUE((Patch{.VerifyTimeoutMS = 0}).Validate());

  auto rows = std::make_shared<captchaRows>();
  Settings s;
  s.Store = rows;
  rows->rows["captcha.verify_timeout_ms"] = "3000";
  // Earlier fields are saved even when the secret cannot be sealed.
  auto [changed, st] = s.Apply(base::Background(), Patch{.Provider = "TURNSTILE",
                                                         .Secret = "sekrit",
                                                         .Forms = std::vector<std::string>{"login"},
                                                         .VerifyTimeoutMS = 0});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrNoSecretKey));
  EXPECT_EQ(changed, (std::vector<std::string>{"provider", "verify_timeout_ms", "forms"}));
  EXPECT_EQ(rows->rows["captcha.provider"], "turnstile");
  EXPECT_EQ(rows->rows["captcha.verify_timeout_ms"], "");
  EXPECT_EQ(rows->rows["captcha.forms"], R"(["login"])");

  s.Box = *secretbox::Box::New("a key of thirty-two bytes or more!!");
  auto [changed2, st2] = s.Apply(base::Background(), Patch{.SiteKey = "site", .Secret = " sekrit "});
  ASSERT_TRUE(st2);
  EXPECT_EQ(changed2, (std::vector<std::string>{"site_key", "secret"}));
  EXPECT_TRUE(rows->rows["captcha.secret"].starts_with("enc:v1:"));
  Config c = s.Load(base::Background());
  EXPECT_EQ(c.Secret, "sekrit");
  EXPECT_TRUE(s.GetStored(base::Background()).HasSecret);
}

// A provider's site-verify endpoint on loopback, answering what the test sets.
class fakeSiteverify {
 public:
  std::atomic<int> status{200};
  std::string body = R"({"success":true})";
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string lastForm;

  fakeSiteverify() {
    http::ServerOptions o;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) {
      std::string got;
      char buf[4096];
      for (;;) {
        auto n = r.Body().Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      std::string answer;
      {
        std::lock_guard lock(mu);
        lastForm = got;
        answer = body;
      }
      ++calls;
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status.load());
      (void)w.Write(answer);
    };
    srv = std::move(*http::Server::Listen(std::move(o)));
    srv->Start();
  }
  ~fakeSiteverify() { (void)srv->Shutdown(seconds(2)); }
  std::string url() const { return "http://" + srv->Addr() + "/siteverify"; }
  void answer(int st, std::string b) {
    std::lock_guard lock(mu);
    status = st;
    body = std::move(b);
  }

 private:
  std::unique_ptr<http::Server> srv;
};

class CaptchaVerifierTest : public ::testing::Test {
 protected:
  fakeSiteverify provider;
  std::shared_ptr<captchaRows> rows = std::make_shared<captchaRows>();
  std::map<std::string, std::string> env;
  base::Time now = kCaptchaT0;
  Verifier v;
  std::vector<std::string> alarms;
  base::Context ctx = base::Background();

  void SetUp() override {
    auto s = std::make_shared<Settings>();
    s->Store = rows;
    s->TTL = base::Duration(-1);
    s->Env = [this](const std::string& k) { return env.contains(k) ? env[k] : std::string(); };
    env = {{"CAPTCHA_PROVIDER", "turnstile"},
           {"CAPTCHA_SITE_KEY", "site"},
           {"CAPTCHA_SECRET", "sekrit"},
           {"CAPTCHA_VERIFY_TIMEOUT_MS", "1000"}};
    v.Settings = s;
    v.Local.Key = std::string(32, 'L');
    v.Siteverify = {{"turnstile", "  " + provider.url() + " "}};
    v.Now = [this] { return now; };
    v.Alarms.Fallback = [this](int64_t n, base::Duration, const std::string& cause, const std::string&) {
      alarms.push_back("fallback:" + std::to_string(n) + ":" + cause);
    };
    v.Alarms.Misconfigured = [this](const std::string& reason, const std::string&) {
      alarms.push_back("misconfigured:" + reason);
    };
  }
  Fields token(std::string t) { return Fields{.CaptchaToken = std::move(t)}; }
};

TEST_F(CaptchaVerifierTest, TokensPassOnceAndRefusalsAreClassified) {
  EXPECT_EQ(v.Check(ctx, "login", {}, "").Reason, "missing_token");
  auto r = v.Check(ctx, "login", token("tok-1"), "203.0.113.4");
  EXPECT_EQ(r.Status, "passed");
  EXPECT_EQ(r.Reason, "provider");
  {
    std::lock_guard lock(provider.mu);
    EXPECT_EQ(provider.lastForm, "secret=sekrit&response=tok-1&remoteip=203.0.113.4");
  }
  r = v.Check(ctx, "login", token("tok-1"), "");
  EXPECT_EQ(r.Reason, "replayed");
  EXPECT_EQ(provider.calls.load(), 1) << "a replay is refused without asking the provider";

  EXPECT_EQ(v.Check(ctx, "login", token("bad token!"), "").Reason, "bad_token");
  EXPECT_EQ(v.Check(ctx, "login", token(std::string(3000, 'a')), "").Reason, "bad_token");

  provider.answer(400, R"({"success":false,"error-codes":["timeout-or-duplicate"]})");
  r = v.Check(ctx, "login", token("tok-2"), "");
  EXPECT_EQ(r.Status, "invalid");
  EXPECT_EQ(r.Reason, "token_expired");
  EXPECT_FALSE(v.FallbackActive(ctx));

  env["CAPTCHA_FORMS"] = "share_password";
  EXPECT_EQ(v.Check(ctx, "login", {}, "").Status, "skipped");
}

TEST_F(CaptchaVerifierTest, OutageFallsBackToTheLocalChallenge) {
  provider.answer(503, "{}");
  auto r = v.Check(ctx, "login", token("tok-3"), "");
  ASSERT_EQ(r.Status, "fallback");
  EXPECT_EQ(r.Reason, "provider_unreachable");
  EXPECT_EQ(r.HTTPStatus(), 409);
  ASSERT_TRUE(r.Challenge);
  EXPECT_EQ(provider.calls.load(), 2) << "one retry";
  EXPECT_TRUE(alarms.empty()) << "one activation in a window raises no alarm";

  // Solve the challenge as the browser does.
  int64_t found = -1;
  for (int64_t n = 0; n <= r.Challenge->MaxNumber && found < 0; ++n)
    if (HashFor(r.Challenge->Salt, n) == r.Challenge->Hash) found = n;
  ASSERT_GE(found, 0);
  Fields local{.CaptchaLocal = solutionOf(*r.Challenge, found)};
  auto pass = v.Check(ctx, "login", local, "");
  EXPECT_EQ(pass.Status, "passed");
  EXPECT_EQ(pass.Reason, "local");
  EXPECT_EQ(v.Check(ctx, "login", local, "").Reason, "replayed");

  // A second activation in the window raises one alarm.
  (void)v.Check(ctx, "login", token("tok-4"), "");
  (void)v.Check(ctx, "login", token("tok-5"), "");
  EXPECT_EQ(alarms, std::vector<std::string>{"fallback:2:http_503"});
  EXPECT_EQ(v.FallbackTotal(), 3);

  // Two minutes after the last activation the local answer is no longer taken.
  now += seconds(121);
  EXPECT_EQ(v.Check(ctx, "login", local, "").Reason, "fallback_inactive");

  env["CAPTCHA_FALLBACK"] = "off";
  r = v.Check(ctx, "login", token("tok-6"), "");
  EXPECT_EQ(r.Status, "unavailable");
  EXPECT_EQ(r.Reason, "http_503");
  EXPECT_EQ(r.HTTPStatus(), 503);
}

TEST_F(CaptchaVerifierTest, MisconfigurationAlarmsOnceAnHour) {
  provider.answer(200, R"({"success":false,"error-codes":["invalid-input-secret"]})");
  auto r = v.Check(ctx, "login", token("tok-7"), "");
  EXPECT_EQ(r.Status, "fallback");
  EXPECT_EQ(r.Reason, "misconfigured:invalid-input-secret");
  (void)v.Check(ctx, "login", token("tok-8"), "");
  EXPECT_EQ(std::count(alarms.begin(), alarms.end(), "misconfigured:invalid-input-secret"), 1);
  now += std::chrono::hours(1);
  (void)v.Check(ctx, "login", token("tok-9"), "");
  EXPECT_EQ(std::count(alarms.begin(), alarms.end(), "misconfigured:invalid-input-secret"), 2);
}

TEST_F(CaptchaVerifierTest, BrowserConfigurationChallengeAnswerAndProbe) {
  auto pub = v.Public(ctx);
  EXPECT_EQ(pub.Provider, "turnstile");
  EXPECT_EQ(pub.SiteKey, "site");
  EXPECT_FALSE(pub.FallbackActive);

  provider.answer(200, R"({"success":false,"error-codes":["invalid-input-response"]})");
  auto [st, body] = v.ChallengeAnswer(ctx);
  EXPECT_EQ(st, 409);
  EXPECT_EQ(body["captcha"], "provider");
  EXPECT_FALSE(v.FallbackActive(ctx));

  provider.answer(502, "");
  std::tie(st, body) = v.ChallengeAnswer(ctx);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(body["captcha"], "fallback");
  EXPECT_TRUE(body["challenge"].contains("signature"));
  EXPECT_TRUE(v.Public(ctx).FallbackActive);

  Config draft = v.Config(ctx);
  draft.Secret.clear();
  int before = provider.calls.load();
  EXPECT_EQ(v.ProbeWith(ctx, draft).Misconfigured, "secret_missing");
  EXPECT_EQ(provider.calls.load(), before);
  provider.answer(200, R"({"success":false,"error-codes":["invalid-input-response"]})");
  draft = v.Config(ctx);
  draft.SiteKey.clear();
  auto probe = v.ProbeWith(ctx, draft);
  EXPECT_TRUE(probe.Reachable);
  EXPECT_TRUE(probe.SecretOK);

  env["CAPTCHA_PROVIDER"] = "none";
  pub = v.Public(ctx);
  EXPECT_EQ(pub.Provider, "none");
  EXPECT_FALSE(pub.SiteKey);
  EXPECT_TRUE(pub.Forms.empty());
  EXPECT_EQ(v.ChallengeAnswer(ctx).first, 404);
}

TEST_F(CaptchaVerifierTest, PassesSpendOnceForTheirScope) {
  auto [pass, expires] = v.IssuePass("file_request:abc");
  EXPECT_EQ(expires, kCaptchaT0 + seconds(600));
  EXPECT_FALSE(v.SpendPass(ctx, pass, "file_request:other"));
  auto dot = pass.find('.');
  std::string upper = pass.substr(0, dot + 1) + base::ToUpper(pass.substr(dot + 1));
  EXPECT_TRUE(v.SpendPass(ctx, upper, "file_request:abc"));
  EXPECT_FALSE(v.SpendPass(ctx, pass, "file_request:abc")) << "spent";
  auto [late, _] = v.IssuePass("s");
  now += seconds(601);
  EXPECT_FALSE(v.SpendPass(ctx, late, "s"));
  EXPECT_FALSE(v.SpendPass(ctx, "no-dot", "s"));
  EXPECT_FALSE(v.SpendPass(ctx, std::string(513, 'a') + ".b", "s"));
}

}  // namespace
}  // namespace tavmo::captcha
