// Per-path grants through the real executable: an administrator gives Bob
// editor on a folder of a storage with access control on, and Bob's WebDAV
// client may then write there and nowhere else; the listing of a path below
// shows the grant as inherited; refusals store nothing; the administrators'
// list names user and group grants, each removal reaches only its own
// kind, and a revoked grant closes the folder to Bob's next request.
// Invitations by e-mail grant a known address, make an account when an
// administrator asks, or mail a share link, through a private SMTP sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/fm_server.h"
#include "support/send_json.h"
#include "support/smtp_sink.h"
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
    EXPECT_EQ(testproc::ErrorCode(a), c.err) << c.what;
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
  EXPECT_EQ(testproc::ErrorCode(asBob), "only an owner can manage permissions here");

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

// The listing of one path shows the grants on it as direct and those on
// the folders above it (the root included) as inherited; grants below it,
// and on a folder whose name the path only begins with, are not listed.
TEST_F(GrantsTest, TheListingOfAPathShowsWhatCoversIt) {
  int64_t bob = idOf("bob@grants.test");
  int64_t vera = idOf("vera@grants.test");
  int64_t crew = std::stoll(srv_->SQL("SELECT id FROM user_groups WHERE name = 'Crew'"));
  struct Made {
    const char* path;
    json holder;
    const char* where;  // "direct", "inherited" or "" (not listed)
  } made[] = {
      {"Team://", {{"user_id", vera}}, "inherited"},
      {"Team://docs", {{"group_id", crew}}, "inherited"},
      {"Team://docs/a", {{"user_id", bob}}, "direct"},
      {"Team://docs/a/b", {{"user_id", vera}}, ""},
      {"Team://docs/ab", {{"user_id", bob}}, ""},
      {"Team://doc", {{"group_id", crew}}, ""},  // a name the path only begins with
  };
  std::vector<std::string> removals;
  for (const auto& m : made) {
    json body = m.holder;
    body["path"] = m.path;
    body["level"] = "viewer";
    Answer a = call("POST", "/api/files/permissions", body);
    ASSERT_EQ(a.status, 200) << m.path << ": " << a.body;
    int64_t id = json::parse(a.body)["id"].get<int64_t>();
    removals.push_back(std::string("/api/files/permissions/") + (m.holder.contains("group_id") ? "groups/" : "") +
                       std::to_string(id));
  }
  Answer listed = call("GET", "/api/files/permissions?path=Team://docs/a/");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json l = json::parse(listed.body);
  EXPECT_EQ(l["path"], "Team://docs/a");
  EXPECT_EQ(l["storage_rbac"], true);
  auto prefixes = [&](const char* list) {
    std::vector<std::string> out;
    for (const auto& g : l[list]) out.push_back(g["path_prefix"].get<std::string>() + "|" + g["kind"].get<std::string>());
    return out;
  };
  EXPECT_EQ(prefixes("direct"), (std::vector<std::string>{"docs/a|user"})) << listed.body;
  // The user grants come before the group grants, as the store gives them.
  EXPECT_EQ(prefixes("inherited"), (std::vector<std::string>{"|user", "docs|group"})) << listed.body;
  for (const auto& g : l["direct"]) EXPECT_FALSE(g["inherited"].get<bool>());
  for (const auto& g : l["inherited"]) EXPECT_TRUE(g["inherited"].get<bool>());
  EXPECT_EQ(l["direct"][0]["user_email"], "bob@grants.test");
  EXPECT_EQ(l["inherited"][1]["group_name"], "Crew");
  for (const auto& path : removals) EXPECT_EQ(call("DELETE", path).status, 200) << path;
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM file_grants"), "0");
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM group_file_grants"), "0");
}

// Any signed-in account may look addresses of its tenant up, so the
// lookups of one account are held to a hundred an hour; the refusal says
// so in words, and the other accounts' lookups go on.
TEST_F(GrantsTest, AddressLookupsOfOneAccountAreLimited) {
  std::string vera = srv_->SignIn("vera@grants.test");
  auto lookup = [&](const std::string& cookie) {
    return testproc::SendJSON(srv_->port(), "GET", "/api/files/permissions/resolve?email=bob@grants.test", cookie,
                              nullptr);
  };
  int answered = 0;
  Answer last;
  for (int i = 0; i < 150; i++) {
    last = lookup(vera);
    if (last.status != 200) break;
    answered++;
  }
  EXPECT_EQ(answered, 100);
  ASSERT_EQ(last.status, 429) << last.body;
  json j = json::parse(last.body, nullptr, false);
  EXPECT_EQ(j.value("error", ""), "rate_limited");
  EXPECT_EQ(j.value("message", ""), "Too many address lookups in the last hour - try again later.");
  Answer byAdmin = lookup(*admin_);
  EXPECT_EQ(byAdmin.status, 200) << byAdmin.body;
}

