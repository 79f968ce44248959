// The bot check of the sign-in against the real executable, with a small
// site-verify service of the test's own on loopback: a missing token is
// refused, a provider outage hands out the local challenge, and replays of
// a token or of a solved challenge are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/http/server.h"
#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

using tavmo::testproc::Answer;
using tavmo::testproc::Send;

constexpr const char* kCaptchaAdminPassword = "the captcha test admin password";

// Answers every site-verify call with the status and body in force.
class captchaProvider {
 public:
  std::atomic<int> calls{0};

  captchaProvider() {
    tavmo::http::ServerOptions o;
    o.handler = [this](tavmo::http::ResponseWriter& w, tavmo::http::Request& r) {
      char buf[4096];
      for (;;) {
        auto n = r.Body().Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      int status;
      std::string body;
      {
        std::lock_guard lock(mu_);
        status = status_;
        body = body_;
      }
      ++calls;
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    };
    srv_ = std::move(*tavmo::http::Server::Listen(std::move(o)));
    srv_->Start();
  }
  ~captchaProvider() { (void)srv_->Shutdown(tavmo::base::seconds(2)); }
  std::string url() const { return "http://" + srv_->Addr() + "/turnstile/v0/siteverify"; }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"success":true})";
  std::unique_ptr<tavmo::http::Server> srv_;
};

Answer captchaLogin(int port, nlohmann::json body) {
  body["email"] = "root@example.test";
  if (!body.contains("password")) body["password"] = kCaptchaAdminPassword;
  return Send(port, "POST", "/api/auth/login", "Content-Type: application/json\r\n", body.dump());
}

nlohmann::json captchaJSON(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

std::string captchaSolve(const nlohmann::json& ch) {
  std::string salt = ch["salt"], hash = ch["hash"];
  int64_t max = ch["maxnumber"];
  for (int64_t n = 0; n <= max; ++n) {
    if (tavmo::crypto::Sha256Hex(salt + std::to_string(n)) != hash) continue;
    nlohmann::json sol{{"algorithm", ch["algorithm"]},
                       {"salt", salt},
                       {"hash", hash},
                       {"signature", ch["signature"]},
                       {"number", n}};
    return tavmo::base::Base64Encode(sol.dump());
  }
  return "";
}

TEST(CaptchaExecutable, SignInGateTokensOutageAndReplays) {
  captchaProvider provider;
  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=root@example.test",
           std::string("TAVMO_ADMIN_PASSWORD=") + kCaptchaAdminPassword,
           "TAVMO_SECRET_KEY=captcha test key of thirty-two bytes",
           "CAPTCHA_PROVIDER=turnstile",
           "CAPTCHA_SITE_KEY=site-key",
           "CAPTCHA_SECRET=site-secret",
           "CAPTCHA_VERIFY_TIMEOUT_MS=1000",
           "CAPTCHA_TURNSTILE_SITEVERIFY=" + provider.url()};
  o.name = "captcha";
  tavmo::testproc::Process p(TAVMO_BIN, std::move(o));
  ASSERT_TRUE(p.WaitReady()) << p.Log();

  Answer cfg = Send(p.port(), "GET", "/api/captcha/config");
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  EXPECT_TRUE(cfg.HasHeader("Cache-Control: no-store"));
  EXPECT_EQ(captchaJSON(cfg)["provider"], "turnstile");
  EXPECT_EQ(captchaJSON(cfg)["site_key"], "site-key");

  Answer missing = captchaLogin(p.port(), nlohmann::json::object());
  ASSERT_EQ(missing.status, 422) << missing.body;
  EXPECT_EQ(captchaJSON(missing)["error"], "captcha_required");
  EXPECT_EQ(captchaJSON(missing)["captcha"], "missing_token");
  EXPECT_EQ(provider.calls.load(), 0);

  // A good token signs in once; the same token again is a replay.
  Answer ok = captchaLogin(p.port(), {{"captcha_token", "token-one"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  Answer again = captchaLogin(p.port(), {{"captcha_token", "token-one"}});
  ASSERT_EQ(again.status, 422) << again.body;
  EXPECT_EQ(captchaJSON(again)["captcha"], "replayed");

  // The provider answers 503: the browser gets the local challenge.
  provider.answer(503, "{}");
  Answer outage = captchaLogin(p.port(), {{"captcha_token", "token-two"}});
  ASSERT_EQ(outage.status, 409) << outage.body;
  auto oj = captchaJSON(outage);
  EXPECT_EQ(oj["error"], "captcha_fallback");
  EXPECT_EQ(oj["captcha"], "fallback");
  ASSERT_TRUE(oj.contains("challenge"));
  std::string solution = captchaSolve(oj["challenge"]);
  ASSERT_FALSE(solution.empty());

  Answer solved = captchaLogin(p.port(), {{"captcha_local", solution}});
  EXPECT_EQ(solved.status, 200) << solved.body;
  // The fallback is counted in the metrics the administrator reads.
  std::string session = captchaJSON(solved).value("token", "");
  Answer scraped = Send(p.port(), "GET", "/metrics", "Cookie: tavmo_session=" + session + "\r\n");
  EXPECT_EQ(scraped.status, 200) << scraped.body;
  EXPECT_NE(scraped.body.find("\ntavmo_captcha_fallback_total{cause=\"unreachable\"} 1\n"), std::string::npos)
      << scraped.body.substr(0, 2000);
  Answer replayed = captchaLogin(p.port(), {{"captcha_local", solution}});
  ASSERT_EQ(replayed.status, 422) << replayed.body;
  EXPECT_EQ(captchaJSON(replayed)["error"], "captcha_expired");
  EXPECT_EQ(captchaJSON(replayed)["captcha"], "replayed");

  // The challenge endpoint answers from the running fallback.
  Answer challenge = Send(p.port(), "POST", "/api/captcha/local/challenge");
  EXPECT_EQ(challenge.status, 200) << challenge.body;
  EXPECT_EQ(captchaJSON(challenge)["captcha"], "fallback");

  // A second fallback within ten minutes tells the administrators once,
  // with the cause in words, in each built-in language.
  ASSERT_EQ(captchaLogin(p.port(), {{"captcha_token", "token-three"}}).status, 409);
  std::string notice;
  for (int i = 0; i < 50 && notice.empty(); ++i) {
    notice = tavmo::testproc::CatalogueSQL(p.data() / "instance.sqlite",
                                           "SELECT severity || '|' || title || '|' || body || '|' || "
                                           "json_extract(meta_json, '$.title_tr') FROM notifications WHERE event = "
                                           "'captcha_fallback' AND user_id IS NULL");
    if (notice.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(notice.starts_with("warning|Bot protection fell back to the local check|In the last 10 minutes, 2 forms"))
      << notice;
  EXPECT_NE(notice.find("|Bot koruması yerel denetime geçti"), std::string::npos) << notice;
}

}  // namespace
