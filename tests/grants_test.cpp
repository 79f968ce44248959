// Per-path grants through the real executable: an administrator gives Bob
// editor on a folder of a storage with access control on, and Bob's WebDAV
// client may then write there and nowhere else; the listing of a path below
// shows the grant as inherited; refusals store nothing; the administrators'
// list names user and group grants, each removal reaches only its own
// kind, and a revoked grant closes the folder to Bob's next request.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/fm_server.h"
#include "support/send_json.h"
#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
using nlohmann::json;
using testproc::Answer;
using testproc::FmServer;

class GrantsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("grants");
    std::filesystem::create_directories(srv_->root() / "team" / "docs");
    std::filesystem::create_directories(srv_->root() / "team" / "other");
    std::filesystem::create_directories(srv_->root() / "plain");
    srv_->Start({FmServer::AccountRow("bob@grants.test", "bob", "user"),
                 FmServer::AccountRow("vera@grants.test", "vera", "viewer"),
                 FmServer::StorageRow("Team", srv_->root() / "team", true),
                 FmServer::StorageRow("Plain", srv_->root() / "plain", false),
                 "INSERT INTO user_groups (name) VALUES ('Crew')"});
    admin_ = new std::string(srv_->SignIn("admin"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    srv_ = nullptr;
  }
  static Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testproc::SendJSON(srv_->port(), method, path, *admin_, body);
  }
  static std::string errorOf(const Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
  static int64_t idOf(const std::string& email) {
    return std::stoll(srv_->SQL("SELECT id FROM users WHERE email = ?", {email}));
  }
  // Bob's WebDAV PUT of a small file.
  static int davPut(const std::string& path) {
    std::string basic = "Authorization: Basic " + tavmo::base::Base64Encode("bob:" + std::string(FmServer::kPassword)) + "\r\n";
    return testproc::Send(srv_->port(), "PUT", path, basic + "Content-Type: text/plain\r\n", "hello").status;
  }

  static FmServer* srv_;
  static std::string* admin_;
};

FmServer* GrantsTest::srv_ = nullptr;
std::string* GrantsTest::admin_ = nullptr;

TEST_F(GrantsTest, AGrantOpensItsFolderToEveryDoorUntilItIsRevoked) {
  int64_t bob = idOf("bob@grants.test");
  EXPECT_EQ(davPut("/dav/Team/docs/before.txt"), 403);

  Answer made = call("POST", "/api/files/permissions", {{"path", "Team://docs"}, {"user_id", bob}, {"level", "editor"}});
  ASSERT_EQ(made.status, 200) << made.body;
  json grant = json::parse(made.body);
  EXPECT_EQ(grant["path_prefix"], "docs");
  EXPECT_EQ(grant["level"], "editor");
  EXPECT_TRUE(grant["is_dir"].get<bool>());

  Answer listed = call("GET", "/api/files/permissions?path=Team://docs/a");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json l = json::parse(listed.body);
  ASSERT_EQ(l["inherited"].size(), 1u) << listed.body;
  EXPECT_EQ(l["inherited"][0]["user_email"], "bob@grants.test");
  EXPECT_TRUE(l["inherited"][0]["inherited"].get<bool>());
  EXPECT_EQ(l["direct"], json::array());
  EXPECT_EQ(l["path"], "Team://docs/a");
  EXPECT_EQ(l["effective"], "owner");  // the administrator

  EXPECT_EQ(davPut("/dav/Team/docs/x.txt"), 201);
  EXPECT_EQ(davPut("/dav/Team/other/x.txt"), 403);
  EXPECT_TRUE(std::filesystem::exists(srv_->root() / "team" / "docs" / "x.txt"));
  // Lowered to viewer, the next write fails; raised again, it goes.
  std::string grantPath = "/api/files/permissions/" + std::to_string(grant["id"].get<int64_t>());
  ASSERT_EQ(call("PATCH", grantPath, {{"level", "viewer"}}).status, 200);
  EXPECT_EQ(davPut("/dav/Team/docs/y.txt"), 403);
  EXPECT_EQ(call("PATCH", grantPath, {{"level", "root"}}).status, 400);
  ASSERT_EQ(call("PATCH", grantPath, {{"level", "editor"}}).status, 200);
  EXPECT_EQ(davPut("/dav/Team/docs/y.txt"), 201);
  EXPECT_FALSE(std::filesystem::exists(srv_->root() / "team" / "other" / "x.txt"));

  // A group grant beside it; the administrators' list names both kinds.
  std::string crew = srv_->SQL("SELECT id FROM user_groups WHERE name = 'Crew'");
  Answer group = call("POST", "/api/files/permissions",
                      {{"path", "Team://other"}, {"group_id", std::stoll(crew)}, {"level", "owner"}});
  ASSERT_EQ(group.status, 200) << group.body;
  EXPECT_EQ(json::parse(group.body)["group_name"], "Crew");
  Answer all = call("GET", "/api/admin/grants");
  ASSERT_EQ(all.status, 200) << all.body;
  json rows = json::parse(all.body)["grants"];
  ASSERT_EQ(rows.size(), 2u) << all.body;
  EXPECT_EQ(rows[0]["kind"], "user");
  EXPECT_EQ(rows[0]["path"], "Team://docs");
  EXPECT_EQ(rows[1]["kind"], "group");
  EXPECT_EQ(rows[1]["group_name"], "Crew");

  // Each removal reaches only its own kind, whatever the number.
  std::string userGrant = std::to_string(grant["id"].get<int64_t>());
  std::string groupGrant = std::to_string(json::parse(group.body)["id"].get<int64_t>());
  EXPECT_EQ(call("DELETE", "/api/admin/grants/groups/" + groupGrant).status, 200);
  json left = json::parse(call("GET", "/api/admin/grants").body)["grants"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["kind"], "user");  // the user grant stays, whatever its number
  EXPECT_EQ(call("DELETE", "/api/admin/grants/groups/" + groupGrant).status, 404);
  EXPECT_EQ(call("DELETE", "/api/admin/grants/" + userGrant).status, 200);
  EXPECT_EQ(call("DELETE", "/api/admin/grants/" + userGrant).status, 404);
  EXPECT_EQ(davPut("/dav/Team/docs/after.txt"), 403);
  EXPECT_FALSE(std::filesystem::exists(srv_->root() / "team" / "docs" / "after.txt"));
}

