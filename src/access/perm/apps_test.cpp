#include "access/perm/apps.h"

#include <gtest/gtest.h>

#include "access/perm/conditions.h"
#include "access/perm/permtest_fixture.h"

namespace tavmo::perm {
namespace {

TEST(AppPermissions, DecisionLayers) {
  model::PermissionRule denyNotes;
  denyNotes.ID = 4;
  denyNotes.Name = "No notes";
  denyNotes.Enabled = true;
  denyNotes.Settings.Apps = {{"app.notes.edit", "deny"}};

  Input in;
  in.Role = "user";
  in.CustomRoleID = 4;
  in.Rules = {denyNotes};
  in.Overrides = {{"app.notes.edit", "allow"}};
  Result r = Resolve(in);
  auto [allowed, src] = r.AppAllowed("app.notes.edit", "user");
  EXPECT_TRUE(allowed);
  EXPECT_EQ(src.Kind, KindOverride);
  auto [inherited, isrc] = r.AppInherited("app.notes.edit", "user");
  EXPECT_FALSE(inherited);
  EXPECT_EQ(isrc.Kind, KindRule);
  EXPECT_EQ(isrc.RuleID, 4);

  // Disabled custom role: the built-in role's decision, then the default.
  in.Rules[0].Enabled = false;
  in.Overrides.clear();
  in.AppDecisions = {{"app.notes.edit", "deny"}, {"app.notes.view", "sometimes"}};
  r = Resolve(in);
  EXPECT_EQ(r.AppAllowed("app.notes.edit", "user"), std::make_pair(false, Source{KindBase, 0, "", {}, 0, ""}));
  EXPECT_EQ(r.AppAllowed("app.notes.view", "viewer").second.Kind, KindAppDefault);

  struct Case {
    std::string role, def;
    bool allowed;
    std::string kind;
  } cases[] = {
      {"user", "viewer", true, KindAppDefault},  {"user", "user", true, KindAppDefault},
      {"user", "admin", false, KindAppDefault},  {"viewer", "viewer", true, KindAppDefault},
      {"viewer", "user", false, KindAppDefault}, {"admin", "nobody", true, KindRole},
      {"", "viewer", false, KindAppDefault},
  };
  for (const auto& c : cases) {
    Input bare;
    bare.Role = c.role;
    auto [ok, s] = Resolve(bare).AppAllowed("app.x.y", c.def);
    EXPECT_EQ(ok, c.allowed) << c.role << " " << c.def;
    EXPECT_EQ(s.Kind, c.kind) << c.role << " " << c.def;
  }
  EXPECT_EQ(AppAllowed(nullptr, "app.x.y", "viewer"), std::make_pair(false, Source{}));
}

TEST(AppPermissions, DefaultForEachLevel) {
  auto table = [](std::string_view def) {
    std::vector<bool> out;
    for (const auto& l : AppDefaultFor(def)) out.push_back(l.Allowed);
    return out;
  };
  EXPECT_EQ(AppDefaultFor("viewer")[0].Level, "viewer");
  EXPECT_EQ(table("viewer"), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(table("user"), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(table("admins"), (std::vector<bool>{false, false, true}));
}

class AppDecisionsTest : public PermStoreTest {};

TEST_F(AppDecisionsTest, SaveReplacesOneRoleAndLoadReadsTheTable) {
  PutSetting("permissions.app_defaults", "   ");
  auto empty = LoadAppDecisions(ctx, *store);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(SaveAppDecisions(ctx, *store, "user", {{"app.notes.edit", "allow"}}));
  ASSERT_TRUE(SaveAppDecisions(ctx, *store, "viewer", {{"app.notes.view", "deny"}}));
  ASSERT_TRUE(SaveAppDecisions(ctx, *store, "viewer", {}));
  EXPECT_EQ(SettingText("permissions.app_defaults"), R"({"user":{"app.notes.edit":"allow"}})");
  auto loaded = LoadAppDecisions(ctx, *store);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (AppDecisions{{"user", {{"app.notes.edit", "allow"}}}}));

  auto admin = SaveAppDecisions(ctx, *store, "admin", {{"app.notes.edit", "allow"}});
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().message(), "perm: invalid: role \"admin\" has no editable permissions");
  auto notApp = SaveAppDecisions(ctx, *store, "user", {{"files.create", "allow"}, {"app.a.b", "deny"}});
  ASSERT_FALSE(notApp);
  EXPECT_EQ(notApp.error().message(), "perm: invalid: \"files.create\" is not an app permission (app.<app>.<id>)");
  auto badValue = ValidateAppDecisions({{"app.a.b", "yes"}});
  ASSERT_FALSE(badValue);
  EXPECT_EQ(badValue.error().message(), "perm: invalid: \"app.a.b\": effect must be \"allow\" or \"deny\", got \"yes\"");

  PutSetting("permissions.app_defaults", "[1]");
  auto bad = LoadAppDecisions(ctx, *store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("perm: app decisions: ", 0), 0u);
}

}  // namespace
}  // namespace tavmo::perm
