// The signed-in account read through the real executable once its sign-in
// is kept (the server then answers it on its event loop, reading nothing of
// the catalogue but its change counter): every answer is the caller's own,
// and a sign-out, a disabled account and a session row removed behind the
// server's back (as another server on the same catalogue would) are
// refused on the very next read.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/fm_server.h"

namespace {

namespace testproc = tavmo::testproc;
using testproc::Answer;
using testproc::FmServer;

// The account /api/auth/me names, "" when refused; status gets the status.
std::string fastMe(FmServer& srv, const std::string& cookie, int* status = nullptr) {
  Answer a = testproc::Send(srv.port(), "GET", "/api/auth/me", cookie);
  if (status != nullptr) *status = a.status;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status != 200 || !j.is_object() || !j.contains("user") || !j["user"].is_object()) return "";
  return j["user"].value("email", "");
}

// Reads it often enough that the later reads are answered from the kept
// sign-in; false when one of them named someone else.
bool fastWarm(FmServer& srv, const std::string& cookie, const std::string& email) {
  for (int i = 0; i < 20; ++i)
    if (fastMe(srv, cookie) != email) return false;
  return true;
}

TEST(SigninFastPath, EndedSessionsAndDisabledAccountsAreRefusedAtOnce) {
  FmServer srv("signin_fastpath");
  srv.Start({FmServer::AccountRow("kim@fast.test", "kim", "user"), FmServer::AccountRow("lee@fast.test", "lee", "user")},
            {"TAVMO_ADMIN_EMAIL=root@fast.test"});
  const std::string admin = srv.SignIn("admin");
  std::string kim = srv.SignIn("kim@fast.test");
  const std::string lee = srv.SignIn("lee@fast.test");

  // Two accounts read in turn each get their own answer.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(fastMe(srv, kim), "kim@fast.test");
    ASSERT_EQ(fastMe(srv, lee), "lee@fast.test");
    ASSERT_EQ(fastMe(srv, admin), "root@fast.test");
  }
  Answer who = testproc::Send(srv.port(), "GET", "/api/auth/whoami", "");
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(nlohmann::json::parse(who.body, nullptr, false), (nlohmann::json{{"user", nullptr}})) << who.body;

  // A sign-out.
  ASSERT_TRUE(fastWarm(srv, kim, "kim@fast.test"));
  ASSERT_EQ(testproc::Send(srv.port(), "POST", "/api/auth/logout", kim).status, 200);
  int status = 0;
  EXPECT_EQ(fastMe(srv, kim, &status), "");
  EXPECT_EQ(status, 401);

  // An account disabled by an administrator.
  ASSERT_TRUE(fastWarm(srv, lee, "lee@fast.test"));
  std::string leeID = srv.SQL("SELECT id FROM users WHERE email = 'lee@fast.test'");
  Answer off = testproc::Send(srv.port(), "PATCH", "/api/admin/users/" + leeID,
                              admin + "Content-Type: application/json\r\n", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(fastMe(srv, lee, &status), "");
  EXPECT_NE(status, 200);

  // A session row removed by someone else than this server.
  kim = srv.SignIn("kim@fast.test");
  ASSERT_TRUE(fastWarm(srv, kim, "kim@fast.test"));
  const std::string kimSessions = "sessions WHERE user_id = (SELECT id FROM users WHERE email = 'kim@fast.test')";
  ASSERT_EQ(srv.SQL("SELECT count(*) FROM " + kimSessions), "1");
  ASSERT_EQ(srv.SQL("DELETE FROM " + kimSessions), "");
  ASSERT_EQ(srv.SQL("SELECT count(*) FROM " + kimSessions), "0");
  EXPECT_EQ(fastMe(srv, kim, &status), "");
  EXPECT_EQ(status, 401);

  // The administrator was never disturbed.
  EXPECT_TRUE(fastWarm(srv, admin, "root@fast.test")) << srv.log();
}

}  // namespace
