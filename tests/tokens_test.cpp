// API tokens against the real executable: confinement of a rooted token,
// the read verb of the signed-in group, a disabled owner's token, and the
// personal-caller guard of a person's credential routes.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/tavmo_proc.h"
#include "support/bare.h"

namespace {

namespace testproc = tavmo::testproc;
using testproc::Answer;
using testproc::Send;

class TokensTavmo : public testproc::Process {
 public:
  TokensTavmo()
      : Process(TAVMO_BIN, testproc::Options{{"TAVMO_ADMIN_EMAIL=root@x.test", "TAVMO_ADMIN_PASSWORD=tokens admin password"},
                                             {"serve"},
                                             "serve",
                                             std::nullopt}) {}
};

// Runs sql on the server's catalogue; "" or the error.
std::string TokensExec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return "open failed";
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  std::string out;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) out = err ? err : "exec failed";
  sqlite3_free(err);
  sqlite3_close(h);
  return out;
}

std::string TokensIssue(const std::filesystem::path& db, const std::string& email, const std::string& scopes,
                        const std::string& text) {
  return TokensExec(db, "INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', '" +
                            tavmo::crypto::Sha256Hex(text) + "', '" + scopes + "' FROM users WHERE email='" + email +
                            "'");
}

TEST(Tokens, ConfinementVerbsAndBlockedOwners) {
  TokensTavmo t;
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto db = t.data() / "instance.sqlite";
  ASSERT_EQ(TokensExec(db, "INSERT INTO users (email, password_hash, role) VALUES ('u@x.test', '', 'user'), "
                           "('off@x.test', '', 'user'); UPDATE users SET enabled=0 WHERE email='off@x.test'"),
            "");
  ASSERT_EQ(TokensIssue(db, "u@x.test", "read,root:docs://team", "tok-rooted"), "");
  ASSERT_EQ(TokensIssue(db, "u@x.test", "write", "tok-write"), "");
  ASSERT_EQ(TokensIssue(db, "off@x.test", "read", "tok-off"), "");
  auto as = [](const std::string& tok) { return "X-Tavmo-Token: " + tok + "\r\n"; };
  const std::string outside = "{\"error\":\"path outside confined root\"}";

  Answer other = Send(t.port(), "GET", "/api/files/manager?q=list&path=docs://other", as("tok-rooted"));
  EXPECT_EQ(other.status, 403) << other.head;
  EXPECT_EQ(tavmo::testproc::Bare(other.body), tavmo::testproc::Bare(outside));
  Answer inside = Send(t.port(), "GET", "/api/files/manager?q=list&path=team/a", as("tok-rooted"));
  EXPECT_NE(inside.status, 403) << inside.body;
  EXPECT_NE(inside.status, 401) << inside.body;
  Answer climb = Send(t.port(), "GET", "/api/files/manager?q=list&path=team/..%5C..%5Cx", as("tok-rooted"));
  EXPECT_EQ(tavmo::testproc::Bare(climb.body), tavmo::testproc::Bare(outside));
  std::string big = "{\"paths\":[\"" + std::string(9 << 20, 'x') + "\"]}";
  Answer large = Send(t.port(), "POST", "/api/files/move", as("tok-rooted") + "Content-Type: application/json\r\n", big);
  EXPECT_EQ(large.status, 413) << large.head;
  EXPECT_EQ(tavmo::testproc::Bare(large.body), tavmo::testproc::Bare("{\"error\":\"request body too large\"}"));

  Answer me = Send(t.port(), "GET", "/api/auth/me", as("tok-write"));
  EXPECT_EQ(me.status, 403);
  EXPECT_EQ(tavmo::testproc::Bare(me.body), tavmo::testproc::Bare("{\"error\":\"token missing scope: read\"}\n"));
  Answer off = Send(t.port(), "GET", "/api/auth/me", as("tok-off"));
  EXPECT_EQ(off.status, 403);
  EXPECT_NE(off.body.find("\"reason\":\"account_disabled\""), std::string::npos) << off.body;
}

// Sessions (the administrator's too) and "user" tokens reach a person's
// credential routes; app tokens, and tokens of no kind, get the coded
// refusal naming the token.
TEST(Tokens, CredentialRoutesAdmitPeopleAndRefuseAppTokens) {
  TokensTavmo t;
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto db = t.data() / "instance.sqlite";
  Answer login = Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                      R"({"email":"root@x.test","password":"tokens admin password"})");
  ASSERT_EQ(login.status, 200) << login.body << t.Log();
  std::string session =
      "Cookie: tavmo_session=" + nlohmann::json::parse(login.body)["token"].get<std::string>() + "\r\n";
  auto token = [&](const std::string& label, const std::string& kind, const std::string& text) {
    return TokensExec(db, "INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, '" + label +
                              "', '" + tavmo::crypto::Sha256Hex(text) + "', 'read,write,delete', '" + kind +
                              "' FROM users WHERE email='root@x.test'");
  };
  ASSERT_EQ(token("mine", " user ", "tok-user"), "");
  ASSERT_EQ(token("Backup", "app", "tok-app"), "");
  ASSERT_EQ(token("", "", "tok-nokind"), "");

  struct Caller {
    const char* name;
    std::string headers;
    bool person;
  };
  const std::vector<Caller> callers{{"session", session, true},
                                    {"user token", "X-Tavmo-Token: tok-user\r\n", true},
                                    {"app token", "X-Tavmo-Token: tok-app\r\n", false},
                                    {"token of no kind", "X-Tavmo-Token: tok-nokind\r\n", false}};
  const std::vector<std::string> routes{"/api/tokens",           "/api/auth/s3-keys",   "/api/auth/ssh-keys",
                                        "/api/auth/nfs-exports", "/api/auth/uploaders", "/api/shares/1/pin"};
  for (const auto& c : callers) {
    for (const auto& route : routes) {
      Answer a = Send(t.port(), "GET", route, c.headers);
      auto body = nlohmann::json::parse(a.body, nullptr, false);
      if (c.person) {
        EXPECT_NE(a.status, 403) << c.name << " on " << route << ": " << a.body;
        EXPECT_NE(a.status, 401) << c.name << " on " << route << ": " << a.body;
        continue;
      }
      ASSERT_EQ(a.status, 403) << c.name << " on " << route << ": " << a.body;
      ASSERT_TRUE(body.is_object()) << a.body;
      EXPECT_EQ(body["reason"], "app_token") << c.name << " on " << route;
      EXPECT_EQ(body["token_kind"], "app");
      std::string label = std::string(c.name) == "app token" ? "(Backup, id " : "(unnamed, id ";
      EXPECT_NE(body["error"].get<std::string>().find(label), std::string::npos) << body["error"];
      EXPECT_NE(body["error"].get<std::string>().find("PATCH /api/admin/ai-tokens/"), std::string::npos);
    }
  }
}

}  // namespace
