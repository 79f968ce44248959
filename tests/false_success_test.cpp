// Requests that used to answer success for something not done, through the
// real executable: a sign-out with the session sent as a bearer value ends
// that session, and a restore of a file that is not in the trash is told
// as such (and a second restore of an entry already restored too).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fm_server.h"

namespace {

using nlohmann::json;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;
using tavmo::testproc::Send;

TEST(FalseSuccess, ASignOutByBearerEndsThatSession) {
  FmServer srv("bearer_signout");
  srv.Start();
  Answer in = Send(srv.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                   json{{"email", "admin"}, {"password", FmServer::kPassword}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string token = json::parse(in.body)["token"];
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string cookie = "Cookie: tavmo_session=" + token + "\r\n";
  // A second session of the same person, which the sign-out leaves alone.
  const std::string other = srv.SignIn("admin");
  ASSERT_EQ(Send(srv.port(), "GET", "/api/auth/me", bearer).status, 200);

  Answer out = Send(srv.port(), "POST", "/api/auth/logout", bearer);
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(Send(srv.port(), "GET", "/api/auth/me", bearer).status, 401);
  EXPECT_EQ(Send(srv.port(), "GET", "/api/auth/me", cookie).status, 401);
  EXPECT_EQ(Send(srv.port(), "GET", "/api/auth/me", other).status, 200);
}

TEST(FalseSuccess, ARestoreOfWhatIsNotInTheTrashIsRefused) {
  FmServer srv("restore_live");
  srv.Write("files/kept.txt", "still here\n");
  srv.Write("files/gone.txt", "to the trash\n");
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  auto files = srv.List(admin, "Files://");
  ASSERT_EQ(files.count("kept.txt"), 1u);
  ASSERT_EQ(files.count("gone.txt"), 1u);
  const int64_t kept = files["kept.txt"].value("id", int64_t{0});
  ASSERT_GT(kept, 0) << files["kept.txt"].dump();

  const std::string before = srv.SQL("SELECT path || '|' || (deleted_at IS NULL) FROM nodes WHERE id = ?",
                                     {std::to_string(kept)});
  Answer live = srv.PostJSON("/api/files/manager/restore", admin, {{"node_id", kept}});
  EXPECT_EQ(live.status, 404) << live.body;
  EXPECT_EQ(live.body.find("\"ok\":true"), std::string::npos) << live.body;
  EXPECT_EQ(srv.SQL("SELECT path || '|' || (deleted_at IS NULL) FROM nodes WHERE id = ?", {std::to_string(kept)}),
            before);
  // In a batch it is one failure, not a restore.
  Answer batch = srv.PostJSON("/api/files/manager/restore", admin, {{"node_ids", {kept}}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  json b = json::parse(batch.body, nullptr, false);
  EXPECT_EQ(b.value("done", -1), 0) << batch.body;
  EXPECT_EQ(b.value("failed", -1), 1) << batch.body;

  // A real entry restores once; the second restore finds nothing to do.
  ASSERT_EQ(srv.PostJSON("/api/files/manager?q=delete", admin,
                         {{"path", "Files://"}, {"items", {{{"path", "Files://gone.txt"}}}}})
                .status,
            200);
  json trash = json::parse(srv.Get("/api/files/manager/trash", admin).body, nullptr, false);
  ASSERT_TRUE(trash.is_object() && trash["entries"].is_array() && trash["entries"].size() == 1) << trash.dump();
  const int64_t entry = trash["entries"][0]["id"];
  EXPECT_EQ(srv.PostJSON("/api/files/manager/restore", admin, {{"node_id", entry}}).status, 200);
  EXPECT_EQ(srv.List(admin, "Files://").count("gone.txt"), 1u);
  EXPECT_EQ(srv.PostJSON("/api/files/manager/restore", admin, {{"node_id", entry}}).status, 404);
}

}  // namespace
