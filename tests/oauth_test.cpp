// The MCP OAuth server against the real executable: curl for the discovery
// documents, client registration and its limiter, the error page and the
// refusal of every OAuth endpoint under a plain-http public address; a
// whole authorization round trip with authlib (support/oauth_client.py).
#include <sqlite3.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/command.h"
#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
namespace testcmd = tavmo::testcmd;

struct CurlAnswer {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    std::smatch m;
    std::regex re("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    return std::regex_search(head, m, re) ? m[1].str() : "";
  }
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

CurlAnswer OAuthCurl(int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string url = argv.back();
  argv.back() = "http://127.0.0.1:" + std::to_string(port) + url;
  auto r = testcmd::Run(argv);
  CurlAnswer a;
  size_t cut = r.out.find("\r\n\r\n");
  if (cut == std::string::npos) return a;
  a.head = "\r\n" + r.out.substr(0, cut);
  a.body = r.out.substr(cut + 4);
  std::smatch m;
  std::regex status("^\r\nHTTP/[0-9.]+ ([0-9]{3})");
  if (std::regex_search(a.head, m, status)) a.status = std::stoi(m[1].str());
  return a;
}

CurlAnswer OAuthRegister(int port, const std::string& body) {
  return OAuthCurl(port, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                          "/api/oauth/register"});
}

std::string OAuthRecordPayload(const std::filesystem::path& db, const std::string& key) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return out;
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT payload FROM mcp_oauth_records WHERE record_key = ?", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

class OAuthTavmo : public testproc::Process {
 public:
  explicit OAuthTavmo(std::string public_url)
      : Process(TAVMO_BIN, testproc::Options{{"TAVMO_ADMIN_EMAIL=root@x.test",
                                              "TAVMO_ADMIN_PASSWORD=oauth admin password",
                                              "TAVMO_PUBLIC_URL=" + public_url},
                                             {"serve"},
                                             "oauth",
                                             std::nullopt}) {}
};

TEST(OAuthServer, DiscoveryRegistrationAndTheLimiter) {
  if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
  OAuthTavmo t("https://files.example.test/");
  ASSERT_TRUE(t.WaitReady()) << t.Log();

  auto meta = OAuthCurl(t.port(), {"/.well-known/oauth-authorization-server"});
  ASSERT_EQ(meta.status, 200) << meta.head << meta.body;
  EXPECT_EQ(meta.Header("Cache-Control"), "no-store");
  EXPECT_EQ(meta.JSON()["issuer"], "https://files.example.test");
  EXPECT_EQ(meta.JSON()["code_challenge_methods_supported"], nlohmann::json::array({"S256"}));
  EXPECT_EQ(meta.JSON()["registration_endpoint"], "https://files.example.test/api/oauth/register");
  auto resource = OAuthCurl(t.port(), {"/.well-known/oauth-protected-resource/api/ai/mcp"});
  ASSERT_EQ(resource.status, 200);
  EXPECT_EQ(resource.JSON()["resource"], "https://files.example.test/api/ai/mcp");

  // The MCP endpoint's refusal points at the resource document.
  auto mcp = OAuthCurl(t.port(), {"-X", "POST", "/api/ai/mcp"});
  EXPECT_EQ(mcp.status, 401);
  EXPECT_NE(mcp.Header("WWW-Authenticate").find(
                "https://files.example.test/.well-known/oauth-protected-resource/api/ai/mcp"),
            std::string::npos)
      << mcp.head;

  auto pub = OAuthRegister(t.port(), R"({"client_name":"Desk","redirect_uris":["http://127.0.0.1:7000/cb"],
                                        "token_endpoint_auth_method":"none"})");
  ASSERT_EQ(pub.status, 201) << pub.body;
  EXPECT_TRUE(std::regex_match(pub.JSON()["client_id"].get<std::string>(), std::regex("^[0-9a-f]{64}$")));
  EXPECT_FALSE(pub.JSON().contains("client_secret"));

  auto conf = OAuthRegister(t.port(), R"({"redirect_uris":["https://app.example.test/cb"]})");
  ASSERT_EQ(conf.status, 201) << conf.body;
  std::string id = conf.JSON()["client_id"], secret = conf.JSON()["client_secret"];
  std::string stored = OAuthRecordPayload(t.data() / "instance.sqlite", id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_NE(stored.find(tavmo::crypto::Sha256Hex(secret)), std::string::npos);

  auto evil = OAuthRegister(t.port(), R"({"redirect_uris":["http://evil.example/cb"]})");
  EXPECT_EQ(evil.status, 400);
  EXPECT_EQ(evil.JSON()["error"], "invalid_redirect_uri");

  // Three registrations so far from this address; the 21st waits.
  for (int i = 4; i <= 20; ++i)
    ASSERT_EQ(OAuthRegister(t.port(), R"({"redirect_uris":["https://app.example.test/cb"]})").status, 201) << i;
  auto slow = OAuthRegister(t.port(), R"({"redirect_uris":["https://app.example.test/cb"]})");
  EXPECT_EQ(slow.status, 429);
  EXPECT_EQ(slow.Header("Retry-After"), "60");
  EXPECT_EQ(slow.JSON()["error"], "slow_down");
}

TEST(OAuthServer, ErrorPagesAreLockedDown) {
  if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
  OAuthTavmo t("https://files.example.test");
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto page = OAuthCurl(t.port(), {"/api/oauth/authorize?client_id=nobody"});
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<code>Unknown client</code>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("dir=\"ltr\""), std::string::npos);
}

// authlib drives registration, authorization with a code challenge,
// sign-in, consent, the code exchange, refresh and revocation.
TEST(OAuthServer, AuthlibRoundTrip) {
  if (testcmd::Run({"/usr/bin/python3", "-c", "import authlib, requests"}).code != 0)
    GTEST_SKIP() << "python3-authlib and python3-requests are not installed";
  OAuthTavmo t("http://localhost:5212");
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto r = testcmd::Run({"/usr/bin/python3", TAVMO_TESTS_DIR "/support/oauth_client.py",
                         "http://127.0.0.1:" + std::to_string(t.port()), "root@x.test", "oauth admin password"});
  EXPECT_EQ(r.code, 0) << r.out << "\n" << t.Log();
  EXPECT_NE(r.out.find("\ndone"), std::string::npos) << r.out;
}

TEST(OAuthServer, APlainHTTPPublicAddressOffersNoOAuth) {
  if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
  OAuthTavmo t("http://files.example.test");
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto reg = OAuthRegister(t.port(), R"({"redirect_uris":["https://app.example.test/cb"]})");
  EXPECT_EQ(reg.status, 503);
  EXPECT_EQ(reg.JSON()["error"], "temporarily_unavailable");
  EXPECT_EQ(reg.JSON()["error_description"], "Configure an HTTPS TAVMO_PUBLIC_URL first");
  EXPECT_EQ(OAuthCurl(t.port(), {"/.well-known/oauth-authorization-server"}).status, 404);
  for (const char* path : {"/api/oauth/token", "/api/oauth/revoke"}) {
    auto a = OAuthCurl(t.port(), {"-X", "POST", "-d", "grant_type=refresh_token", path});
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.JSON()["error"], "temporarily_unavailable") << path;
  }
}

}  // namespace
