// Desktop and connect sign-in over a real catalogue: completion, the
// connect check, the one-try exchange, the limiter and the waiting list.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/authapi/desktop_auth.h"

namespace tavmo::handlers::authapi {
namespace {

const std::string kVerifier = "a verifier of the desktop app, long enough to be a real one";

std::string challengeOf(std::string_view verifier) { return base::Base64RawURLEncode(crypto::Sha256(verifier)); }

class DesktopAuthTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ann = store->CreateUser(ctx, "ann@example.test", "", "user", "", "").value();
    vic = store->CreateUser(ctx, "vic@example.test", "", "viewer", "", "").value();
    origins = returnto::NewOrigins({"https://app.example.test"});
    d = std::make_shared<DesktopAuth>(store, kit::NewACL(store), origins);
    d->now = [this] { return clockAt; };
  }

  http::ResponseRecorder as(const model::User* u, void (DesktopAuth::*op)(http::ResponseWriter&, http::Request&),
                            std::string body, std::string ip = "192.0.2.7:5000") {
    auto r = http::NewRequest("POST", "/api/auth/x", std::move(body));
    r.remote_addr = ip;
    if (u != nullptr) r.SetContext(auth::WithUser(r.Context(), store->GetUser(ctx, u->ID).value()));
    http::ResponseRecorder w;
    ((*d).*op)(w, r);
    return w;
  }
  http::ResponseRecorder complete(const model::User& u, nlohmann::json body) {
    return as(&u, &DesktopAuth::Complete, body.dump());
  }
  http::ResponseRecorder exchange(nlohmann::json body, bool connect = false, std::string ip = "192.0.2.7:5000") {
    return as(nullptr, connect ? &DesktopAuth::ConnectExchange : &DesktopAuth::Exchange, body.dump(), ip);
  }
  std::vector<std::string> auditReasons(std::string_view action) {
    std::vector<std::string> out;
    auto rows = db_.Query(ctx, "SELECT metadata_json FROM audit_log WHERE action=? ORDER BY id", std::string(action));
    while (rows && rows->Next()) {
      std::string meta;
      if (rows->Scan(meta)) {
        auto j = nlohmann::json::parse(meta);
        out.push_back(j.value("reason", j.value("source", "")));
      }
    }
    return out;
  }
  static nlohmann::json body(const http::ResponseRecorder& w) { return nlohmann::json::parse(w.body); }

  model::User ann, vic;
  std::shared_ptr<returnto::Origins> origins;
  std::shared_ptr<DesktopAuth> d;
  base::Time clockAt = base::Now();
};

TEST_F(DesktopAuthTest, DesktopGrantIsGoodForOneTryAndTheTokenIsStoredHashed) {
  nlohmann::json start{{"state", "s1"}, {"challenge", challengeOf(kVerifier)}};
  auto done = complete(ann, start);
  ASSERT_EQ(done.code, 200) << done.body;
  std::string code = body(done)["code"];
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(body(done)["email"], "ann@example.test");

  auto wrong = exchange({{"state", "s1"}, {"code", code}, {"verifier", "not the verifier"}});
  EXPECT_EQ(wrong.code, 403);
  EXPECT_EQ(body(wrong), (nlohmann::json{{"error", "code or verifier mismatch"}}));
  auto spent = exchange({{"state", "s1"}, {"code", code}, {"verifier", kVerifier}});
  EXPECT_EQ(spent.code, 400);
  EXPECT_EQ(body(spent), (nlohmann::json{{"error", "unknown or expired authorization"}}));

  // A desktop grant has no return address, so an exchange naming one fails.
  code = body(complete(ann, start))["code"];
  auto named = exchange({{"state", "s1"}, {"code", code}, {"verifier", kVerifier}, {"redirect_uri", "https://x"}});
  EXPECT_EQ(named.code, 403);

  code = body(complete(ann, start))["code"];
  auto ok = exchange({{"state", "s1"}, {"code", code}, {"verifier", kVerifier}});
  ASSERT_EQ(ok.code, 200) << ok.body;
  std::string token = body(ok)["token"];
  EXPECT_EQ(body(ok)["email"], "ann@example.test");
  auto row = store->GetAPITokenByHash(ctx, auth::apitoken::HashToken(token));
  ASSERT_TRUE(row) << "the token is kept by its SHA-256";
  EXPECT_EQ(row->TokenHash, crypto::Sha256Hex(token));
  EXPECT_EQ(row->Scopes, "read,write,delete,comments:rw");
  EXPECT_EQ(row->Source, "desktop");
  EXPECT_EQ(row->Kind, "user");
  EXPECT_EQ(row->Label, "tavmo desktop");
  EXPECT_EQ(d->waiting(), 0u);
  EXPECT_EQ(auditReasons("auth.connect_exchange_refused"),
            (std::vector<std::string>{"code_or_verifier", "redirect_uri"}));
  EXPECT_EQ(auditReasons("auth.connect_token_issued"), (std::vector<std::string>{"desktop"}));
}