TEST_F(GrantsTest, RefusalsStoreNothing) {
  int64_t bob = idOf("bob@grants.test");
  int64_t vera = idOf("vera@grants.test");
  int64_t crew = std::stoll(srv_->SQL("SELECT id FROM user_groups WHERE name = 'Crew'"));
  struct Case {
    const char* what;
    json body;
    int status;
    std::string err;
  } cases[] = {
      {"no storage name", {{"path", "docs"}, {"user_id", bob}, {"level", "editor"}}, 400,
       "path must name a storage, e.g. \"Dosyalar://klasor\""},
      {"unknown storage", {{"path", "Nope://x"}, {"user_id", bob}, {"level", "editor"}}, 404, "unknown adapter: Nope"},
      {"both holders", {{"path", "Team://docs"}, {"user_id", bob}, {"group_id", crew}, {"level", "editor"}}, 400,
       "give user_id or group_id, not both"},
      {"no holder", {{"path", "Team://docs"}, {"level", "editor"}}, 400, "missing user_id"},
      {"a viewer raised", {{"path", "Team://docs"}, {"user_id", vera}, {"level", "editor"}}, 400,
       "a viewer account can only be granted viewer access"},
      {"a bad level", {{"path", "Team://docs"}, {"user_id", bob}, {"level", "admin"}}, 400, "invalid level"},
      {"access control off", {{"path", "Plain://x"}, {"user_id", bob}, {"level", "editor"}}, 409,
       "enable RBAC on this storage before granting per-item access"},
      {"a user id of text", {{"path", "Team://docs"}, {"user_id", "7"}, {"level", "editor"}}, 400, "bad json"},
      {"unknown account", {{"path", "Team://docs"}, {"user_id", 999999}, {"level", "editor"}}, 404, "user not found"},
  };
  for (const auto& c : cases) {
    Answer a = call("POST", "/api/files/permissions", c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(errorOf(a), c.err) << c.what;
  }
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM file_grants"), "0");

  // Dot segments stay inside the storage: the root.
  Answer climbed = call("POST", "/api/files/permissions", {{"path", "Team://a/../.."}, {"user_id", bob}, {"level", "viewer"}});
  ASSERT_EQ(climbed.status, 200) << climbed.body;
  EXPECT_EQ(json::parse(climbed.body)["path_prefix"], "");
  EXPECT_EQ(call("DELETE", "/api/files/permissions/" + std::to_string(json::parse(climbed.body)["id"].get<int64_t>()))
                .status,
            200);

  // Bob owns nothing here: he may not list or grant.
  std::string bobCookie = srv_->SignIn("bob@grants.test");
  Answer asBob = testproc::SendJSON(srv_->port(), "GET", "/api/files/permissions?path=Team://docs", bobCookie, nullptr);
  EXPECT_EQ(asBob.status, 403);
  EXPECT_EQ(errorOf(asBob), "only an owner can manage permissions here");

  // Lookups: at most ten, and an address answers found or not.
  Answer found = testproc::SendJSON(srv_->port(), "GET", "/api/files/permissions/resolve?email=BOB@grants.test",
                                    bobCookie, nullptr);
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_TRUE(json::parse(found.body)["found"].get<bool>());
  Answer none = testproc::SendJSON(srv_->port(), "GET", "/api/files/permissions/resolve?email=nobody@grants.test",
                                   bobCookie, nullptr);
  EXPECT_EQ(none.body.find("\"user\""), std::string::npos);
  Answer users = call("GET", "/api/files/permissions/users?q=grants.test");
  ASSERT_EQ(users.status, 200) << users.body;
  EXPECT_EQ(json::parse(users.body)["users"].size(), 2u);
}

}  // namespace
