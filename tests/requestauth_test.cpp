// Request authentication and audit rows through the real executable: who
// is refused on the signed-in routes, and which requests leave a row.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/tavmo_proc.h"
#include "support/bare.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReqAuthToken = "h22-test-token-0001";
constexpr const char* kReqAuthTokenHash = "4eeb80957c4f07ac29a0f619472732cde68b8baee01936893f1a16caa3d3fe24";
// A session token ("ab" 32 times) and its stored SHA-256.
constexpr const char* kReqAuthSessionHash = "271a413bd339c5709fdceaec41f14f11e9fbfb5042d72d331c65f32b284cd09a";

std::string reqAuthSession() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}

class ReqAuthDB {
 public:
  // The running server writes the same catalogue (its start-up work may
  // hold the write lock for a moment on a busy machine): wait for it.
  explicit ReqAuthDB(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(h_, 10000);
  }
  ~ReqAuthDB() { sqlite3_close(h_); }
  bool Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err);
    if (err != nullptr) {
      ADD_FAILURE() << sql << ": " << err;
      sqlite3_free(err);
    }
    return rc == SQLITE_OK;
  }
  // The first column of each row.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* h_ = nullptr;
};

TEST(RequestAuth, RefusalsAndAuditRows) {
  testproc::Process t(TAVMO_BIN, testproc::Options{{}, {"serve"}, "reqauth", std::nullopt});
  ASSERT_TRUE(t.WaitReady()) << testproc::ReadText(t.dir() / "stderr.log");
  ReqAuthDB db(t.data() / "instance.sqlite");
  std::vector<std::string> admin = db.Column("SELECT id FROM users WHERE role='admin' ORDER BY id LIMIT 1");
  ASSERT_EQ(admin.size(), 1u);
  ASSERT_TRUE(db.Exec("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) VALUES (" + admin[0] +
                      ", 'test', '" + kReqAuthTokenHash + "', 'read,write', 'user')"));
  std::vector<std::string> tokenID = db.Column(std::string("SELECT id FROM api_tokens WHERE token_hash='") +
                                               kReqAuthTokenHash + "'");
  ASSERT_EQ(tokenID.size(), 1u);
  ASSERT_TRUE(db.Exec("INSERT INTO sessions (user_id, token, expires_at) VALUES (" + admin[0] + ", '" +
                      kReqAuthSessionHash + "', datetime('now', '+1 hour'))"));
  const int port = t.port();
  const std::string cookie = "Cookie: tavmo_session=" + reqAuthSession() + "\r\n";

  testproc::Answer anon = testproc::Send(port, "GET", "/api/auth/me");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(tavmo::testproc::Bare(anon.body), tavmo::testproc::Bare("{\"error\":\"unauthorized\"}"));
  testproc::Answer good = testproc::Send(port, "GET", "/api/auth/me", cookie);
  EXPECT_EQ(good.status, 200) << good.body;  // the cookie alone signs in
  for (const std::string& bad : {std::string("X-Tavmo-Token: not-a-token\r\n"),
                                 std::string("Authorization: Bearer not-a-token\r\n")}) {
    testproc::Answer a = testproc::Send(port, "GET", "/api/auth/me", bad + cookie);
    EXPECT_EQ(a.status, 401) << bad;
    EXPECT_EQ(tavmo::testproc::Bare(a.body), tavmo::testproc::Bare("{\"error\":\"unauthorized\"}")) << bad;
  }

  const std::string token = std::string("X-Tavmo-Token: ") + kReqAuthToken + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::vector<std::string> before = db.Column("SELECT id FROM audit_log ORDER BY id");
  auto rows = [&] { return db.Column("SELECT action FROM audit_log WHERE id > " + (before.empty() ? std::string("0") : before.back())); };
  testproc::Answer me = testproc::Send(port, "GET", "/api/auth/me", token);
  EXPECT_NE(me.status, 401) << me.body;  // the token signs in
  EXPECT_NE(me.status, 403) << me.body;
  testproc::Answer bad = testproc::Send(port, "PATCH", "/api/auth/profile", token + json, "{not json");
  EXPECT_TRUE(rows().empty());
  testproc::Answer ok = testproc::Send(port, "PATCH", "/api/auth/profile", token + json, R"({"display_name":"Ada"})");
  if (ok.status / 100 != 2) {
    // The route's own guards (the "account.edit" permission check) and its
    // handler belong to other services; until they are built it answers
    // 403 or 501, and a refused request must leave no row.
    EXPECT_TRUE(ok.status == 403 || ok.status == 501) << ok.status << " " << ok.body;
    EXPECT_TRUE(rows().empty());
    GTEST_SKIP() << "PATCH /api/auth/profile answered " << ok.status << " " << ok.body
                 << ": its permission guard or handler is not built, so the row of a successful change cannot be "
                    "shown here; GET and refused requests wrote none";
  }
  EXPECT_NE(bad.status / 100, 2) << bad.body;
  ASSERT_EQ(ok.status / 100, 2) << ok.body;
  EXPECT_EQ(rows(), std::vector<std::string>{"profile.update"});
  std::vector<std::string> meta =
      db.Column("SELECT metadata_json FROM audit_log WHERE action='profile.update' AND user_id=" + admin[0]);
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_NE(meta[0].find("\"token_id\":" + tokenID[0]), std::string::npos) << meta[0];
  EXPECT_NE(meta[0].find("\"via\":\"api\""), std::string::npos) << meta[0];
}

}  // namespace
}  // namespace tavmo