TEST_F(DesktopAuthTest, CompletionRefusals) {
  std::string challenge = challengeOf(kVerifier);
  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "bad json"},
      {"{nope", 400, "bad json"},
      {R"({"state":5,"challenge":"c"})", 400, "bad json"},
      {R"({"state":"s","challenge":"c","allow":"yes"})", 400, "bad json"},
      {nlohmann::json{{"state", std::string(513, 's')}, {"challenge", challenge}}.dump(), 400,
       "state and challenge required"},
      {nlohmann::json{{"state", "s"}, {"challenge", "   "}}.dump(), 400, "state and challenge required"},
  };
  for (const auto& c : cases) {
    auto w = as(&ann, &DesktopAuth::Complete, c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(body(w), (nlohmann::json{{"error", c.error}})) << c.body;
  }
  auto anon = as(nullptr, &DesktopAuth::Complete, R"({"state":"s","challenge":"c"})");
  EXPECT_EQ(anon.code, 401);

  auto r = http::NewRequest("POST", "/api/auth/desktop/complete", R"({"state":"s","challenge":"c"})");
  auto tok = std::make_shared<model::APIToken>();
  tok->ID = 9;
  tok->UserID = ann.ID;
  base::Context c = auth::WithUser(r.Context(), ann);
  r.SetContext(auth::WithToken(c, tok));
  http::ResponseRecorder w;
  d->Complete(w, r);
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(body(w)["reason"], "session_required");
  EXPECT_EQ(d->waiting(), 0u);
}

TEST_F(DesktopAuthTest, ScopesOfViewersAndOfConnectRequests) {
  auto viewer = complete(vic, {{"state", "v"}, {"challenge", challengeOf(kVerifier)}});
  ASSERT_EQ(viewer.code, 200) << viewer.body;
  auto ok = exchange({{"state", "v"}, {"code", body(viewer)["code"]}, {"verifier", kVerifier}});
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(store->GetAPITokenByHash(ctx, auth::apitoken::HashToken(body(ok)["token"].get<std::string>()))->Scopes,
            "read,write,comments:rw");

  struct {
    const model::User* who;
    std::string scope;
    std::string want;
    std::vector<std::string> verbs;
    bool comments;
  } cases[] = {
      {&ann, "write+delete comments", "read,write,delete,comments:rw", {"read", "write", "delete"}, true},
      {&ann, "DELETE,Write", "read,write,delete", {"read", "write", "delete"}, false},
      {&ann, "", "read", {"read"}, false},
      {&ann, "admin mcp comments:rw", "read,comments:rw", {"read"}, true},
      {&vic, "write delete comments", "read", {"read"}, false},
  };
  for (const auto& c : cases) {
    auto w = as(c.who, &DesktopAuth::Check,
                nlohmann::json{{"state", "st"}, {"redirect_uri", "https://app.example.test/cb"}, {"scope", c.scope}}
                    .dump());
    ASSERT_EQ(w.code, 200) << c.scope << ": " << w.body;
    EXPECT_EQ(body(w)["scope"], c.want) << c.scope;
    EXPECT_EQ(body(w)["verbs"], c.verbs) << c.scope;
    EXPECT_EQ(body(w)["comments"], c.comments) << c.scope;
  }
}

TEST_F(DesktopAuthTest, ConnectCheckAnswersAndRefusals) {
  auto w = as(&ann, &DesktopAuth::Check,
              nlohmann::json{{"state", "st"}, {"redirect_uri", "https://app.example.test/cb?x=1"}, {"name", "Notes"}}
                  .dump());
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(body(w)["host"], "app.example.test");
  EXPECT_EQ(body(w)["origin"], "https://app.example.test");
  EXPECT_EQ(body(w)["name"], "Notes");
  EXPECT_EQ(body(w)["email"], "ann@example.test");
  EXPECT_EQ(body(w)["deny_url"], "https://app.example.test/cb?x=1&error=access_denied&state=st");
  EXPECT_EQ(d->waiting(), 0u);

  struct {
    std::string redirect;
    std::string state;
    int status;
    std::string code;
    std::string reason;
  } cases[] = {
      {"https://other.example.test/cb", "st", 400, "connect_redirect_not_listed", "not_listed"},
      {"https://app.example.test/cb#frag", "st", 400, "connect_redirect_invalid", ""},
      {"", "st", 400, "connect_request_invalid", ""},
      {"https://app.example.test/cb", "", 400, "connect_request_invalid", ""},
      {"https://app.example.test/cb", std::string(513, 's'), 400, "connect_request_invalid", ""},
  };
  for (const auto& c : cases) {
    auto r = as(&ann, &DesktopAuth::Check, nlohmann::json{{"state", c.state}, {"redirect_uri", c.redirect}}.dump());
    EXPECT_EQ(r.code, c.status) << c.redirect;
    EXPECT_EQ(body(r)["error"], c.code) << c.redirect;
    if (!c.reason.empty()) {
      EXPECT_EQ(body(r)["reason"], c.reason) << c.redirect;
    }
  }
  auto named = as(&ann, &DesktopAuth::Check,
                  nlohmann::json{{"state", "st"}, {"redirect_uri", "https://other.example.test/cb"}}.dump());
  EXPECT_NE(body(named)["message"].get<std::string>().find("other.example.test"), std::string::npos);

  origins->Set({});
  auto off = as(&ann, &DesktopAuth::Check,
                nlohmann::json{{"state", "st"}, {"redirect_uri", "https://app.example.test/cb"}}.dump());
  EXPECT_EQ(off.code, 403);
  EXPECT_EQ(body(off)["error"], "connect_not_enabled");
  EXPECT_EQ(body(off)["reason"], "no_list");
  EXPECT_EQ(body(off)["params"]["host"], "app.example.test");
}

