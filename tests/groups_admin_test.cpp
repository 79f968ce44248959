// Group administration through the real executable: a group lends its
// members a role, makes them administrators or shows its grants; refusals
// write nothing; a delegated administrator gains nothing through groups and
// an API token makes no administrator; a directory group that went away is
// kept as a local one; the last administrator keeps the group that makes
// them one; groups a real directory keeps, linked by DN.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/ldap/ldap_testing.h"
#include "support/fm_server.h"
#include "support/send_json.h"
#include "support/token_rows.h"
#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
using nlohmann::json;
using testproc::Answer;
using testproc::FmServer;

constexpr const char* kGroupsToken = "groups-admin-token-of-root";

json groupsParse(const Answer& a) { return json::parse(a.body, nullptr, false); }
std::string errorOf(const Answer& a) { return groupsParse(a).value("error", ""); }

std::string delegateRow(const std::string& email) {
  return "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, '{\"admin.users\":\"allow\"}' FROM users "
         "WHERE email = '" + email + "'";
}

std::string ruleRow(const std::string& name, const std::string& permissions) {
  return "INSERT INTO permission_rules (name, permissions_json) VALUES ('" + name + "', '" + permissions + "')";
}

class GroupsAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("groups_admin");
    srv_->Start({FmServer::AccountRow("bob@groups.test", "bob", "user"),
                 FmServer::AccountRow("carol@groups.test", "carol", "user"),
                 FmServer::AccountRow("dana@groups.test", "dana", "user"),
                 FmServer::AccountRow("vic@groups.test", "vic", "user"),
                 // dana administers accounts but may not share links.
                 "INSERT INTO user_permissions (user_id, overrides_json) SELECT id, "
                 "'{\"admin.users\":\"allow\",\"share.links\":\"deny\"}' FROM users WHERE email = 'dana@groups.test'",
                 delegateRow("bob@groups.test"), testproc::AdminTokenRow("root@groups.test", kGroupsToken),
                 ruleRow("Editing", "[\"files.download\",\"files.create\",\"files.modify\"]"),
                 ruleRow("Auditing", "[\"files.download\",\"admin.audit\"]"),
                 ruleRow("Reading", "[\"files.download\"]"),
                 FmServer::StorageRow("Docs", srv_->root() / "files", true)},
                {"TAVMO_ADMIN_EMAIL=root@groups.test"});
    root_ = new std::string(srv_->SignIn("admin"));
    bob_ = new std::string(srv_->SignIn("bob@groups.test"));
    dana_ = new std::string(srv_->SignIn("dana@groups.test"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete root_;
    delete bob_;
    delete dana_;
    srv_ = nullptr;
  }

  static Answer call(const std::string& method, const std::string& path, const std::string& who,
                     const json& body = nullptr) {
    return testproc::SendJSON(srv_->port(), method, path, who, body);
  }
  static std::string token() { return std::string("X-Tavmo-Token: ") + kGroupsToken + "\r\n"; }
  static std::string idOf(const std::string& email) {
    return srv_->SQL("SELECT id FROM users WHERE email = ?", {email});
  }
  static std::string ruleID(const std::string& name) {
    return srv_->SQL("SELECT id FROM permission_rules WHERE name = ?", {name});
  }
  // A new group made by root; its id.
  static std::string makeGroup(const json& body) {
    Answer a = call("POST", "/api/admin/groups", *root_, body);
    EXPECT_EQ(a.status, 201) << a.body;
    return std::to_string(groupsParse(a)["group"].value("id", int64_t{0}));
  }
  static Answer addMembers(const std::string& group, const std::vector<std::string>& ids, const std::string& who) {
    json list = json::array();
    for (const auto& id : ids) list.push_back(std::stoll(id));
    return call("POST", "/api/admin/groups/" + group + "/members", who, {{"user_ids", list}});
  }
  // What a refusal must not have changed.
  static std::string groupRows() {
    return srv_->SQL("SELECT count(*) || '/' || (SELECT count(*) FROM user_group_members) || '/' || "
                     "group_concat(name || ':' || gives_admin || ':' || priority || ':' || links_json, ';') "
                     "FROM user_groups");
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* root_ = nullptr;
  static inline std::string* bob_ = nullptr;
  static inline std::string* dana_ = nullptr;
};

TEST_F(GroupsAdminTest, GroupLendsItsRoleAndShowsMembersAndGrants) {
  std::string bob = idOf("bob@groups.test");
  std::string carol = idOf("carol@groups.test");
  std::string role = ruleID("Editing");
  Answer made = call("POST", "/api/admin/groups", *root_,
                     {{"name", "  Editors "}, {"description", "People who edit"}, {"role_id", std::stoll(role)},
                      {"priority", 10}});
  ASSERT_EQ(made.status, 201) << made.body;
  json g = groupsParse(made)["group"];
  EXPECT_EQ(g["name"], "Editors");
  EXPECT_EQ(g["role_id"], std::stoll(role));
  EXPECT_EQ(g["priority"], 10);
  EXPECT_EQ(g["gives_admin"], false);
  EXPECT_EQ(g["created_by"], std::stoll(idOf("root@groups.test")));
  std::string id = std::to_string(g["id"].get<int64_t>());
  srv_->SQL("INSERT INTO group_file_grants (storage_id, path_prefix, is_dir, group_id, level) SELECT id, 'team', 1, " +
            id + ", 'editor' FROM storages WHERE name = 'Docs'");

  Answer added = addMembers(id, {carol, bob}, *root_);
  ASSERT_EQ(added.status, 200) << added.body;
  json members = groupsParse(added)["members"];
  ASSERT_EQ(members.size(), 2u) << added.body;
  // Sorted by label: bob before carol, whatever order they were given in.
  EXPECT_EQ(members[0]["user_id"], std::stoll(bob));
  EXPECT_EQ(members[0]["source"], "manual");
  EXPECT_EQ(members[0]["email"], "bob@groups.test");
  EXPECT_TRUE(members[0]["added_at"].get<std::string>().ends_with("Z")) << added.body;
  EXPECT_EQ(members[1]["user_id"], std::stoll(carol));
  json grants = groupsParse(added)["grants"];
  ASSERT_EQ(grants.size(), 1u) << added.body;
  EXPECT_EQ(grants[0]["path"], "Docs://team");
  EXPECT_EQ(grants[0]["level"], "editor");
  EXPECT_EQ(srv_->SQL("SELECT source FROM user_group_members WHERE user_id = ?", {bob}), "manual");

  Answer his = call("GET", "/api/admin/users/" + bob + "/groups", *root_);
  ASSERT_EQ(his.status, 200) << his.body;
  ASSERT_EQ(groupsParse(his)["groups"].size(), 1u) << his.body;
  EXPECT_EQ(groupsParse(his)["groups"][0]["name"], "Editors");
  EXPECT_EQ(groupsParse(his)["groups"][0]["role_id"], std::stoll(role));

  Answer list = call("GET", "/api/admin/groups?q=edit%20people", *root_);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(groupsParse(list)["groups"].size(), 1u) << list.body;
  EXPECT_EQ(groupsParse(list)["groups"][0]["member_count"], 2);
  EXPECT_EQ(groupsParse(list)["groups"][0]["grant_count"], 1);
  EXPECT_EQ(groupsParse(call("GET", "/api/admin/groups?q=nobody", *root_))["groups"], json::array());

  // Memberships: the groups in use (a role or a grant) come first.
  std::string plain = makeGroup({{"name", "Alpha"}});
  ASSERT_EQ(addMembers(plain, {bob}, *root_).status, 200);
  json rows = groupsParse(call("GET", "/api/admin/groups/memberships", *root_))["memberships"][bob];
  ASSERT_EQ(rows.size(), 2u) << rows;
  EXPECT_EQ(rows[0]["name"], "Editors");
  EXPECT_EQ(rows[0]["in_use"], true);
  EXPECT_EQ(rows[1]["name"], "Alpha");
  EXPECT_FALSE(rows[1].contains("in_use")) << rows;

  // Removing a member twice answers the group both times.
  Answer out = call("DELETE", "/api/admin/groups/" + plain + "/members/" + bob, *root_);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(groupsParse(out)["members"], json::array());
  EXPECT_EQ(call("DELETE", "/api/admin/groups/" + plain + "/members/" + bob, *root_).status, 200);
  EXPECT_EQ(call("DELETE", "/api/admin/groups/" + plain, *root_).status, 204);
  EXPECT_EQ(call("GET", "/api/admin/groups/" + plain, *root_).status, 404);
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM audit_log WHERE action = 'group.members_add'"), "2");
}

TEST_F(GroupsAdminTest, RefusalsAnswerASentenceAndWriteNothing) {
  std::string taken = makeGroup({{"name", "Taken"}});
  std::string other = makeGroup({{"name", "Other"}, {"priority", 3}});
  json links = json::array();
  for (int i = 0; i < 51; i++) links.push_back({{"kind", "sso"}, {"value", "team-" + std::to_string(i)}});
  json twice = json::array({{{"kind", "sso"}, {"value", "x"}}, {{"kind", " sso "}, {"value", "x "}}});
  struct Case {
    const char* name;
    std::string method, path;
    json body;
    int status;
    std::string error;
  };
  const std::string post = "/api/admin/groups";
  const Case cases[] = {
      {"blank name", "POST", post, {{"name", "   "}}, 400, "group: invalid: group name is required"},
      {"priority above the range", "POST", post, {{"name", "P"}, {"priority", 1001}}, 400,
       "group: invalid: priority must be between -1000 and 1000"},
      {"51 links", "POST", post, {{"name", "L"}, {"links", links}}, 400,
       "group: invalid: a group can name at most 50 outside groups"},
      {"unknown link kind", "POST", post, {{"name", "K"}, {"links", {{{"kind", "nis"}, {"value", "x"}}}}}, 400,
       "group: invalid: unknown link kind \"nis\""},
      {"administrators with a role", "POST", post, {{"name", "A"}, {"gives_admin", true}, {"role_id", 1}}, 400,
       "a group that makes its members administrators gives no other role"},
      {"administrators named by a bare LDAP name", "POST", post,
       {{"name", "A"}, {"gives_admin", true}, {"links", {{{"kind", "ldap"}, {"value", "admins"}}}}}, 400,
       "a group that makes its members administrators names its LDAP group by its full DN (cn=…,ou=…,dc=…), not by "
       "name: admins"},
      {"unknown role", "POST", post, {{"name", "R"}, {"role_id", 999999}}, 400, "unknown role: 999999"},
      {"unknown tenant", "POST", post, {{"name", "T"}, {"provider_id", 999999}}, 400, "unknown provider_id"},
      {"same name", "POST", post, {{"name", "Taken"}}, 409, "a group with this name already exists"},
      {"renamed onto another", "PUT", post + "/" + other, {{"name", "Taken"}}, 409,
       "a group with this name already exists"},
      {"malformed", "POST", post, "not an object", 400, "bad json"},
      {"wrong type", "PUT", post + "/" + other, {{"name", "Other"}, {"priority", "high"}}, 400, "bad json"},
      {"no accounts", "POST", post + "/" + taken + "/members", {{"user_ids", json::array()}}, 400,
       "bad json: want {\"user_ids\":[…]}"},
      {"unknown account", "POST", post + "/" + taken + "/members", {{"user_ids", {999999}}}, 404,
       "user not found: 999999"},
      {"bad id", "GET", post + "/x", nullptr, 400, "bad id"},
      {"missing group", "PUT", post + "/999999", {{"name", "Z"}}, 404, "group not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = groupRows();
    Answer a = call(c.method, c.path, *root_, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(errorOf(a), c.error) << a.body;
    EXPECT_EQ(groupRows(), before);
  }
  // Links that say the same count once; an update without priority keeps
  // it, one without role_id drops the role.
  Answer once = call("PUT", post + "/" + other, *root_, {{"name", "Other"}, {"links", twice}});
  ASSERT_EQ(once.status, 200) << once.body;
  EXPECT_EQ(groupsParse(once)["group"]["links"].size(), 1u) << once.body;
  EXPECT_EQ(groupsParse(once)["group"]["priority"], 3);
}

TEST_F(GroupsAdminTest, AdministratorGroupMakesAdministratorsUntilItGoes) {
  std::string carol = idOf("carol@groups.test");
  std::string admins = makeGroup({{"name", "Admins"}, {"gives_admin", true}});
  ASSERT_EQ(addMembers(admins, {carol}, *root_).status, 200);
  EXPECT_EQ(srv_->SQL("SELECT role || '|' || admin_by_group FROM users WHERE id = ?", {carol}), "admin|1");
  Answer demote = call("PATCH", "/api/admin/users/" + carol, *root_, {{"role", "viewer"}});
  EXPECT_EQ(demote.status, 409) << demote.body;
  EXPECT_NE(errorOf(demote).find("an administrator through a group"), std::string::npos) << demote.body;
  Answer gone = call("DELETE", "/api/admin/groups/" + admins, *root_);
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(srv_->SQL("SELECT role || '|' || admin_by_group FROM users WHERE id = ?", {carol}), "user|0");
  EXPECT_NE(srv_->SQL("SELECT metadata_json FROM audit_log WHERE action = 'group.delete' ORDER BY id DESC LIMIT 1")
                .find("\"members\":1"),
            std::string::npos);
}

// Every way to an administrator group, for a delegated administrator and
// for an administrator's API token: refused, and nothing written.
TEST_F(GroupsAdminTest, NoAdministratorGroupWithoutAnAdministratorInASession) {
  std::string carol = idOf("carol@groups.test");
  std::string plain = makeGroup({{"name", "Plain"}});
  std::string admins = makeGroup({{"name", "Admins2"}, {"gives_admin", true}});
  struct Route {
    const char* name;
    std::string method, path;
    json body;
    std::string delegated;  // the delegated administrator's refusal
  };
  const Route routes[] = {
      {"create", "POST", "/api/admin/groups", {{"name", "Mine"}, {"gives_admin", true}},
       "only an administrator can change a group that makes its members administrators"},
      {"update", "PUT", "/api/admin/groups/" + plain, {{"name", "Plain"}, {"gives_admin", true}},
       "only an administrator can change a group that makes its members administrators"},
      {"add member", "POST", "/api/admin/groups/" + admins + "/members", {{"user_ids", {std::stoll(carol)}}},
       "only an administrator can change who is in a group that makes its members administrators"},
  };
  for (const auto& c : routes) {
    SCOPED_TRACE(c.name);
    std::string before = groupRows();
    Answer byDelegate = call(c.method, c.path, *dana_, c.body);
    EXPECT_EQ(byDelegate.status, 403) << byDelegate.body;
    EXPECT_EQ(errorOf(byDelegate), c.delegated);
    Answer byToken = call(c.method, c.path, token(), c.body);
    EXPECT_EQ(byToken.status, 403) << byToken.body;
    EXPECT_EQ(errorOf(byToken), "session_required");
    EXPECT_NE(groupsParse(byToken).value("message", "").find("an API key cannot do it"), std::string::npos);
    EXPECT_EQ(groupRows(), before);
  }
  EXPECT_EQ(srv_->SQL("SELECT role FROM users WHERE id = ?", {carol}), "user");
  // Outside links are set from a session too.
  std::string unlinked = groupRows();
  Answer linkByToken = call("POST", "/api/admin/groups", token(),
                            {{"name", "Linked by token"}, {"links", {{{"kind", "sso"}, {"value", "x"}}}}});
  EXPECT_EQ(linkByToken.status, 403) << linkByToken.body;
  EXPECT_EQ(errorOf(linkByToken), "session_required");
  EXPECT_EQ(groupRows(), unlinked);
  EXPECT_EQ(call("POST", "/api/admin/groups", token(), {{"name", "Plain by token"}}).status, 201);

  // Bob administers accounts too, and may not put himself in a group; the
  // delegate may not link, reprioritise or lend a role beyond her own.
  struct Refusal {
    const char* name;
    std::string* who;
    std::string method, path;
    json body;
    std::string error;
  };
  const Refusal refusals[] = {
      {"himself", bob_, "POST", "/api/admin/groups/" + plain + "/members",
       {{"user_ids", {std::stoll(idOf("bob@groups.test"))}}}, "you cannot change which groups you are in"},
      {"links", dana_, "POST", "/api/admin/groups", {{"name", "L"}, {"links", {{{"kind", "sso"}, {"value", "x"}}}}},
       "only an administrator can link a group to an outside directory"},
      {"priority", dana_, "POST", "/api/admin/groups", {{"name", "P"}, {"priority", 5}},
       "only an administrator can change a group's role priority"},
      {"role beyond", dana_, "POST", "/api/admin/groups", {{"name", "R"}, {"role_id", std::stoll(ruleID("Auditing"))}},
       "you cannot give a role that allows a permission you do not hold"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    std::string before = groupRows();
    Answer a = call(c.method, c.path, *c.who, c.body);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(errorOf(a), c.error);
    EXPECT_EQ(groupRows(), before);
  }
  // What stays within her rights goes through.
  Answer fine = addMembers(plain, {carol}, *dana_);
  EXPECT_EQ(fine.status, 200) << fine.body;

  // A group that holds vic to a reading role: taking him out would give
  // him back his own level, with the link sharing she is denied.
  std::string vic = idOf("vic@groups.test");
  std::string readers = makeGroup({{"name", "Readers"}, {"role_id", std::stoll(ruleID("Reading"))}});
  ASSERT_EQ(addMembers(readers, {vic}, *root_).status, 200);
  std::string held = srv_->SQL("SELECT role FROM users WHERE id = ?", {vic});
  ASSERT_EQ(held, "viewer");
  Answer out = call("DELETE", "/api/admin/groups/" + readers + "/members/" + vic, *dana_);
  EXPECT_EQ(out.status, 403) << out.body;
  EXPECT_EQ(errorOf(out), "you cannot leave an account holding a permission you do not hold");
  EXPECT_NE(out.body.find("share.links"), std::string::npos) << out.body;
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM user_group_members WHERE user_id = ?", {vic}), "1");
  Answer byRoot = call("DELETE", "/api/admin/groups/" + readers + "/members/" + vic, *root_);
  EXPECT_EQ(byRoot.status, 200) << byRoot.body;
  EXPECT_EQ(srv_->SQL("SELECT role FROM users WHERE id = ?", {vic}), "user");
}

TEST_F(GroupsAdminTest, RemovedDirectoryGroupIsKeptAsALocalOne) {
  srv_->SQL("INSERT INTO user_groups (name, links_json, directory_id, directory_name, directory_state) VALUES "
            "('Gone', '[{\"kind\":\"ldap\",\"value\":\"cn=gone,dc=corp\"},{\"kind\":\"sso\",\"value\":\"gone\"}]', "
            "'ent-1', 'corp', 'removed'), ('Kept', '[{\"kind\":\"ldap\",\"value\":\"cn=kept,dc=corp\"}]', 'ent-2', "
            "'corp', '')");
  std::string gone = srv_->SQL("SELECT id FROM user_groups WHERE name = 'Gone'");
  std::string kept = srv_->SQL("SELECT id FROM user_groups WHERE name = 'Kept'");
  Answer notRemoved = call("POST", "/api/admin/groups/" + kept + "/detach", *root_, json::object());
  EXPECT_EQ(notRemoved.status, 409) << notRemoved.body;
  EXPECT_EQ(errorOf(notRemoved), "only a group whose directory group was removed can be kept as a tavmo group");
  Answer byToken = call("POST", "/api/admin/groups/" + gone + "/detach", token(), json::object());
  EXPECT_EQ(byToken.status, 403) << byToken.body;
  EXPECT_EQ(errorOf(byToken), "session_required");
  EXPECT_EQ(call("POST", "/api/admin/groups/" + gone + "/detach", *dana_, json::object()).status, 403);

  Answer detached = call("POST", "/api/admin/groups/" + gone + "/detach", *root_, json::object());
  ASSERT_EQ(detached.status, 200) << detached.body;
  json g = groupsParse(detached)["group"];
  EXPECT_FALSE(g.contains("directory_id")) << detached.body;
  EXPECT_FALSE(g.contains("directory_state")) << detached.body;
  EXPECT_EQ(g["links"], json::parse(R"([{"kind":"sso","value":"gone"}])")) << detached.body;
  EXPECT_EQ(call("POST", "/api/admin/groups/" + gone + "/detach", *root_, json::object()).status, 409);

  // A group the directory keeps keeps its directory links through an edit.
  Answer edited = call("PUT", "/api/admin/groups/" + kept, *root_,
                       {{"name", "Kept"}, {"description", "still here"},
                        {"links", {{{"kind", "ldap"}, {"value", "cn=other,dc=corp"}}}}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(groupsParse(edited)["group"]["description"], "still here");
  EXPECT_EQ(groupsParse(edited)["group"]["links"], json::parse(R"([{"kind":"ldap","value":"cn=kept,dc=corp"}])"));
}

// The last administrator, an administrator only through a group, keeps
// that membership.
TEST(GroupsAdminLast, LastAdministratorKeepsTheGroupThatMakesThemOne) {
  FmServer srv("groups_admin_last");
  srv.Start({FmServer::AccountRow("erin@groups.test", "erin", "user")}, {"TAVMO_ADMIN_EMAIL=root@groups.test"});
  std::string root = srv.SignIn("admin");
  auto call = [&](const std::string& method, const std::string& path, const std::string& who, const json& body) {
    return testproc::SendJSON(srv.port(), method, path, who, body);
  };
  std::string erin = srv.SQL("SELECT id FROM users WHERE email = 'erin@groups.test'");
  std::string rootID = srv.SQL("SELECT id FROM users WHERE email = 'root@groups.test'");
  Answer made = call("POST", "/api/admin/groups", root, {{"name", "Admins"}, {"gives_admin", true}});
  ASSERT_EQ(made.status, 201) << made.body;
  std::string group = std::to_string(groupsParse(made)["group"]["id"].get<int64_t>());
  ASSERT_EQ(call("POST", "/api/admin/groups/" + group + "/members", root, {{"user_ids", {std::stoll(erin)}}}).status,
            200);
  // Root steps down: erin, an administrator through the group, is the last.
  Answer down = call("PATCH", "/api/admin/users/" + rootID, root, {{"role", "user"}});
  ASSERT_EQ(down.status, 200) << down.body;
  std::string erinSession = srv.SignIn("erin@groups.test");
  Answer out = testproc::Send(srv.port(), "DELETE", "/api/admin/groups/" + group + "/members/" + erin, erinSession);
  EXPECT_EQ(out.status, 409) << out.body;
  EXPECT_EQ(srv.SQL("SELECT count(*) FROM user_group_members WHERE user_id = ?", {erin}), "1");
  EXPECT_EQ(srv.SQL("SELECT role || '|' || admin_by_group FROM users WHERE id = ?", {erin}), "admin|1");
  // With another administrator in sight she may leave.
  ASSERT_EQ(call("PATCH", "/api/admin/users/" + rootID, erinSession, {{"role", "admin"}}).status, 200);
  Answer left = testproc::Send(srv.port(), "DELETE", "/api/admin/groups/" + group + "/members/" + erin, erinSession);
  EXPECT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(srv.SQL("SELECT role || '|' || admin_by_group FROM users WHERE id = ?", {erin}), "user|0");
}

}  // namespace

namespace {

// Groups kept by the private slapd: imported by a directory sync, their
// members linked by DN, a manually made group linked by DN, and one the
// directory dropped kept as a local group.
TEST(GroupsAdminDirectory, DirectoryGroupsLinkByDNAndARemovedOneIsKept) {
  auto dir = tavmo::ldap::testing::FindPrivateDirectory();
  if (!dir.skip.empty()) GTEST_SKIP() << dir.skip;
  std::string unit = dir.NewUnit("groups");
  ASSERT_FALSE(unit.empty());
  std::string alice = "uid=alice," + unit;
  ASSERT_TRUE(dir.Load("dn: " + alice +
                       "\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: A\nmail: alice@dir.test\n"
                       "userPassword: alice directory password\n\n"
                       "dn: cn=editors," + unit + "\nobjectClass: groupOfNames\ncn: editors\nmember: " + alice + "\n\n"
                       "dn: cn=gone," + unit + "\nobjectClass: groupOfNames\ncn: gone\nmember: " + alice + "\n"));
  tavmo::testproc::Options o;
  o.name = "groups_admin_ldap";
  o.env = {"TAVMO_ADMIN_EMAIL=root@dir.test",
           "TAVMO_ADMIN_PASSWORD=the groups test admin password",
           "TAVMO_AUTH_DRIVERS=local,ldap",
           "TAVMO_LDAP_URL=" + dir.URL(),
           "TAVMO_LDAP_START_TLS=true",
           "TAVMO_LDAP_CA_FILE=" + (std::filesystem::path(dir.dir) / "ca.pem").string(),
           "TAVMO_LDAP_BIND_DN=" + dir.admin,
           "TAVMO_LDAP_BIND_PASSWORD=" + dir.password,
           "TAVMO_LDAP_BASE_DN=" + unit,
           "TAVMO_LDAP_GROUP_FILTER=(member=%s)",
           "TAVMO_LDAP_SYNC_GROUPS=true",
           "TAVMO_LDAP_SYNC_INTERVAL=1h"};
  tavmo::testproc::Process p(TAVMO_BIN, o);
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  auto send = [&](const std::string& method, const std::string& path, const std::string& who, const json& body) {
    return testproc::SendJSON(p.port(), method, path, who, body);
  };
  auto signIn = [&](const std::string& email, const std::string& password) {
    Answer a = send("POST", "/api/auth/login", "", {{"email", email}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.body;
    return "Cookie: tavmo_session=" + groupsParse(a).value("token", "") + "\r\n";
  };
  std::string root = signIn("root@dir.test", "the groups test admin password");
  auto sync = [&] {
    Answer started = send("POST", "/api/admin/auth-providers/ldap/sync", root, json::object());
    ASSERT_EQ(started.status, 202) << started.body;
    for (int i = 0; i < 200; ++i) {
      Answer st = send("GET", "/api/admin/auth-providers/ldap/sync", root, nullptr);
      if (st.status == 200 && !groupsParse(st).value("running", false) && groupsParse(st).contains("last")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the directory sync did not finish";
  };
  auto groupNamed = [&](const std::string& name) {
    json all = groupsParse(send("GET", "/api/admin/groups", root, nullptr));
    for (const auto& g : all["groups"])
      if (g.value("name", "") == name) return g;
    return json();
  };
  sync();
  json editors = groupNamed("editors"), gone = groupNamed("gone");
  ASSERT_TRUE(editors.is_object() && gone.is_object()) << send("GET", "/api/admin/groups", root, nullptr).body;
  EXPECT_EQ(editors.value("directory_name", ""), "editors");
  EXPECT_FALSE(gone.contains("directory_state"));

  // Alice signs in: her directory groups make her a member, by DN.
  signIn("alice@dir.test", "alice directory password");
  Answer who = send("GET", "/api/admin/users?q=alice", root, nullptr);
  ASSERT_EQ(groupsParse(who).size(), 1u) << who.body;
  std::string aliceID = std::to_string(groupsParse(who)[0]["id"].get<int64_t>());
  json hers = groupsParse(send("GET", "/api/admin/users/" + aliceID + "/groups", root, nullptr))["groups"];
  ASSERT_EQ(hers.size(), 2u) << hers;
  EXPECT_EQ(hers[0]["source"], "ldap");

  // A group of this server linked to the directory group by its DN, as an
  // administrator writes it, takes her in at once; adding her by hand
  // turns that membership into a manual one.
  Answer linked = send("POST", "/api/admin/groups", root,
                       {{"name", "Linked"}, {"links", {{{"kind", "ldap"}, {"value", "CN=Editors, " + unit}}}}});
  ASSERT_EQ(linked.status, 201) << linked.body;
  ASSERT_EQ(groupsParse(linked)["members"].size(), 1u) << linked.body;
  EXPECT_EQ(groupsParse(linked)["members"][0]["source"], "ldap");
  std::string linkedID = std::to_string(groupsParse(linked)["group"]["id"].get<int64_t>());
  Answer byHand = send("POST", "/api/admin/groups/" + linkedID + "/members", root, {{"user_ids", {std::stoll(aliceID)}}});
  ASSERT_EQ(byHand.status, 200) << byHand.body;
  EXPECT_EQ(groupsParse(byHand)["members"][0]["source"], "manual");

  // The directory drops a group: the next sync marks it removed, and it
  // can then be kept as a group of this server.
  std::string goneID = std::to_string(gone["id"].get<int64_t>());
  EXPECT_EQ(send("POST", "/api/admin/groups/" + goneID + "/detach", root, json::object()).status, 409);
  ASSERT_TRUE(dir.Load("dn: cn=gone," + unit + "\nchangetype: delete\n", true));
  sync();
  EXPECT_EQ(groupNamed("gone").value("directory_state", ""), "removed") << p.Log();
  Answer kept = send("POST", "/api/admin/groups/" + goneID + "/detach", root, json::object());
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_FALSE(groupsParse(kept)["group"].contains("directory_id")) << kept.body;
  EXPECT_EQ(groupsParse(kept)["group"]["links"], json::array()) << kept.body;
  // The directory no longer names Alice in it: the sync took her out.
  EXPECT_EQ(groupsParse(kept)["members"], json::array()) << kept.body;
  // A later sync leaves the kept group alone.
  sync();
  EXPECT_FALSE(groupNamed("gone").contains("directory_id"));
}

}  // namespace