// Invitations through the private SMTP sink: each outcome leaves its grant,
// account or link and one mail; the refusals leave nothing behind.
TEST(GrantInvitations, GrantMakeAnAccountOrMailALink) {
  namespace fs = std::filesystem;
  FmServer srv("grants_invite");
  testproc::SmtpSink sink(srv.root() / "smtp");
  if (!sink.skip().empty()) GTEST_SKIP() << "no SMTP sink: " << sink.skip();
  const std::string& port = sink.port();
  fs::create_directories(srv.root() / "team" / "docs");
  std::ofstream(srv.root() / "team" / "docs" / "a.txt") << "a";
  fs::create_directories(srv.root() / "plain");
  srv.Start({FmServer::AccountRow("bob@invite.test", "bob", "user"),
             FmServer::AccountRow("vera@invite.test", "vera", "viewer"),
             FmServer::StorageRow("Team", srv.root() / "team", true),
             FmServer::StorageRow("Plain", srv.root() / "plain", false),
             "INSERT INTO settings (setting_key, value) VALUES ('smtp.host', '127.0.0.1')",
             "INSERT INTO settings (setting_key, value) VALUES ('smtp.port', '" + port + "')",
             "INSERT INTO settings (setting_key, value) VALUES ('smtp.from', 'Files <noreply@invite.test>')"},
            {"TAVMO_PUBLIC_URL=https://files.invite.test"});
  auto waitFor = [&](const std::string& query) {
    for (int i = 0; i < 300 && srv.SQL(query) == "0"; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return srv.SQL(query) != "0";
  };
  ASSERT_TRUE(waitFor("SELECT count(*) FROM settings WHERE setting_key='smtp.verified_at'")) << srv.log();
  std::string admin = srv.SignIn("admin");
  // The link outcome needs the item catalogued: opening its folder once.
  Answer opened = testproc::SendJSON(srv.port(), "GET", "/api/files/manager?q=index&adapter=Team&path=Team://docs",
                                     admin, nullptr);
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_TRUE(waitFor("SELECT count(*) FROM nodes WHERE name='a.txt'")) << srv.log();
  auto invite = [&](const std::string& cookie, const json& body) {
    return testproc::SendJSON(srv.port(), "POST", "/api/files/permissions/invite", cookie, body);
  };
  fs::path mail = sink.dir() / "mail";
  auto mailTo = [&](int n) { return testproc::ReadText(mail / (std::to_string(n) + ".env")); };
  auto mailText = [&](int n) { return testproc::ReadText(mail / (std::to_string(n) + ".eml")); };
  auto bobPut = [&](const std::string& path) {
    std::string basic =
        "Authorization: Basic " + tavmo::base::Base64Encode("bob:" + std::string(FmServer::kPassword)) + "\r\n";
    return testproc::Send(srv.port(), "PUT", path, basic + "Content-Type: text/plain\r\n", "hi").status;
  };

  // Refusals first: nothing is stored and nothing is mailed.
  struct Case {
    const char* what;
    json body;
    int status;
    std::string err;
  } cases[] = {
      {"a bad level", {{"path", "Team://docs"}, {"email", "bob@invite.test"}, {"level", "admin"}}, 400, "invalid level"},
      {"no @", {{"path", "Team://docs"}, {"email", "bob"}, {"level", "viewer"}}, 400, "valid email required"},
      {"access control off", {{"path", "Plain://"}, {"email", "bob@invite.test"}, {"level", "viewer"}}, 409,
       "enable RBAC on this storage first"},
      {"a viewer raised", {{"path", "Team://docs"}, {"email", "vera@invite.test"}, {"level", "editor"}}, 400,
       "a viewer account can only be granted viewer access"},
      {"a role with a capital",
       {{"path", "Team://docs"}, {"email", "new@invite.test"}, {"level", "viewer"}, {"create_user", true}, {"role", "Admin"}},
       400, "invalid role"},
      {"no storage name", {{"path", "docs"}, {"email", "bob@invite.test"}, {"level", "viewer"}}, 400,
       "path must name a storage, e.g. \"Dosyalar://klasor\""},
  };
  for (const auto& c : cases) {
    Answer a = invite(admin, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(testproc::ErrorCode(a), c.err) << c.what;
  }
  // A whole storage is not shared by link.
  Answer root = invite(admin, {{"path", "Team://"}, {"email", "stranger@invite.test"}, {"level", "viewer"}});
  EXPECT_EQ(root.status, 400) << root.body;
  EXPECT_NE(root.body.find("root_link"), std::string::npos) << root.body;
  // The trash is refused as a grant by hand refuses it.
  int64_t bobID = std::stoll(srv.SQL("SELECT id FROM users WHERE email='bob@invite.test'"));
  Answer byHand = testproc::SendJSON(srv.port(), "POST", "/api/files/permissions", admin,
                                     {{"path", "Team://.tavmo-trash/x"}, {"level", "viewer"}, {"user_id", bobID}});
  Answer byMail =
      invite(admin, {{"path", "Team://.tavmo-trash/x"}, {"level", "viewer"}, {"email", "bob@invite.test"}});
  EXPECT_GE(byHand.status, 400) << byHand.body;
  EXPECT_EQ(byMail.status, byHand.status) << byMail.body;
  EXPECT_EQ(byMail.body, byHand.body);
  EXPECT_EQ(srv.SQL("SELECT count(*) FROM file_grants"), "0");
  EXPECT_EQ(srv.SQL("SELECT count(*) FROM users WHERE email='new@invite.test'"), "0");
  EXPECT_FALSE(fs::exists(mail / "1.eml"));

  // A known address, in capitals and blanks: granted and told.
  EXPECT_EQ(bobPut("/dav/Team/docs/x.txt"), 403);
  Answer granted = invite(admin, {{"path", "Team://docs"}, {"email", "  BOB@Invite.test "}, {"level", "editor"}});
  ASSERT_EQ(granted.status, 200) << granted.body;
  json g = json::parse(granted.body);
  EXPECT_EQ(g["mode"], "granted");
  EXPECT_EQ(g["user_id"].get<int64_t>(), bobID);
  EXPECT_TRUE(g["emailed"].get<bool>()) << srv.log();
  EXPECT_NE(mailTo(1).find("bob@invite.test"), std::string::npos);
  EXPECT_NE(mailText(1).find("Team://docs"), std::string::npos) << mailText(1);
  EXPECT_NE(mailText(1).find("https://files.invite.test/admin/explore"), std::string::npos) << mailText(1);
  EXPECT_EQ(bobPut("/dav/Team/docs/x.txt"), 201);

  // Bob, now an owner below, may grant known people but not make accounts.
  ASSERT_EQ(testproc::SendJSON(srv.port(), "PATCH",
                               "/api/files/permissions/" + srv.SQL("SELECT id FROM file_grants"), admin,
                               {{"level", "owner"}})
                .status,
            200);
  std::string bob = srv.SignIn("bob@invite.test");
  Answer notAdmin = invite(bob, {{"path", "Team://docs"}, {"email", "other@invite.test"}, {"level", "viewer"},
                                 {"create_user", true}});
  EXPECT_EQ(notAdmin.status, 403) << notAdmin.body;
  EXPECT_EQ(testproc::ErrorCode(notAdmin), "only an admin can create new users");

  // An unknown address: a share link by mail, and no grant.
  Answer shared = invite(admin, {{"path", "Team://docs/a.txt"}, {"email", "stranger@invite.test"}, {"level", "viewer"}});
  ASSERT_EQ(shared.status, 200) << shared.body;
  json sh = json::parse(shared.body);
  EXPECT_EQ(sh["mode"], "shared");
  EXPECT_TRUE(sh["emailed"].get<bool>());
  std::string url = sh["url"].get<std::string>();
  EXPECT_EQ(url.rfind("https://files.invite.test/s/", 0), 0u) << url;
  EXPECT_NE(mailTo(2).find("stranger@invite.test"), std::string::npos);
  EXPECT_NE(mailText(2).find(url), std::string::npos) << mailText(2);
  EXPECT_EQ(srv.SQL("SELECT count(*) FROM shares"), "1");
  EXPECT_EQ(srv.SQL("SELECT count(*) FROM file_grants"), "1");

  // An administrator asks for an account: it is made, granted and mailed
  // its password, which signs in and appears nowhere else.
  Answer made = invite(admin, {{"path", "Team://docs"}, {"email", "nia@invite.test"}, {"level", "viewer"},
                               {"create_user", true}, {"locale", "tr"}});
  ASSERT_EQ(made.status, 200) << made.body;
  json m = json::parse(made.body);
  EXPECT_EQ(m["mode"], "user_created");
  EXPECT_TRUE(m["emailed"].get<bool>());
  EXPECT_FALSE(m.contains("temp_password")) << made.body;
  EXPECT_EQ(srv.SQL("SELECT role || ' ' || locale FROM users WHERE email='nia@invite.test'"), "user tr");
  EXPECT_EQ(srv.SQL("SELECT level FROM file_grants WHERE user_id = ?", {std::to_string(m["user_id"].get<int64_t>())}),
            "viewer");
  // The password is the text's only run of twelve digits (the headers'
  // random ids may hold one too, so only the text is read).
  std::string eml = testproc::MailPart(mailText(3), "text/plain");
  EXPECT_NE(mailTo(3).find("nia@invite.test"), std::string::npos);
  std::string password;
  for (size_t i = 0; i + 12 <= eml.size() && password.empty(); i++) {
    size_t n = 0;
    while (n < 13 && i + n < eml.size() && eml[i + n] >= '0' && eml[i + n] <= '9') n++;
    if (n == 12 && (i == 0 || eml[i - 1] < '0' || eml[i - 1] > '9')) password = eml.substr(i, 12);
  }
  ASSERT_EQ(password.size(), 12u) << eml;
  Answer in = srv.PostJSON("/api/auth/login", "", {{"email", "nia@invite.test"}, {"password", password}});
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(srv.log().find(password), std::string::npos);
  EXPECT_FALSE(fs::exists(mail / "4.eml"));
}

}  // namespace