TEST_F(DesktopAuthTest, ConnectCompletionAndItsExchange) {
  std::string challenge = challengeOf(kVerifier);
  nlohmann::json req{{"state", "c1"},     {"challenge", challenge}, {"redirect_uri", "https://app.example.test/cb"},
                     {"name", "Notes"},   {"scope", "write"},       {"label", "ignored"}};
  nlohmann::json refused = req;
  refused["allow"] = false;
  EXPECT_EQ(body(complete(ann, refused))["error"], "connect_consent_required");
  req["allow"] = true;
  nlohmann::json badChallenge = req;
  badChallenge["challenge"] = "plain-challenge";
  auto bad = complete(ann, badChallenge);
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(body(bad)["error"], "connect_request_invalid");
  EXPECT_EQ(body(bad)["reason"], "challenge");

  auto done = complete(ann, req);
  ASSERT_EQ(done.code, 200) << done.body;
  std::string code = body(done)["code"];
  EXPECT_EQ(body(done)["redirect"], "https://app.example.test/cb?code=" + code + "&state=c1");
  EXPECT_EQ(auditReasons("auth.connect_allowed").size(), 1u);

  // A trailing slash is another address.
  auto slash = exchange(
      {{"state", "c1"}, {"code", code}, {"verifier", kVerifier}, {"redirect_uri", "https://app.example.test/cb/"}},
      true);
  EXPECT_EQ(slash.code, 403);
  EXPECT_EQ(auditReasons("auth.connect_exchange_refused"), (std::vector<std::string>{"redirect_uri"}));

  code = body(complete(ann, req))["code"];
  auto ok = exchange(
      {{"state", "c1"}, {"code", code}, {"verifier", kVerifier}, {"redirect_uri", "https://app.example.test/cb"}},
      true);
  ASSERT_EQ(ok.code, 200) << ok.body;
  auto row = store->GetAPITokenByHash(ctx, auth::apitoken::HashToken(body(ok)["token"].get<std::string>()));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Source, "connect");
  EXPECT_EQ(row->Scopes, "read,write");
  EXPECT_EQ(row->Label, "Notes (app.example.test)");

  // With no trusted address the connect exchange refuses before the body.
  origins->Set({});
  auto off = as(nullptr, &DesktopAuth::ConnectExchange, "{nope");
  EXPECT_EQ(off.code, 403);
  EXPECT_EQ(body(off)["error"], "connect_not_enabled");
  EXPECT_EQ(body(off)["reason"], "no_list");
}

TEST_F(DesktopAuthTest, AccountsDisabledOrGrantsExpiredMeanwhile) {
  nlohmann::json start{{"state", "s"}, {"challenge", challengeOf(kVerifier)}};
  std::string code = body(complete(ann, start))["code"];
  ASSERT_TRUE(store->SetUserEnabled(ctx, ann.ID, false));
  auto off = exchange({{"state", "s"}, {"code", code}, {"verifier", kVerifier}});
  EXPECT_EQ(off.code, 403);
  EXPECT_EQ(body(off), (nlohmann::json{{"error", "this account may not hold this credential"}}));
  EXPECT_EQ(auditReasons("auth.connect_exchange_refused"), (std::vector<std::string>{"account"}));

  code = body(complete(vic, start))["code"];
  clockAt += std::chrono::minutes(10);
  auto late = exchange({{"state", "s"}, {"code", code}, {"verifier", kVerifier}});
  EXPECT_EQ(late.code, 400);
  EXPECT_EQ(body(late)["error"], "unknown or expired authorization");
}

