// Per-path grants, permission rules and custom roles, permission
// overrides, single-sign-on group names and custom themes.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/access_fixture.h"

namespace tavmo::db::sqlstore {
namespace {

class GrantsTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    docs = MakeStorage("docs");
    anna = MakeUser("anna@x.test");
    ben = MakeUser("ben@x.test");
  }
  model::FileGrant Grant(std::string prefix, int64_t user, std::string level, bool dir = true) {
    model::FileGrant g;
    g.StorageID = docs.ID;
    g.PathPrefix = std::move(prefix);
    g.UserID = user;
    g.Level = std::move(level);
    g.IsDir = dir;
    auto r = store->CreateFileGrant(ctx, g);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(model::FileGrant{});
  }
  model::Storage docs;
  int64_t anna = 0, ben = 0;
};

TEST_F(GrantsTest, GrantsArePerExactPrefixAndReplacedInPlace) {
  model::FileGrant ab = Grant("/a/b", anna, "viewer");
  model::FileGrant abc = Grant("/a/bc", anna, "owner", false);
  model::FileGrant caps = Grant("/A/B", anna, "editor");
  Grant("/a/b", ben, "editor");
  EXPECT_NE(ab.ID, abc.ID);
  EXPECT_NE(ab.ID, caps.ID);
  EXPECT_TRUE(ab.IsDir);
  EXPECT_FALSE(abc.IsDir);
  EXPECT_FALSE(ab.CreatedBy);

  // Re-granting /a/b keeps its id and creation time, takes the new level
  // and creator, and leaves /a/bc alone; the same values again are no error.
  model::FileGrant again;
  again.StorageID = docs.ID;
  again.PathPrefix = "/a/b";
  again.UserID = anna;
  again.Level = "editor";
  again.IsDir = true;
  again.CreatedBy = ben;
  model::FileGrant re = store->CreateFileGrant(ctx, again).value();
  EXPECT_EQ(re.ID, ab.ID);
  EXPECT_EQ(re.CreatedAt, ab.CreatedAt);
  EXPECT_EQ(re.Level, "editor");
  EXPECT_EQ(re.CreatedBy, ben);
  EXPECT_EQ(store->CreateFileGrant(ctx, again).value().ID, ab.ID);
  EXPECT_EQ(store->GetFileGrant(ctx, abc.ID).value().Level, "owner");

  auto mine = store->ListFileGrantsByStorageUser(ctx, docs.ID, anna).value();
  EXPECT_EQ(mine.size(), 3u);
  auto all = store->ListFileGrantsByStorage(ctx, docs.ID).value();
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::pair<std::string, int64_t>> order;
  for (const auto& g : all) order.emplace_back(g.PathPrefix, g.UserID);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, int64_t>>{
                       {"/A/B", anna}, {"/a/b", anna}, {"/a/b", ben}, {"/a/bc", anna}}));
  EXPECT_EQ(store->ListAllFileGrants(ctx).value().size(), 4u);

  ASSERT_TRUE(store->UpdateFileGrantLevel(ctx, abc.ID, "viewer"));
  EXPECT_EQ(store->GetFileGrant(ctx, abc.ID).value().Level, "viewer");
  ASSERT_TRUE(store->DeleteFileGrant(ctx, abc.ID));
  EXPECT_TRUE(IsNotFound(store->GetFileGrant(ctx, abc.ID).error()));
  EXPECT_EQ(store->GetFileGrant(ctx, ab.ID).value().PathPrefix, "/a/b");

  // The creator becomes NULL when that account goes; the grantee's go.
  Exec("DELETE FROM users WHERE id=?", ben);
  EXPECT_FALSE(store->GetFileGrant(ctx, ab.ID).value().CreatedBy);
  EXPECT_EQ(store->ListFileGrantsByStorage(ctx, docs.ID).value().size(), 2u);
}

