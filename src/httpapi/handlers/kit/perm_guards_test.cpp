// The permission guards: keys, path verdicts and their answers, over
// permissions resolved by the real rules.
#include "httpapi/handlers/kit/perm_guards.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access/perm/catalogue.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "edge/srvtext/srvtext.h"
#include "signin/auth/token.h"
#include "httpapi/handlers/kit/kit_testkit.h"

namespace tavmo::handlers::kit {
namespace {

using kit::test::KitACL;
using kit::test::KitBody;
using kit::test::KitRequest;
using kit::test::KitRule;
using kit::test::KitServe;
using kit::test::KitSet;
using kit::test::KitUser;

TEST(RequirePerm, HeldKeysPassOthersAreRefusedWithTheirSource) {
  KitACL acl;
  // User 1 has a custom role through a group: it holds files.download only.
  perm::Input in;
  in.Role = "user";
  in.CustomRoleID = 3;
  in.Rules = {KitRule(3, "Readers", {"files.download"})};
  in.ViaGroup = perm::GroupRef{11, "Staff"};
  acl.inputs[1] = in;
  auto reader = KitUser(1, "user", "tr");

  auto ask = [&](ACLResolver* resolver, std::optional<model::User> u, std::string key) {
    http::Request r = KitRequest(u);
    return KitServe(r, [&](auto& w, auto& rq) { return RequirePerm(w, rq, resolver, key); });
  };
  auto [held, heldWent] = ask(&acl, reader, "files.download");
  EXPECT_TRUE(heldWent);
  EXPECT_TRUE(CallerCan(KitRequest(reader).Context(), &acl, "files.download"));

  auto [refused, refusedWent] = ask(&acl, reader, "admin.monitor");
  EXPECT_FALSE(refusedWent);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.body.find("{\"error\":\"permission_denied\",\"permission\":\"admin.monitor\",\"source\":"), 0u)
      << refused.body;
  auto j = KitBody(refused);
  EXPECT_EQ(j["source"], (nlohmann::json{{"kind", "rule"}, {"rule_id", 3}, {"rule_name", "Readers"}, {"group_id", 11},
                                         {"group_name", "Staff"}}));
  EXPECT_EQ(j["message"], srvtext::Text("tr", "server.perm.denied.rule_group",
                                        {{"rule", "Readers (tr)"},
                                         {"group", "Staff"},
                                         {"action", srvtext::Text("tr", "server.perm.action.admin.monitor")}}));
  EXPECT_FALSE(CallerCan(KitRequest(reader).Context(), &acl, "admin.monitor"));

  // A key outside the catalogue is never held: an empty source, the base text.
  auto [unknown, unknownWent] = ask(&acl, KitUser(2, "admin"), "files.read");
  EXPECT_FALSE(unknownWent);
  EXPECT_EQ(KitBody(unknown)["source"], (nlohmann::json{{"kind", ""}}));
  EXPECT_EQ(KitBody(unknown)["message"], "Your account is not allowed to files.read.");
  EXPECT_EQ(permDeniedMessage("en", "files.download", {}), "Your account is not allowed to download files.");