TEST_F(DesktopAuthTest, ExchangesAreLimitedPerNetwork) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(exchange({{"state", "none"}}, false, "[2001:db8::" + std::to_string(i + 1) + "]:1").code, 400) << i;
  }
  auto limited = exchange({{"state", "none"}}, false, "[2001:db8::ff]:1");
  EXPECT_EQ(limited.code, 429);
  EXPECT_EQ(limited.Result().Get("Retry-After"), "60");
  EXPECT_EQ(body(limited)["error"], "connect_rate_limited");
  EXPECT_EQ(exchange({{"state", "none"}}, true, "[2001:db8:1::1]:1").code, 400) << "another /64";
  clockAt += std::chrono::minutes(1);
  EXPECT_EQ(exchange({{"state", "none"}}, false, "[2001:db8::5]:1").code, 400);
  EXPECT_EQ(exchange({{"state", "none"}}, false, "[2001:db8::5]:1").code, 429);
}

TEST(OAuthLimiter, BucketsAndTheirCap) {
  kit::OAuthLimiter l;
  base::Time t = base::Now();
  for (size_t i = 0; i < kit::OAuthLimiter::kMaxBuckets; ++i) ASSERT_TRUE(l.allowKey("n" + std::to_string(i), t));
  // Every bucket is short of full: a new network is refused.
  EXPECT_FALSE(l.allowKey("new", t));
  // A minute later they are full again and make room.
  EXPECT_TRUE(l.allowKey("new", t + std::chrono::minutes(1)));

  EXPECT_EQ(kit::OAuthNetworkOf("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(kit::OAuthNetworkOf("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(kit::OAuthNetworkOf("not an address"), "not an address");
}

TEST(OAuthChallenge, OnlyS256Challenges) {
  EXPECT_TRUE(kit::OAuthChallengeValid(challengeOf("v")));
  for (std::string bad : {std::string(""), std::string(43, '*'), challengeOf("v") + "A",
                          challengeOf("v").substr(0, 42) + "=", std::string(42, 'A')}) {
    EXPECT_FALSE(kit::OAuthChallengeValid(bad)) << bad;
  }
}

TEST_F(DesktopAuthTest, TheWaitingListIsBounded) {
  desktopPending g;
  g.userID = ann.ID;
  for (size_t i = 0; i < DesktopAuth::kMaxPending; ++i) {
    ASSERT_TRUE(d->park("state-" + std::to_string(i), g, std::chrono::minutes(10))) << i;
  }
  auto full = complete(ann, {{"state", "one more"}, {"challenge", challengeOf(kVerifier)}});
  EXPECT_EQ(full.code, 503);
  EXPECT_EQ(body(full)["error"], "too many sign-ins waiting for their app; try again in a few minutes");
  EXPECT_EQ(complete(ann, {{"state", "state-7"}, {"challenge", challengeOf(kVerifier)}}).code, 200);
  clockAt += std::chrono::minutes(11);
  EXPECT_EQ(complete(ann, {{"state", "one more"}, {"challenge", challengeOf(kVerifier)}}).code, 200);
  EXPECT_EQ(d->waiting(), 1u);
}

TEST(ConnectNames, CleanedAndClipped) {
  std::string name = "My\tnotes \xE2\x80\x8D app";  // a tab and a zero-width joiner
  name += " \x01" + std::string(70, 'x') + "\xEF\xBF\xBD";
  std::string shown = connectName(name);
  EXPECT_EQ(shown, "My notes app " + std::string(47, 'x'));
  EXPECT_EQ(connectName("  \t  "), "");
  EXPECT_EQ(clipRunes("\xC3\xA9t\xC3\xA9 ", 3), "\xC3\xA9t\xC3\xA9");
}

TEST_F(DesktopAuthTest, LabelsAddTheHostAndStopAtEighty) {
  std::string longName(60, 'n');
  auto w = as(&ann, &DesktopAuth::Complete,
              nlohmann::json{{"state", "l"},
                             {"challenge", challengeOf(kVerifier)},
                             {"redirect_uri", "https://app.example.test/cb"},
                             {"name", longName},
                             {"allow", true}}
                  .dump());
  ASSERT_EQ(w.code, 200) << w.body;
  auto ok = exchange(
      {{"state", "l"}, {"code", body(w)["code"]}, {"verifier", kVerifier}, {"redirect_uri", "https://app.example.test/cb"}},
      true);
  ASSERT_EQ(ok.code, 200) << ok.body;
  auto row = store->GetAPITokenByHash(ctx, auth::apitoken::HashToken(body(ok)["token"].get<std::string>()));
  EXPECT_EQ(row->Label, (longName + " (app.example.test)").substr(0, 80));
}

}  // namespace
}  // namespace tavmo::handlers::authapi
