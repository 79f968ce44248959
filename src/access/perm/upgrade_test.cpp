#include "access/perm/upgrade.h"

#include <gtest/gtest.h>

#include "access/perm/loader.h"
#include "access/perm/permtest_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::perm {
namespace {

class UpgradeTest : public PermStoreTest {};

TEST_F(UpgradeTest, StoredDataFromBeforeTheSplitGainsTheNewKeys) {
  PutSetting("permissions.defaults", R"(["files.download","files.create"])");
  PutSetting("permissions.viewer_defaults", R"(["files.download","files.create"])");
  model::PermissionRule listed;
  listed.Name = "Listed";
  listed.Permissions = std::vector<std::string>{"files.create"};
  listed = MakeRule(listed);
  model::PermissionRule folder;
  folder.Name = "Folder";
  folder.Permissions = std::vector<std::string>{"files.download", "ai.assistant"};
  folder.Conditions.Paths = {"Projects"};
  folder.Effects = Effects{{"files.create", "allow"}};
  folder = MakeRule(folder);
  model::PermissionRule flatFx = folder;
  flatFx.Name = "Flat";
  flatFx.Conditions.Paths.clear();
  flatFx = MakeRule(flatFx);
  auto allowed = MakeUser("allow@example.com", "user");
  auto denied = MakeUser("deny@example.com", "user");
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, allowed.ID, {{"files.create", "allow"}}, std::nullopt));
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, denied.ID, {{"files.create", "deny"}}, std::nullopt));

  uint64_t g = Generation();
  auto rep = UpgradeCatalogue(ctx, *store);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Added, (std::vector<std::string>{"files.encrypt", "ai.assistant"}));
  EXPECT_TRUE(rep->DefaultsChanged);
  EXPECT_EQ(rep->RolesChanged, 2);  // "Flat" already lists ai.assistant and has no folders
  EXPECT_EQ(rep->ExceptionsChanged, 1);
  EXPECT_GT(Generation(), g);

  EXPECT_EQ(SettingText("permissions.defaults"), R"(["files.download","files.create","files.encrypt","ai.assistant"])");
  EXPECT_EQ(SettingText("permissions.viewer_defaults"), R"(["files.download","files.create","ai.assistant"])");
  auto l = store->GetPermissionRule(ctx, listed.ID);
  EXPECT_EQ(*l->Permissions, (std::vector<std::string>{"files.create", "files.encrypt", "ai.assistant"}));
  auto f = store->GetPermissionRule(ctx, folder.ID);
  EXPECT_EQ(*f->Permissions, (std::vector<std::string>{"files.download", "ai.assistant"}));
  EXPECT_EQ(*f->Effects, (Effects{{"files.create", "allow"}, {"files.encrypt", "allow"}}));
  auto flat = store->GetPermissionRule(ctx, flatFx.ID);
  EXPECT_EQ(*flat->Effects, (Effects{{"files.create", "allow"}}));
  EXPECT_EQ(*store->GetUserPermissionOverrides(ctx, allowed.ID),
            (db::StringMap{{"files.create", "allow"}, {"files.encrypt", "allow"}}));
  EXPECT_EQ(*store->GetUserPermissionOverrides(ctx, denied.ID), (db::StringMap{{"files.create", "deny"}}));

  std::vector<std::string> all;
  for (const auto& d : catalogueRows()) all.push_back(d.Key);
  EXPECT_EQ(SettingText(kCatalogueSetting), encodeKeyList(all));

  // The second run writes nothing.
  auto again = UpgradeCatalogue(ctx, *counting);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Added.empty());
  EXPECT_EQ(counting->writes, 0);
}

TEST_F(UpgradeTest, FreshInstallOnlyRecordsAndFutureKeysStay) {
  auto rep = UpgradeCatalogue(ctx, *counting);
  ASSERT_TRUE(rep);
  EXPECT_FALSE(rep->Changed());
  EXPECT_EQ(counting->writes, 1);  // the record alone
  EXPECT_EQ(SettingText("permissions.defaults"), "<missing>");

  std::vector<std::string> recorded;
  for (const auto& d : catalogueRows())
    if (d.Key != "ai.assistant") recorded.push_back(d.Key);
  recorded.push_back("x.future");
  PutSetting(kCatalogueSetting, encodeKeyList(recorded));
  auto next = UpgradeCatalogue(ctx, *store);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Added, std::vector<std::string>{"ai.assistant"});
  auto text = SettingText(kCatalogueSetting);
  EXPECT_NE(text.find(R"("admin.full","x.future"])"), std::string::npos) << text;

  PutSetting(kCatalogueSetting, R"({"not":"a list"})");
  auto bad = UpgradeCatalogue(ctx, *store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "perm: catalogue upgrade: permissions.catalogue: not a JSON array of texts");
}

TEST_F(UpgradeTest, AFailedUpgradeRollsBackEverything) {
  PutSetting("permissions.defaults", R"(["files.create"])");
  model::PermissionRule r;
  r.Name = "R";
  MakeRule(r);
  counting->failRules = true;
  auto rep = UpgradeCatalogue(ctx, *counting);
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().message(), "perm: catalogue upgrade: roles: catalogue unavailable");
  EXPECT_EQ(SettingText("permissions.defaults"), R"(["files.create"])");
  EXPECT_EQ(SettingText(kCatalogueSetting), "<missing>");
}

TEST_F(UpgradeTest, StartUpgradesRecordedBaselineAndLogsOnce) {
  PutSetting(kCatalogueSetting, encodeKeyList(baselineCatalogue()));
  PutSetting("permissions.defaults", R"(["files.create"])");
  base::CapturedLog log;
  UpgradeAtStart(ctx, *store, log.TextLogger());
  EXPECT_EQ(SettingText("permissions.defaults"), R"(["files.create","files.encrypt","ai.assistant"])");
  std::vector<std::string> all;
  for (const auto& d : catalogueRows()) all.push_back(d.Key);
  EXPECT_EQ(SettingText(kCatalogueSetting), encodeKeyList(all));
  auto text = log.Text();
  EXPECT_NE(text.find("perm: saved roles and exceptions given the permissions this version added"), std::string::npos)
      << text;
  EXPECT_NE(text.find("files.encrypt ai.assistant"), std::string::npos) << text;
  EXPECT_NE(text.find("builtin_roles=true"), std::string::npos) << text;

  base::CapturedLog second;
  UpgradeAtStart(ctx, *counting, second.TextLogger());
  EXPECT_EQ(counting->writes, 0);
  EXPECT_EQ(second.Text(), "");
}

}  // namespace
}  // namespace tavmo::perm
