#include "content/onlyoffice/trust.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/testdir.h"
#include "content/onlyoffice/jwt.h"
#include "lib/http/answers.h"
#include "lib/http/server.h"

namespace tavmo::onlyoffice {
namespace {

constexpr const char* kTrustSecret = "callback-secret";

// A token made by the library a document server's side signs with
// (Debian's python3-jwt); empty when it is missing.
std::string trustPythonSign(const nlohmann::json& claims, const std::string& secret) {
  if (!std::filesystem::exists("/usr/bin/python3")) return "";
  std::string out = base::CommandOutput(
      "/usr/bin/python3 -c 'import jwt,json,sys;print(jwt.encode(json.loads(sys.argv[1]),sys.argv[2],"
      "algorithm=\"HS256\"))' '" +
      claims.dump() + "' '" + secret + "' 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(CallbackTrust, ClaimsOfTokensSignedElsewhere) {
  if (trustPythonSign({{"a", 1}}, "s").empty()) {
    GTEST_SKIP() << "/usr/bin/python3 with python3-jwt is not installed (scripts/deps.sh)";
  }
  const base::Time now = base::FromUnixSeconds(1'800'000'000);
  const int64_t t = 1'800'000'000;
  const nlohmann::json body = {{"key", "k"}, {"status", 2}};
  auto with = [&](nlohmann::json extra) {
    nlohmann::json c = body;
    c.update(extra);
    return c;
  };
  struct Case {
    const char* name;
    nlohmann::json claims;
    const base::Sentinel* fails;  // null: accepted
    int64_t status = 0;
  };
  std::vector<Case> cases{
      {"payload only, status 2.0", {{"payload", {{"key", "k"}, {"status", 2.0}}}}, nullptr, 2},
      {"status 2.5", {{"payload", {{"key", "k"}, {"status", 2.5}}}}, &kErrNotCallback},
      {"status as text", with({{"status", "2"}}), &kErrNotCallback},
      {"blank key", with({{"key", "  "}}), &kErrNotCallback},
      {"no status", {{"key", "k"}}, &kErrNotCallback},
      {"exp 4 minutes past", with({{"exp", t - 240}}), nullptr, 2},
      {"exp 6 minutes past", with({{"exp", t - 360}}), &kErrTokenExpired},
      {"exp as text", with({{"exp", std::to_string(t + 60)}}), &kErrTokenTimes},
      {"exp null counts as absent", with({{"exp", nullptr}}), nullptr, 2},
      {"nbf 6 minutes ahead", with({{"nbf", t + 360}}), &kErrTokenNotYet},
      {"nbf 4 minutes ahead", with({{"nbf", t + 240}}), nullptr, 2},
      {"iat 64 minutes old", with({{"iat", t - 64 * 60}}), nullptr, 2},
      {"iat 66 minutes old", with({{"iat", t - 66 * 60}}), &kErrTokenTooOld},
      {"iat 66 minutes old with exp ahead", with({{"iat", t - 66 * 60}, {"exp", t + 60}}), nullptr, 2},
      {"exp half a second past the skew, fraction cut off", with({{"exp", t - 300.5}}), &kErrTokenExpired},
      {"exp at the skew", with({{"exp", t - 300}}), nullptr, 2},
      {"an editor configuration", with({{"editorConfig", {{"mode", "edit"}}}}), &kErrEditorNotCallback},
      {"an editor document inside payload",
       {{"payload", {{"key", "k"}, {"status", 2}, {"document", {{"key", "k"}}}}}},
       &kErrEditorNotCallback},
      {"issuer and audience are ignored", with({{"iss", "elsewhere"}, {"aud", "x"}}), nullptr, 2},
      {"status 6", with({{"status", 6}}), nullptr, 6},
  };
  for (const auto& c : cases) {
    std::string tok = trustPythonSign(c.claims, kTrustSecret);
    ASSERT_FALSE(tok.empty()) << c.name;
    auto got = callbackFromToken(tok, kTrustSecret, now);
    if (c.fails == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Status, c.status) << c.name;
      EXPECT_EQ(got->Key, "k") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.fails)) << c.name << ": " << got.error().message();
      EXPECT_EQ(got.error().message(), c.fails->message()) << c.name;
    }
  }

  // The signature is checked before anything is read.
  std::string tok = trustPythonSign(body, "another secret");
  auto wrong = callbackFromToken(tok, kTrustSecret, now);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), kErrJWTBadSignature));
}