TEST_F(GrantsTest, PermissionRulesAndCustomRoles) {
  model::PermissionRule r;
  r.Name = "Editors";
  r.Enabled = true;
  r.Permissions = std::vector<std::string>{"files.write", "shares.create"};
  r.Names = {{"de", "Bearbeiter"}};
  r.Targets = std::vector<model::PermRuleTarget>{{"sso_group", "staff"}};
  r.Settings.MaxUploadBytes = 1 << 20;
  r.Conditions.StorageIDs = {docs.ID};
  r.CreatedBy = anna;
  model::PermissionRule rule = store->CreatePermissionRule(ctx, r).value();
  EXPECT_GT(rule.ID, 0);
  EXPECT_EQ(rule.Permissions, r.Permissions);
  EXPECT_EQ(rule.NameFor("de"), "Bearbeiter");
  EXPECT_EQ(rule.Settings.MaxUploadBytes, 1 << 20);
  EXPECT_EQ(rule.Conditions.StorageIDs, IDs{docs.ID});
  ASSERT_TRUE(rule.Targets);
  EXPECT_EQ(rule.Targets->at(0).Value, "staff");
  EXPECT_EQ(rule.CreatedBy, anna);

  rule.Name = "Writers";
  rule.Permissions.reset();
  ASSERT_TRUE(store->UpdatePermissionRule(ctx, rule));
  ASSERT_TRUE(store->UpdatePermissionRule(ctx, rule));  // same values again
  model::PermissionRule got = store->GetPermissionRule(ctx, rule.ID).value();
  EXPECT_EQ(got.Name, "Writers");
  EXPECT_TRUE(!got.Permissions || got.Permissions->empty());
  model::PermissionRule ghost = rule;
  ghost.ID = 9999;
  EXPECT_TRUE(IsNotFound(store->UpdatePermissionRule(ctx, ghost).error()));
  EXPECT_TRUE(IsNotFound(store->GetPermissionRule(ctx, 9999).error()));

  model::PermissionRule viewers;
  viewers.Name = "Viewers";
  model::PermissionRule second = store->CreatePermissionRule(ctx, viewers).value();
  auto rules = store->ListPermissionRules(ctx).value();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].ID, rule.ID);
  Exec("UPDATE permission_rules SET targets_json='{' WHERE id=?", second.ID);
  EXPECT_FALSE(store->ListPermissionRules(ctx));  // one bad row fails the list
  Exec("UPDATE permission_rules SET targets_json='[]' WHERE id=?", second.ID);

  EXPECT_EQ(store->GetUserCustomRole(ctx, anna).value(), 0);
  ASSERT_TRUE(store->SetUserCustomRole(ctx, anna, rule.ID));
  ASSERT_TRUE(store->SetUserCustomRole(ctx, anna, second.ID));
  ASSERT_TRUE(store->SetUserCustomRole(ctx, ben, rule.ID));
  EXPECT_EQ(store->GetUserCustomRole(ctx, anna).value(), second.ID);
  EXPECT_EQ(store->ListUserCustomRoles(ctx).value(), (IDMap<int64_t>{{anna, second.ID}, {ben, rule.ID}}));
  ASSERT_TRUE(store->SetUserCustomRole(ctx, anna, 0));
  EXPECT_EQ(store->GetUserCustomRole(ctx, anna).value(), 0);
  ASSERT_TRUE(store->DeletePermissionRule(ctx, rule.ID));
  EXPECT_EQ(store->GetUserCustomRole(ctx, ben).value(), 0);  // the assignment went with the rule
}

