#include "access/perm/gaps.h"

#include <gtest/gtest.h>

#include "access/perm/permtest_fixture.h"
#include "access/perm/rolelists.h"
#include "lib/json/json.h"

namespace tavmo::perm {
namespace {

class GapsTest : public PermStoreTest {
 protected:
  model::PermissionRule FolderRole(const std::string& name, Effects effects, std::optional<int64_t> tenant = {}) {
    model::PermissionRule r;
    r.Name = name;
    r.Enabled = true;
    r.Permissions = std::vector<std::string>{"files.download"};
    r.Conditions.Paths = {"Projects"};
    r.Effects = std::move(effects);
    r.ProviderID = tenant;
    return MakeRule(r);
  }
  std::vector<std::string> IDs(const std::vector<Gap>& gaps) {
    std::vector<std::string> out;
    for (const auto& g : gaps) out.push_back(g.ID);
    return out;
  }
};

TEST_F(GapsTest, FindsGapsOfBuiltinAndCustomRoles) {
  auto none = AllGaps(ctx, *store);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());  // no stored lists, no roles

  PutSetting("permissions.defaults", R"(["files.create","files.download"])");
  PutSetting("permissions.viewer_defaults", R"(["files.create"])");
  auto open = FolderRole("Projects", {{"files.create", "allow"}});
  auto closed = FolderRole("Closed", {{"files.create", "allow"}, {"files.encrypt", "deny"}});
  model::PermissionRule flat;
  flat.Name = "Flat";
  flat.Permissions = std::vector<std::string>{"files.create"};
  MakeRule(flat);

  auto all = AllGaps(ctx, *store);
  ASSERT_TRUE(all);
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{"builtin:user:files.encrypt", ruleGapID(open.ID, "files.encrypt")}));
  EXPECT_TRUE((*all)[0].Builtin());
  EXPECT_EQ((*all)[1].RuleName, "Projects");
  EXPECT_EQ(GapJSON((*all)[1]),
            json::Json::parse(R"({"id":"role:)" + std::to_string(open.ID) +
                              R"(:files.encrypt","key":"files.encrypt","from":"files.create","rule_id":)" +
                              std::to_string(open.ID) + R"(,"rule_name":"Projects"})"));
  (void)closed;

  ASSERT_TRUE(DismissGap(ctx, *store, "builtin:user:files.encrypt"));
  EXPECT_EQ(IDs(*OpenGaps(ctx, *store)), std::vector<std::string>{ruleGapID(open.ID, "files.encrypt")});
  auto found = FindGap(ctx, *store, "builtin:user:files.encrypt");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->From, "files.create");
}

TEST_F(GapsTest, RestoreAppendsOnce) {
  PutSetting("permissions.defaults", R"(["files.download","files.create"])");
  auto gaps = BuiltinRoleGaps(ctx, *store, "user");
  ASSERT_TRUE(gaps && gaps->size() == 1u);
  auto first = RestoreBuiltinGap(ctx, *store, (*gaps)[0]);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->After, (std::vector<std::string>{"files.download", "files.create", "files.encrypt"}));
  EXPECT_EQ(SettingText("permissions.defaults"), R"(["files.download","files.create","files.encrypt"])");
  int writes = counting->writes;
  auto again = RestoreBuiltinGap(ctx, *counting, (*gaps)[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Before, again->After);
  EXPECT_EQ(counting->writes, writes);
  EXPECT_TRUE(BuiltinRoleGaps(ctx, *store, "user")->empty());

  Gap other = (*gaps)[0];
  other.Role = "admin";
  auto refused = RestoreBuiltinGap(ctx, *store, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "perm: invalid: role \"admin\" has no editable permissions");
}

TEST_F(GapsTest, SavesKeepTheDismissedSetInStep) {
  Gap a{"builtin:user:files.encrypt", "files.encrypt", "files.create", "user", 0, "", std::nullopt};
  Gap b{"role:9:files.encrypt", "files.encrypt", "files.create", "", 9, "R", std::nullopt};
  // A save that opened b by removing files.encrypt dismisses it.
  ASSERT_TRUE(NoteGapsSaved(ctx, *store, {}, {b}, {"files.encrypt"}));
  EXPECT_EQ(SettingText(kGapsDismissed), R"(["role:9:files.encrypt"])");
  // One that opened a for another reason does not.
  int writes = counting->writes;
  ASSERT_TRUE(NoteGapsSaved(ctx, *counting, {b}, {b, a}, {"files.tag"}));
  EXPECT_EQ(counting->writes, writes);
  // Closing b takes it out again.
  ASSERT_TRUE(NoteGapsSaved(ctx, *store, {b, a}, {a}, {}));
  EXPECT_EQ(SettingText(kGapsDismissed), "[]");
}

TEST_F(GapsTest, AnnounceReportsNewGapsOnceAndPrunes) {
  PutSetting("permissions.defaults", R"(["files.create"])");
  PutSetting(kGapsDismissed, R"(["role:99:files.encrypt"])");  // no such gap any more
  auto role = FolderRole("Projects", {{"files.create", "allow"}});
  auto first = AnnounceGaps(ctx, *store);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->New.size(), 2u);
  EXPECT_EQ(first->Open.size(), 2u);
  EXPECT_EQ(SettingText(kGapsDismissed), "[]");
  EXPECT_EQ(SettingText(kGapsNotified),
            R"(["builtin:user:files.encrypt","role:)" + std::to_string(role.ID) + R"(:files.encrypt"])");

  int writes = counting->writes;
  auto second = AnnounceGaps(ctx, *counting);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->New.empty());
  EXPECT_EQ(second->Open.size(), 2u);
  EXPECT_EQ(counting->writes, writes);

  // A gap that closes and opens again is new again, even after a dismissal.
  ASSERT_TRUE(DismissGap(ctx, *store, "builtin:user:files.encrypt"));
  PutSetting("permissions.defaults", R"(["files.download"])");
  ASSERT_TRUE(AnnounceGaps(ctx, *store));
  PutSetting("permissions.defaults", R"(["files.create"])");
  auto reopened = AnnounceGaps(ctx, *store);
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->New.size(), 1u);
  EXPECT_EQ(reopened->New[0].ID, "builtin:user:files.encrypt");
}

}  // namespace
}  // namespace tavmo::perm