TEST(CallbackTrust, PayloadFieldsAndUsers) {
  const base::Time now = base::FromUnixSeconds(1'800'000'000);
  nlohmann::json claims = {{"payload",
                            {{"key", " k1 "},
                             {"status", 2},
                             {"URL", "https://docs.example/cache/x.docx"},
                             {"filetype", "docx"},
                             {"token", "inner"},
                             {"users", {7, "12", 3.9, true, nullptr}}}}};
  auto tok = signHS256(claims, kTrustSecret);
  ASSERT_TRUE(tok);
  auto got = callbackFromToken(*tok, kTrustSecret, now);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Key, " k1 ");
  EXPECT_EQ(got->URL, "https://docs.example/cache/x.docx");
  EXPECT_EQ(got->FileType, "docx");
  EXPECT_EQ(got->Token, "");
  EXPECT_EQ(got->Users, (std::vector<std::string>{"7", "12", "3"}));

  auto listed = claimUsers(nlohmann::json{{"users", {7, "12", 3.9, true, nullptr}}});
  EXPECT_TRUE(listed.Listed);
  EXPECT_EQ(listed.Users, (std::vector<std::string>{"7", "12", "3"}));
  for (const auto& none : {nlohmann::json::object(), nlohmann::json{{"users", "7"}}}) {
    auto u = claimUsers(none);
    EXPECT_FALSE(u.Listed) << none.dump();
    EXPECT_TRUE(u.Users.empty()) << none.dump();
  }
  EXPECT_TRUE(claimUsers(nlohmann::json{{"users", nlohmann::json::array()}}).Listed);

  // A field of the wrong kind is refused with the fixed error and the
  // reason after it.
  auto bad = signHS256({{"key", "k"}, {"status", 2}, {"url", 5}}, kTrustSecret);
  ASSERT_TRUE(bad);
  auto refused = callbackFromToken(*bad, kTrustSecret, now);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrNotCallback));
  EXPECT_TRUE(refused.error().message().starts_with("the token is not a document server callback: "))
      << refused.error().message();
}

TEST(CallbackTrust, WhereTheTokenIsFound) {
  struct Case {
    const char* name;
    std::string auth, body;
    std::string token;  // empty: fails
    std::string fails;  // the failure's beginning
  };
  std::vector<Case> cases{
      {"body token", "", R"({"token":" abc "})", "abc", ""},
      {"body token in another case", "", R"({"Token":"abc"})", "abc", ""},
      {"body token wins over the header", "Bearer hdr", R"({"token":"abc"})", "abc", ""},
      {"blank body token, header used", "Bearer  hdr ", R"({"token":"   "})", "hdr", ""},
      {"lower-case scheme is no token", "bearer hdr", R"({"token":""})", "", "the callback is not signed"},
      {"scheme alone", "Bearer ", R"({})", "", "the callback is not signed"},
      {"body not JSON, good header", "Bearer hdr", "token=abc", "", "bad json: "},
      {"empty body", "Bearer hdr", "", "", "bad json: "},
      {"body a list", "Bearer hdr", "[1]", "", "bad json: "},
      {"token a number", "Bearer hdr", R"({"token":5})", "", "bad json: "},
  };
  for (const auto& c : cases) {
    auto got = callbackToken(c.auth, c.body);
    if (!c.token.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.token) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.fails)) << c.name << ": " << got.error().message();
    }
  }
  EXPECT_TRUE(base::Is(callbackToken("", "{}").error(), kErrNotSigned));
}

// A loopback server: /ok answers "saved", /r/N redirects N more times
// before /ok, /off/<addr> redirects to another server's /ok.
std::unique_ptr<http::Server> savedServer() {
  http::ServerOptions o;
  o.handler = [](http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.url.path;
    if (path == "/ok") {
      w.WriteHeader(200);
      (void)w.Write("saved");
      return;
    }
    if (path.starts_with("/r/")) {
      int n = std::stoi(path.substr(3));
      http::Redirect(w, r, n <= 1 ? "/ok" : "/r/" + std::to_string(n - 1), 302);
      return;
    }
    if (path.starts_with("/off/")) {
      http::Redirect(w, r, "http://" + path.substr(5) + "/ok", 302);
      return;
    }
    w.WriteHeader(404);
  };
  auto srv = http::Server::Listen(std::move(o));
  EXPECT_TRUE(srv) << srv.error().message();
  if (!srv) return nullptr;
  (*srv)->Start();
  return std::move(*srv);
}

TEST(CallbackTrust, SavedDocumentFetchStaysOnTheDocumentServer) {
  auto primary = savedServer();
  auto other = savedServer();
  ASSERT_TRUE(primary && other);
  const std::string base = "http://" + primary->Addr();
  auto client = savedClient(base + "/");
  struct Case {
    std::string path;
    const base::Sentinel* fails;
  };
  for (const auto& c : std::vector<Case>{{"/ok", nullptr},
                                         {"/r/4", nullptr},  // the fifth request is the last
                                         {"/r/5", &kErrTooManyRedirects},
                                         {"/off/" + other->Addr(), &kErrSavedOffServer}}) {
    auto res = client->Get(base::Background(), base + c.path);
    if (c.fails == nullptr) {
      ASSERT_TRUE(res) << c.path << ": " << res.error().message();
      EXPECT_EQ(res->status(), 200) << c.path;
    } else {
      ASSERT_FALSE(res) << c.path;
      EXPECT_TRUE(base::Is(res.error(), *c.fails)) << c.path << ": " << res.error().message();
    }
  }
  primary->Close();
  other->Close();
}

}  // namespace
}  // namespace tavmo::onlyoffice