  // Nothing decides: no resolver, a failing one, one without permission layer.
  KitACL failing;
  failing.fail = true;
  KitACL silent;
  silent.answers = false;
  for (ACLResolver* r : {static_cast<ACLResolver*>(nullptr), static_cast<ACLResolver*>(&failing),
                         static_cast<ACLResolver*>(&silent)}) {
    auto [rec, went] = ask(r, KitUser(2, "admin"), "files.download");
    EXPECT_FALSE(went);
    EXPECT_EQ(rec.code, 403);
    EXPECT_EQ(KitBody(rec), (nlohmann::json{{"error", "forbidden"}}));
    EXPECT_FALSE(CallerCan(KitRequest(KitUser(2, "admin")).Context(), r, "files.download"));
  }
}

perm::Source guardSource(std::string kind, int64_t rule_id = 0, std::string rule = "", int64_t group_id = 0,
                         std::string group = "") {
  perm::Source s;
  s.Kind = std::move(kind);
  s.RuleID = rule_id;
  s.RuleName = std::move(rule);
  s.GroupID = group_id;
  s.GroupName = std::move(group);
  return s;
}

TEST(RequirePerm, MessageKeyFollowsKindAndGroup) {
  struct Case {
    perm::Source src;
    std::string key;
    srvtext::Vars vars;
  } cases[] = {
      {guardSource(""), "server.perm.denied.base", {}},
      {guardSource("role"), "server.perm.denied.role", {}},
      {guardSource("override"), "server.perm.denied.override", {}},
      {guardSource("viewer_ceiling"), "server.perm.denied.viewer_ceiling", {}},
      {guardSource("rule", 4, "Editors"), "server.perm.denied.rule", {{"rule", "Editors"}}},
      {guardSource("rule", 4, "Editors", 9, "Ops"), "server.perm.denied.rule_group",
       {{"rule", "Editors"}, {"group", "Ops"}}},
      {guardSource("role_off", 4, "Old"), "server.perm.denied.role_off", {{"rule", "Old"}}},
      {guardSource("role_off", 4, "Old", 9, "Ops"), "server.perm.denied.role_off_group",
       {{"rule", "Old"}, {"group", "Ops"}}},
  };
  for (auto& c : cases) {
    c.vars["action"] = "delete files";
    EXPECT_EQ(permDeniedMessage("en", "files.delete", c.src), srvtext::Text("en", c.key, c.vars)) << c.key;
  }
  EXPECT_EQ(permDeniedMessage("en", "files.delete", guardSource("rule", 4, "Editors", 9, "Ops")),
            "The role “Editors”, which you have through the group “Ops”, does not allow you to delete files.");
}

TEST(PathVerdicts, LevelBlockedTypeAndRuleRefusals) {
  KitSet set;
  set.user = KitUser(1, "user");
  struct Case {
    const char* name;
    int level;
    std::string blocked;
    std::set<std::string> refused;
    std::string key;
    bool ok, byPerm;
    std::string ext;
  } cases[] = {
      {"editor creates", kLevelEditor, "", {}, "files.create", true, false, ""},
      {"viewer creates: plain", kLevelViewer, "", {}, "files.create", false, false, ""},
      {"share.users needs owner", kLevelEditor, "", {}, "share.users", false, false, ""},
      {"blocked type on create", kLevelEditor, "exe", {"files.create"}, "files.create", false, true, "exe"},
      {"blocked type does not hold delete back", kLevelEditor, "exe", {}, "files.delete", true, false, ""},
      {"rule refuses delete", kLevelEditor, "", {"files.delete"}, "files.delete", false, true, ""},
      {"rule below the level: plain", kLevelViewer, "", {"files.delete"}, "files.delete", false, false, ""},
  };
  for (const auto& c : cases) {
    set.level = c.level;
    set.blocked = c.blocked;
    set.refused = c.refused;
    set.why = guardSource("rule", 5, "Team");
    PermVerdict v = verdictOf(&set, "a/b.exe", c.key);
    EXPECT_EQ(v.ok, c.ok) << c.name;
    EXPECT_EQ(v.ByPerm(), c.byPerm) << c.name;
    EXPECT_EQ(v.blockedExt, c.ext) << c.name;
    EXPECT_EQ(v.p, c.key) << c.name;
    if (c.byPerm && c.ext.empty()) {
      EXPECT_TRUE(v.deniedBy) << c.name;
      EXPECT_EQ(v.src.RuleName, "Team") << c.name;
    }
  }
  EXPECT_FALSE(verdictOf(nullptr, "a", "files.download").ByPerm());

  // The answers: the blocked type, the rule's refusal, or the handler's text.
  auto answer = [&](std::string key) {
    http::Request r = KitRequest(KitUser(1, "user"));
    return KitServe(r, [&](auto& w, auto& rq) { return RequireCan(w, rq, &set, "a/b.exe", key, "no entry"); });
  };
  set.level = kLevelEditor;
  set.blocked = "exe";
  set.refused = {"files.delete"};
  auto [blocked, blockedWent] = answer("files.rename");
  EXPECT_FALSE(blockedWent);
  EXPECT_EQ(blocked.body, "{\"error\":\"blocked_file_type\",\"extension\":\"exe\",\"message\":"
                          "\"Files of type .exe are blocked for your account.\"}\n");
  auto [rule, ruleWent] = answer("files.delete");
  EXPECT_EQ(KitBody(rule)["error"], "permission_denied");
  EXPECT_EQ(KitBody(rule)["source"]["rule_name"], "Team");
  set.level = kLevelViewer;
  auto [plain, plainWent] = answer("files.delete");
  EXPECT_EQ(plain.code, 403);
  EXPECT_EQ(KitBody(plain), (nlohmann::json{{"error", "no entry"}}));
  auto [fine, fineWent] = answer("files.download");
  EXPECT_TRUE(fineWent);
}

class PathVerdictStore : public db::sqlstore::StoreTest {};

TEST_F(PathVerdictStore, StoragesThatCannotBeLoadedGivePlainRefusals) {
  KitACL acl;
  acl.set.level = kLevelEditor;
  base::Context c = auth::WithUser(ctx, KitUser(1, "user"));
  model::Storage docs = MakeStorage("docs");
  EXPECT_TRUE(ACLCanID(c, &acl, store.get(), docs.ID, "a.txt", "files.create").ok);
  for (auto v : {ACLCanID(c, &acl, store.get(), docs.ID + 99, "a.txt", "files.create"),
                 ACLCanID(c, nullptr, store.get(), docs.ID, "a.txt", "files.create"),
                 aclCanStorage(c, nullptr, docs, "a.txt", "files.create")}) {
    EXPECT_FALSE(v.ok);
    EXPECT_FALSE(v.ByPerm());
    EXPECT_EQ(v.p, "files.create");
  }
  acl.fail = true;
  EXPECT_FALSE(aclCanStorage(c, &acl, docs, "a.txt", "files.create").ok);
}

TEST(PathHasDotDot, OnlyWholeDotSegments) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"a/../b", true}, {"a\\..\\b", true}, {"...", true},  {".. ", true},     {". ..", true},
      {"..a", false},   {"a..b/c", false},  {"", false},    {"a/./b", false},  {"../", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathHasDotDot(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tavmo::handlers::kit
