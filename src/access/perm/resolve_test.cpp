#include "access/perm/resolve.h"

#include <gtest/gtest.h>

namespace tavmo::perm {
namespace {

model::PermissionRule rule(int64_t id, std::vector<std::string> perms, bool enabled = true) {
  model::PermissionRule r;
  r.ID = id;
  r.Name = "r" + std::to_string(id);
  r.Enabled = enabled;
  r.Permissions = std::move(perms);
  return r;
}

TEST(Resolve, FlatTable) {
  auto disabled = rule(7, {"files.download"}, false);
  auto withAdmin = rule(8, {"admin.full", "files.download"});
  auto foreignTenant = rule(9, {"files.download"});
  foreignTenant.ProviderID = 4;
  struct Case {
    const char* name;
    Input in;
    const char* key;
    bool can;
    const char* kind;
  };
  auto mk = [](std::string role) {
    Input in;
    in.UserID = 5;
    in.Role = std::move(role);
    return in;
  };
  std::vector<Case> cases;
  {
    Input in = mk("admin");
    in.CustomRoleID = 7;
    in.Rules = {disabled};
    in.Overrides = {{"files.download", "deny"}};
    cases.push_back({"admin ignores role and exception", in, "files.download", true, "role"});
    cases.push_back({"admin holds admin.full", in, "admin.full", true, "role"});
  }
  {
    Input in = mk("user");
    in.CustomRoleID = 7;
    in.Rules = {disabled};
    in.Overrides = {{"files.tag", "allow"}};
    cases.push_back({"disabled role holds nothing", in, "files.download", false, "role_off"});
    cases.push_back({"disabled role, admin.full", in, "admin.full", false, "role"});
    cases.push_back({"allow exception beats disabled role", in, "files.tag", true, "override"});
  }
  {
    Input in = mk("user");
    in.CustomRoleID = 8;
    in.Rules = {withAdmin};
    in.Overrides = {{"admin.full", "allow"}};
    cases.push_back({"role list drops admin.full", in, "admin.full", false, "role"});
    cases.push_back({"role list grants", in, "files.download", true, "rule"});
    cases.push_back({"role list replaces defaults", in, "files.tag", false, "rule"});
  }
  {
    Input in = mk("user");
    in.CustomRoleID = 9;
    in.Rules = {foreignTenant};
    cases.push_back({"role of another tenant is off", in, "files.download", false, "role_off"});
    in.ProviderID = 4;
    cases.push_back({"role of own tenant applies", in, "files.download", true, "rule"});
  }
  {
    Input in = mk("viewer");
    in.ViewerBase = Of({"files.create", "files.tag"});
    cases.push_back({"viewer list masked", in, "files.create", false, "base"});
    cases.push_back({"viewer list", in, "files.tag", true, "base"});
    in.Overrides = {{"files.create", "allow"}};
    cases.push_back({"viewer ceiling beats exception", in, "files.create", false, "viewer_ceiling"});
  }
  {
    Input in = mk("viewer");
    cases.push_back({"viewer default", in, "files.download", true, "base"});
    cases.push_back({"viewer default lacks create", in, "files.create", false, "base"});
    Input u = mk("user");
    cases.push_back({"user default", u, "files.create", true, "base"});
    u.Overrides = {{"files.create", "deny"}};
    cases.push_back({"deny exception", u, "files.create", false, "override"});
    Input none = mk("");
    cases.push_back({"no role holds nothing", none, "files.download", false, "base"});
    Input custom = mk("user");
    custom.CustomRoleID = 99;  // no such rule: the built-in list stands
    cases.push_back({"missing rule keeps defaults", custom, "files.create", true, "base"});
  }
  for (const auto& c : cases) {
    Result r = Resolve(c.in);
    EXPECT_EQ(r.Can(c.key), c.can) << c.name;
    EXPECT_EQ(r.Why(c.key).Kind, c.kind) << c.name;
    EXPECT_EQ(r.Sources.size(), 30u) << c.name;
  }
}

TEST(Resolve, FolderConditions) {
  auto r = rule(3, {"files.download", "files.delete", "files.tag"});
  r.Conditions.Paths = {"Projects"};
  r.Effects = std::map<std::string, std::string>{{"files.delete", "deny"}, {"files.create", "allow"}};
  Input in;
  in.UserID = 1;
  in.Role = "user";
  in.CustomRoleID = 3;
  in.Rules = {r};
  in.ViaGroup = GroupRef{11, "Staff"};
  Result res = Resolve(in);
  EXPECT_EQ(res.ConditionalRules(), std::vector<int64_t>{3});
  EXPECT_TRUE(res.Can("files.delete"));
  struct Case {
    const char* path;
    const char* key;
    bool can;
    const char* kind;
  } cases[] = {
      {"Projects/a/b.txt", "files.delete", false, "rule"},
      {"/Projects/", "files.delete", false, "rule"},
      {"Other/x.txt", "files.delete", true, "rule"},
      {"Projects/a", "files.create", true, "rule"},
      {"Other", "files.create", false, "rule"},
      {"Projects/a", "files.tag", true, "rule"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(res.CanAt(1, c.path, c.key), c.can) << c.path << " " << c.key;
    Source s = res.WhyAt(1, c.path, c.key);
    EXPECT_EQ(s.Kind, c.kind) << c.path << " " << c.key;
    EXPECT_EQ(s.RuleID, 3);
    EXPECT_EQ(s.GroupID, 11);
  }
  EXPECT_EQ(res.AllowedInFolders(), Of({"files.create"}));
  EXPECT_EQ(res.VariesByFolder(), Of({"files.create", "files.delete"}));

  in.Overrides = {{"files.delete", "allow"}};
  Result over = Resolve(in);
  EXPECT_TRUE(over.CanAt(1, "Projects/a/b.txt", "files.delete"));
  EXPECT_EQ(over.WhyAt(1, "Projects/a/b.txt", "files.delete").Kind, "override");
  EXPECT_EQ(over.VariesByFolder(), Of({"files.create"}));

  // Storage conditions: another storage keeps the flat answer.
  r.Conditions.StorageIDs = {2};
  in.Rules = {r};
  in.Overrides.clear();
  Result st = Resolve(in);
  EXPECT_TRUE(st.CanAt(1, "Projects/a", "files.delete"));
  EXPECT_FALSE(st.CanAt(2, "Projects/a", "files.delete"));
  EXPECT_FALSE(CanAt(nullptr, 2, "x", "files.download"));

  // A viewer never gains a capped key through a folder allow.
  in.Role = "viewer";
  Result v = Resolve(in);
  EXPECT_FALSE(v.CanAt(2, "Projects/a", "files.create"));
  EXPECT_EQ(v.WhyAt(2, "Projects/a", "files.create").Kind, "viewer_ceiling");
  EXPECT_TRUE(v.AllowedInFolders().Empty());
}

TEST(Resolve, SettingsMerge) {
  model::PermRuleSettings a, b;
  a.ShareLinkMaxDays = 10;
  b.ShareLinkMaxDays = 3;
  b.MaxUploadBytes = 100;
  a.BlockedExtensions = {"exe", "bat"};
  b.BlockedExtensions = {"bat", "sh"};
  a.Apps = {{"app.x.y", "deny"}};
  b.Apps = {{"app.x.y", "allow"}, {"app.x.z", "allow"}};
  b.Require2FA = true;
  mergeSettings(a, b);
  EXPECT_EQ(a.ShareLinkMaxDays, 3);
  EXPECT_EQ(a.MaxUploadBytes, 100);
  EXPECT_TRUE(a.Require2FA);
  EXPECT_EQ(a.BlockedExtensions, (std::vector<std::string>{"exe", "bat", "sh"}));
  EXPECT_EQ(a.Apps["app.x.y"], "deny");
  EXPECT_EQ(a.Apps["app.x.z"], "allow");
}

TEST(Resolve, GroupsAndStartingRole) {
  auto g = [](int64_t id, int64_t prio, int64_t role) {
    model::Group x;
    x.ID = id;
    x.Name = "g" + std::to_string(id);
    x.Priority = prio;
    x.RoleID = role;
    return x;
  };
  std::vector<model::PermissionRule> rules = {rule(1, {}), rule(2, {}), rule(3, {}, false)};
  EXPECT_EQ(EffectiveRole(0, {g(20, 5, 1), g(21, 10, 2)}, rules, std::nullopt).RoleID, 2);
  EXPECT_EQ(EffectiveRole(0, {g(21, 5, 2), g(20, 5, 1)}, rules, std::nullopt).RoleID, 1);
  auto off = EffectiveRole(0, {g(21, 10, 3), g(20, 5, 1)}, rules, std::nullopt);
  EXPECT_EQ(off.RoleID, 1);
  EXPECT_EQ(off.Group->ID, 20);
  auto only = EffectiveRole(0, {g(21, 10, 3)}, rules, std::nullopt);
  EXPECT_EQ(only.RoleID, 3);
  ASSERT_TRUE(only.Group);
  EXPECT_EQ(EffectiveRole(2, {g(20, 5, 1)}, rules, std::nullopt).RoleID, 2);
  EXPECT_FALSE(EffectiveRole(2, {g(20, 5, 1)}, rules, std::nullopt).Group);
  auto tg = g(22, 50, 1);
  tg.ProviderID = 7;
  EXPECT_EQ(EffectiveRole(0, {tg}, rules, std::nullopt).RoleID, 0);

  auto share = rule(5, {"share.links"});
  EXPECT_EQ(LevelUnderGroups("viewer", &share, ""), "user");
  EXPECT_EQ(LevelUnderGroups("user", nullptr, "viewer"), "viewer");
  EXPECT_EQ(LevelUnderGroups("user", nullptr, "admin"), "user");

  auto t = rule(6, {});
  t.Targets = std::vector<model::PermRuleTarget>{{"sso_group", "staff"}};
  std::vector<model::PermissionRule> sr = {t};
  EXPECT_EQ(StartingRole(sr, std::nullopt, {"Staff"}), nullptr);
  ASSERT_NE(StartingRole(sr, std::nullopt, {"x", "staff"}), nullptr);
  EXPECT_EQ(StartingRole(sr, std::nullopt, {}), nullptr);
}

}  // namespace
}  // namespace tavmo::perm