TEST_F(GrantsTest, OverridesAndSingleSignOnGroups) {
  EXPECT_TRUE(store->GetUserPermissionOverrides(ctx, anna).value().empty());
  StringMap o{{"shares.create", "deny"}, {"files.write", "allow"}};
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, anna, o, ben));
  EXPECT_EQ(store->GetUserPermissionOverrides(ctx, anna).value(), o);
  std::string stored;
  std::optional<int64_t> by;
  ASSERT_TRUE(
      db_.QueryRow(ctx, "SELECT overrides_json, updated_by FROM user_permissions WHERE user_id=?", anna).Scan(stored, by));
  EXPECT_EQ(stored, R"({"files.write":"allow","shares.create":"deny"})");
  EXPECT_EQ(by, ben);
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, anna, {{"files.write", "deny"}}, std::nullopt));
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, ben, {{"x", "y"}}, std::nullopt));
  auto all = store->ListUserPermissionOverrides(ctx).value();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all[anna], (StringMap{{"files.write", "deny"}}));
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, anna, {}, std::nullopt));
  EXPECT_TRUE(store->GetUserPermissionOverrides(ctx, anna).value().empty());
  // Invalid UTF-8 is stored as U+FFFD, never thrown out of the store.
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, anna, {{"files.\xff", "deny\xc3"}}, std::nullopt));
  EXPECT_EQ(store->GetUserPermissionOverrides(ctx, anna).value(),
            (StringMap{{"files.\xef\xbf\xbd", "deny\xef\xbf\xbd"}}));
  Exec("UPDATE user_permissions SET overrides_json='[' WHERE user_id=?", ben);
  EXPECT_FALSE(store->GetUserPermissionOverrides(ctx, ben));
  EXPECT_FALSE(store->ListUserPermissionOverrides(ctx));

  // Group names are case-sensitive and listed in byte order on every engine.
  ASSERT_TRUE(store->SetUserSSOGroups(ctx, anna, {"b", "a", "b", "", "Staff ", "staff "}));
  EXPECT_EQ(store->ListUserSSOGroups(ctx, anna).value(), (Strings{"Staff ", "a", "b", "staff "}));
  ASSERT_TRUE(store->SetUserSSOGroups(ctx, anna, {}));
  EXPECT_TRUE(store->ListUserSSOGroups(ctx, anna).value().empty());
}

TEST_F(GrantsTest, CustomThemes) {
  model::CustomTheme t;
  t.Key = "ocean";
  t.Name = "Ocean";
  t.TokensLight = std::map<std::string, std::string>{{"bg", "#fff"}};
  ASSERT_TRUE(store->UpsertCustomTheme(ctx, t));
  model::CustomTheme first = store->GetCustomTheme(ctx, "ocean").value().value();
  EXPECT_EQ(first.TokensLight, t.TokensLight);
  EXPECT_FALSE(first.TokensDark);

  Exec("UPDATE custom_themes SET created_at='2020-01-01 00:00:00' WHERE theme_key='ocean'");
  t.Name = "Deep Ocean";
  t.TokensDark = std::map<std::string, std::string>{{"bg", "#000"}};
  ASSERT_TRUE(store->UpsertCustomTheme(ctx, t));
  auto list = store->ListCustomThemes(ctx).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Deep Ocean");
  EXPECT_EQ(list[0].TokensDark, t.TokensDark);
  EXPECT_EQ(list[0].CreatedAt, base::FromUnixSeconds(1577836800));  // kept

  model::CustomTheme broken;
  broken.Key = "broken";
  broken.Name = "Broken";
  ASSERT_TRUE(store->UpsertCustomTheme(ctx, broken));
  Exec("UPDATE custom_themes SET tokens_dark='not json' WHERE theme_key='broken'");
  EXPECT_EQ(store->ListCustomThemes(ctx).value().size(), 1u);
  EXPECT_FALSE(store->GetCustomTheme(ctx, "broken").value());
  EXPECT_FALSE(store->GetCustomTheme(ctx, "none").value());

  EXPECT_TRUE(store->DeleteCustomTheme(ctx, "ocean").value());
  EXPECT_FALSE(store->DeleteCustomTheme(ctx, "ocean").value());
}

}  // namespace
}  // namespace tavmo::db::sqlstore
