// Roles and permissions through the real executable: a custom role from
// creation over its holders to its deletion, one account's exceptions,
// the built-in role defaults, a permission gap restored, what an API token
// may not touch, and the check that keeps a delegated administrator from
// handing out what it does not hold (and writes nothing when it refuses).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fm_server.h"
#include "support/send_json.h"
#include "support/token_rows.h"

namespace {

namespace testproc = tavmo::testproc;
using nlohmann::json;
using testproc::Answer;
using testproc::FmServer;

constexpr const char* kPermsToken = "perms-admin-token-of-root";

json permsParse(const Answer& a) { return json::parse(a.body, nullptr, false); }

bool lists(const json& keys, const std::string& key) {
  for (const auto& k : keys)
    if (k == key) return true;
  return false;
}

class PermsAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("perms_admin");
    // dana administers accounts without being an administrator, and may
    // not encrypt files.
    srv_->Start({FmServer::AccountRow("dana@perms.test", "dana", "user"),
                 "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, "
                 "'{\"admin.users\":\"allow\",\"files.encrypt\":\"deny\"}' FROM users WHERE email = 'dana@perms.test'",
                 testproc::AdminTokenRow("root@perms.test", kPermsToken)},
                {"TAVMO_ADMIN_EMAIL=root@perms.test"});
    admin_ = new std::string(srv_->SignIn("admin"));
    dana_ = new std::string(srv_->SignIn("dana@perms.test"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    delete dana_;
    srv_ = nullptr;
  }

  static Answer call(const std::string& method, const std::string& path, const std::string& who,
                     const json& body = nullptr) {
    return testproc::SendJSON(srv_->port(), method, path, who, body);
  }
  static std::string bearer() { return std::string("Authorization: Bearer ") + kPermsToken + "\r\n"; }
  // A fresh account made through the users API, and its id.
  static std::string makeAccount(const std::string& name) {
    Answer a = call("POST", "/api/admin/users", *admin_,
                    {{"email", name + "@perms.test"}, {"password", FmServer::kPassword}, {"username", name}});
    EXPECT_EQ(a.status, 200) << a.body;
    return std::to_string(permsParse(a).value("id", int64_t(0)));
  }
  static int64_t makeRole(const json& body) {
    Answer a = call("POST", "/api/admin/roles", *admin_, body);
    EXPECT_EQ(a.status, 201) << a.body;
    return permsParse(a).value("id", int64_t(0));
  }
  // Everything a permission write may change, as one text.
  static std::string written() {
    std::string out = srv_->SQL(
        "SELECT coalesce((SELECT group_concat(id || ':' || name || ':' || permissions_json, ';') FROM permission_rules), '')"
        " || '|' || coalesce((SELECT group_concat(user_id || ':' || role_id, ';') FROM user_custom_roles), '')"
        " || '|' || coalesce((SELECT group_concat(user_id || ':' || overrides_json, ';') FROM user_permissions), '')"
        " || '|' || coalesce((SELECT group_concat(id || ':' || role, ';') FROM users), '')"
        " || '|' || coalesce((SELECT group_concat(setting_key || '=' || value, ';') FROM settings"
        " WHERE setting_key LIKE 'permissions.%'), '')");
    EXPECT_NE(out.find("|"), std::string::npos) << out;
    EXPECT_FALSE(out.starts_with("error:")) << out;
    return out;
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* dana_ = nullptr;
};

TEST_F(PermsAdminTest, RoleFollowsItsHoldersFromCreationToDeletion) {
  std::string bob = makeAccount("bob");
  std::string bobCookie = srv_->SignIn("bob@perms.test");
  Answer made = call("POST", "/api/admin/roles", *admin_,
                     {{"name", " Auditors "}, {"permissions", {"files.download"}}, {"enabled", true}});
  ASSERT_EQ(made.status, 201) << made.body;
  json role = permsParse(made);
  EXPECT_EQ(role["name"], "Auditors");
  std::string id = std::to_string(role["id"].get<int64_t>());

  struct Preview {
    json permissions;
    const char* holder;
  } previews[] = {{{"files.download"}, "viewer"}, {{"files.create"}, "user"}};
  for (const auto& p : previews) {
    Answer a = call("POST", "/api/admin/roles/preview", *admin_, {{"permissions", p.permissions}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(permsParse(a)["holder_role"], p.holder) << p.permissions.dump();
  }

  Answer given = call("PUT", "/api/admin/users/" + bob + "/roles", *admin_, {{"role_id", role["id"]}});
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(permsParse(given)["role_id"], role["id"]);
  EXPECT_EQ(permsParse(given)["role"], "viewer");
  EXPECT_EQ(srv_->SQL("SELECT role FROM users WHERE id = " + bob), "viewer");
  Answer mine = call("GET", "/api/auth/me/permissions", bobCookie);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_TRUE(lists(permsParse(mine)["allowed"], "files.download")) << mine.body;
  EXPECT_FALSE(lists(permsParse(mine)["allowed"], "files.create")) << mine.body;

  Answer listed = call("GET", "/api/admin/roles", *admin_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(permsParse(listed)["assignments"][bob], role["id"]) << listed.body;

  // Deleting a held role asks where its holders go, then moves them.
  Answer asked = call("DELETE", "/api/admin/roles/" + id, *admin_);
  ASSERT_EQ(asked.status, 409) << asked.body;
  EXPECT_EQ(permsParse(asked)["holders"], 1);
  EXPECT_EQ(call("DELETE", "/api/admin/roles/" + id + "?to=" + id, *admin_).status, 400);
  Answer moved = call("DELETE", "/api/admin/roles/" + id + "?to=user", *admin_);
  ASSERT_EQ(moved.status, 204) << moved.body;
  EXPECT_EQ(srv_->SQL("SELECT role FROM users WHERE id = " + bob), "user");
  Answer roles = call("GET", "/api/admin/users/" + bob + "/roles", *admin_);
  ASSERT_EQ(roles.status, 200) << roles.body;
  EXPECT_TRUE(permsParse(roles)["role_id"].is_null()) << roles.body;
  EXPECT_EQ(call("DELETE", "/api/admin/roles/" + id, *admin_).status, 404);
}

TEST_F(PermsAdminTest, RoleBodiesAreCheckedBeforeAnythingIsStored) {
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {{{"name", "  "}}, "perm: invalid: rule name is required"},
      {{{"name", "x"}, {"permissions", {"files.nope"}}}, "perm: invalid: unknown permission \"files.nope\""},
      {{{"name", "x"}, {"effects", {{"files.create", "allow"}}}},
       "perm: invalid: Allow and Deny are only for some folders: pick the folders, or set the permission in the "
       "role's own list"},
      {{{"name", "x"}, {"conditions", {{"storage_ids", {987654}}}}}, "unknown storage in conditions: 987654"},
      {{{"name", "x"}, {"provider_id", 987654}}, "unknown provider_id"},
      {{{"name", 5}}, "bad json"},
  };
  std::string before = written();
  for (const auto& c : cases) {
    Answer a = call("POST", "/api/admin/roles", *admin_, c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump() << ": " << a.body;
    EXPECT_EQ(permsParse(a)["error"], c.error) << c.body.dump();
  }
  EXPECT_EQ(written(), before);
}

TEST_F(PermsAdminTest, ExceptionsChangeWhatAnAccountMayDo) {
  std::string carol = makeAccount("carol");
  Answer set = call("PUT", "/api/admin/users/" + carol + "/exceptions", *admin_,
                    {{"overrides", {{"share.links", "deny"}}}});
  ASSERT_EQ(set.status, 200) << set.body;
  json j = permsParse(set);
  EXPECT_EQ(j["overrides"]["share.links"], "deny");
  EXPECT_FALSE(lists(j["effective"]["allowed"], "share.links")) << set.body;
  for (const auto& row : j["effective"]["permissions"]) {
    if (row["key"] == "share.links") {
      EXPECT_EQ(row["source"]["kind"], "override");
    }
  }
  struct Bad {
    std::string body;
    std::string error;
  } bad[] = {{"{}", "bad json: want {\"overrides\":{…}}"},
             {"{\"overrides\":null}", "bad json: want {\"overrides\":{…}}"},
             {"{\"overrides\":{\"files.nope\":\"deny\"}}", "perm: invalid: unknown permission \"files.nope\""},
             {"{\"overrides\":{\"admin.full\":\"allow\"}}",
              "perm: invalid: \"admin.full\" follows the account role and cannot be set"}};
  for (const auto& b : bad) {
    Answer a = testproc::Send(srv_->port(), "PUT", "/api/admin/users/" + carol + "/exceptions",
                              *admin_ + "Content-Type: application/json\r\n", b.body);
    EXPECT_EQ(a.status, 400) << b.body << ": " << a.body;
    EXPECT_EQ(permsParse(a)["error"], b.error) << b.body;
  }
  Answer cleared = call("PUT", "/api/admin/users/" + carol + "/exceptions", *admin_, {{"overrides", json::object()}});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(lists(permsParse(cleared)["effective"]["allowed"], "share.links"));
}

TEST_F(PermsAdminTest, BuiltinDefaultsKeepTheViewerBelowItsCeiling) {
  Answer read = call("GET", "/api/admin/roles/builtin?role=viewer", *admin_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(permsParse(read)["preset"], "read_only");
  Answer user = call("GET", "/api/admin/roles/builtin?role=Viewer", *admin_);
  EXPECT_EQ(permsParse(user)["preset"], "standard") << user.body;

  Answer refused = call("PUT", "/api/admin/roles/builtin?role=viewer", *admin_, {{"permissions", {"files.create"}}});
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(permsParse(refused)["error"].get<std::string>().ends_with("[files.create]")) << refused.body;
  Answer full = call("PUT", "/api/admin/roles/builtin?role=user", *admin_, {{"permissions", {"admin.full"}}});
  EXPECT_EQ(full.status, 400) << full.body;
  Answer noList = call("PUT", "/api/admin/roles/builtin?role=user", *admin_, json::object());
  EXPECT_EQ(permsParse(noList)["error"], "bad json: want {\"permissions\":[…]}");
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM settings WHERE setting_key = 'permissions.viewer_defaults'"), "0");
}

TEST_F(PermsAdminTest, GapOfAStoredDefaultListIsRestoredOnce) {
  ASSERT_EQ(srv_->SQL("INSERT OR REPLACE INTO settings (setting_key, value) VALUES ('permissions.defaults', "
                      "'[\"files.download\",\"files.create\"]')"),
            "");
  Answer gaps = call("GET", "/api/admin/roles/gaps", *admin_);
  ASSERT_EQ(gaps.status, 200) << gaps.body;
  json list = permsParse(gaps)["gaps"];
  ASSERT_EQ(list.size(), 1u) << gaps.body;
  EXPECT_EQ(list[0]["key"], "files.encrypt");
  EXPECT_EQ(list[0]["role"], "user");
  json id{{"id", list[0]["id"]}};

  Answer restored = call("POST", "/api/admin/roles/gaps/restore", *admin_, id);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_TRUE(permsParse(restored)["gaps"].empty()) << restored.body;
  EXPECT_NE(srv_->SQL("SELECT value FROM settings WHERE setting_key = 'permissions.defaults'").find("files.encrypt"),
            std::string::npos);
  Answer again = call("POST", "/api/admin/roles/gaps/restore", *admin_, id);
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(permsParse(again)["error"], "gap_gone");
  EXPECT_EQ(call("POST", "/api/admin/roles/gaps/dismiss", *admin_, json::object()).status, 400);
  ASSERT_EQ(srv_->SQL("DELETE FROM settings WHERE setting_key = 'permissions.defaults'"), "");
}

// An API token never adds or takes away an administration key, and a
// refused call leaves the role as it was.
TEST_F(PermsAdminTest, TokenNeverMovesAdministrationKeys) {
  int64_t plain = makeRole({{"name", "Plain"}, {"permissions", {"files.download"}}, {"enabled", true}});
  int64_t managers = makeRole({{"name", "Managers"}, {"permissions", {"files.download", "admin.users"}}});
  std::string erin = makeAccount("erin");
  ASSERT_EQ(call("PUT", "/api/admin/users/" + erin + "/exceptions", *admin_,
                 {{"overrides", {{"admin.audit", "allow"}}}}).status, 200);
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    json body;
  } cases[] = {
      {"add a key to a role", "PUT", "/api/admin/roles/" + std::to_string(plain),
       {{"name", "Plain"}, {"permissions", {"files.download", "admin.users"}}}},
      {"take a key from a role", "PUT", "/api/admin/roles/" + std::to_string(managers),
       {{"name", "Managers"}, {"permissions", {"files.download"}}}},
      {"create a role with a key", "POST", "/api/admin/roles", {{"name", "More"}, {"permissions", {"admin.grants"}}}},
      {"take an exception away", "PUT", "/api/admin/users/" + erin + "/exceptions", {{"overrides", json::object()}}},
      {"allow by exception", "PUT", "/api/admin/users/" + erin + "/exceptions",
       {{"overrides", {{"admin.audit", "allow"}, {"admin.shares", "allow"}}}}},
      {"give a default", "PUT", "/api/admin/roles/builtin?role=viewer", {{"permissions", {"admin.users"}}}},
  };
  std::string before = written();
  for (const auto& c : cases) {
    Answer a = call(c.method, c.path, bearer(), c.body);
    EXPECT_EQ(a.status, 403) << c.what << ": " << a.body;
    EXPECT_EQ(permsParse(a)["error"], "session_required") << c.what;
    EXPECT_NE(permsParse(a).value("message", "").find("an API key cannot do it"), std::string::npos) << c.what;
  }
  EXPECT_EQ(written(), before);
  // The same token may still edit a role without touching its keys.
  Answer renamed = call("PUT", "/api/admin/roles/" + std::to_string(managers), bearer(),
                        {{"name", "Managers 2"}, {"permissions", {"files.download", "admin.users"}}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
}

// A delegated administrator never hands out what it does not hold: each
// write route refuses, and nothing is written.
TEST_F(PermsAdminTest, DelegatedAdministratorCannotHandOutWhatItLacks) {
  std::string frank = makeAccount("frank");
  int64_t encryptors = makeRole({{"name", "Encryptors"}, {"permissions", {"files.encrypt"}}, {"enabled", true}});
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    json body;
  } cases[] = {
      {"create role", "POST", "/api/admin/roles", {{"name", "E"}, {"permissions", {"files.encrypt"}}}},
      {"update role", "PUT", "/api/admin/roles/" + std::to_string(encryptors),
       {{"name", "Encryptors"}, {"permissions", {"files.encrypt", "files.create"}}}},
      {"assign role", "PUT", "/api/admin/users/" + frank + "/roles", {{"role_id", encryptors}}},
      {"set exceptions", "PUT", "/api/admin/users/" + frank + "/exceptions",
       {{"overrides", {{"files.encrypt", "allow"}}}}},
      {"set built-in defaults", "PUT", "/api/admin/roles/builtin?role=user", {{"permissions", {"files.encrypt"}}}},
  };
  // frank must not hold the key already, or there is nothing to gain.
  ASSERT_EQ(call("PUT", "/api/admin/users/" + frank + "/exceptions", *admin_,
                 {{"overrides", {{"files.encrypt", "deny"}}}}).status, 200);
  std::string before = written();
  for (const auto& c : cases) {
    Answer a = call(c.method, c.path, *dana_, c.body);
    EXPECT_EQ(a.status, 403) << c.what << ": " << a.body;
  }
  EXPECT_EQ(written(), before);
  // What dana holds she may give.
  Answer ok = call("PUT", "/api/admin/users/" + frank + "/exceptions", *dana_,
                   {{"overrides", {{"files.encrypt", "deny"}, {"share.links", "deny"}}}});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(PermsAdminTest, OwnPermissionsOfAnAdministratorAreTheFullPreset) {
  Answer a = call("GET", "/api/auth/me/permissions", *admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  json j = permsParse(a);
  EXPECT_EQ(j["preset"], "full_admin");
  for (const auto& row : j["permissions"]) EXPECT_EQ(row["source"]["kind"], "role") << row.dump();
  EXPECT_EQ(call("GET", "/api/auth/me/permissions", "").status, 401);
}

}  // namespace
