#include "httpapi/handlers/shares/linkpolicy.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "kit/tenant/tenant.h"
#include "httpapi/handlers/shares/shares_testkit.h"

namespace tavmo::handlers::shares {
namespace {

using LinkPolicyTest = shares::test::SharesTest;

TEST_F(LinkPolicyTest, DoorsOpenTheirOwnKindAndFindTokensInAnyCase) {
  model::Share s = Link(file.ID);
  model::Share d = Link(folder.ID, "drop");
  std::string shouted = "  " + base::ToUpper(s.Token) + " ";
  auto found = linkAt(ctx, store.get(), shouted, model::ShareDoor);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, s.ID);
  EXPECT_TRUE(linkAt(ctx, store.get(), d.Token, model::DropDoor));
  EXPECT_TRUE(base::Is(linkAt(ctx, store.get(), s.Token, model::DropDoor).error(), kErrLinkDoor));
  EXPECT_TRUE(base::Is(linkAt(ctx, store.get(), d.Token, model::ShareDoor).error(), kErrLinkDoor));
  EXPECT_TRUE(db::IsNotFound(linkAt(ctx, store.get(), std::string(32, 'f'), model::ShareDoor).error()));
  EXPECT_TRUE(db::IsNotFound(linkAt(ctx, nullptr, s.Token, model::ShareDoor).error()));
}

// A link acts with its creator's rights as they are now.
TEST_F(LinkPolicyTest, CreatorRuleFollowsTheCreatorsRightsNow) {
  model::Share share = Link(file.ID);
  model::Share drop = Link(folder.ID, "drop");
  EXPECT_TRUE(Allows(share));
  EXPECT_TRUE(Allows(drop));

  // Without the share keys the links stop; a drop needs only upload links.
  Role({"files.download", "share.upload_links"});
  EXPECT_FALSE(Allows(share));
  EXPECT_TRUE(Allows(drop));
  // Share links but no read at the target: the share link stops.
  Role({"share.links", "share.upload_links"});
  EXPECT_FALSE(Allows(share));
  EXPECT_TRUE(Allows(drop));
  Role({"files.download", "share.links", "share.upload_links"});
  EXPECT_TRUE(Allows(share));

  // A viewer (below editor) may not hold links.
  ASSERT_TRUE(store->SetUserCustomRole(ctx, creator.ID, 0));
  ASSERT_TRUE(store->UpdateUserRole(ctx, creator.ID, "viewer"));
  perm::Invalidate();
  EXPECT_FALSE(Allows(share));
  ASSERT_TRUE(store->UpdateUserRole(ctx, creator.ID, "user"));
  perm::Invalidate();
  EXPECT_TRUE(Allows(share));

  ASSERT_TRUE(store->SetUserEnabled(ctx, creator.ID, false));
  EXPECT_FALSE(Allows(share));
  EXPECT_FALSE(Allows(drop));
  EXPECT_EQ(linkCreator(ctx, store.get(), &share).second, false);
  ASSERT_TRUE(store->SetUserEnabled(ctx, creator.ID, true));

  // A link without creator, and one whose target is gone, are allowed here.
  model::Share anonymous = share;
  anonymous.CreatedBy.reset();
  EXPECT_TRUE(Allows(anonymous));
  EXPECT_EQ(linkCreator(ctx, store.get(), &anonymous).second, true);
  model::Share gone = share;
  gone.NodeID = 999999;
  EXPECT_TRUE(Allows(gone));
  EXPECT_EQ(LinkMembers(ctx, access, store, anonymous, disk.ID), nullptr);
}

TEST_F(LinkPolicyTest, MembersAreWhatTheCreatorMayRead) {
  model::Node top = MakeNode(team.ID, "/proj", "dir");
  ASSERT_TRUE(store->CreateFileGrant(ctx, [&] {
    model::FileGrant g;
    g.StorageID = team.ID;
    g.UserID = creator.ID;
    g.PathPrefix = "/proj/open";
    g.Level = "editor";
    return g;
  }()));
  model::Share link = Link(top.ID);
  MemberFilter allowed = LinkMembers(ctx, access, store, link, team.ID);
  ASSERT_NE(allowed, nullptr);
  EXPECT_TRUE(allowed("/proj/open/a.txt"));
  EXPECT_TRUE(allowed("proj/open/deep/b.txt"));
  EXPECT_FALSE(allowed("/proj/closed/c.txt"));
  EXPECT_FALSE(allowed("/proj/x.txt"));
  // The filter judges a storage the request's tenant cannot reach as out.
  tenant::Scope other;
  other.ProviderID = 5;
  other.StorageIDs = {disk.ID};
  MemberFilter scoped = LinkMembers(tenant::WithScope(ctx, other), access, store, link, team.ID);
  EXPECT_FALSE(scoped("/proj/open/a.txt"));
}

TEST_F(LinkPolicyTest, RoleSettingsShapeNewLinks) {
  base::Time now = base::Now();
  struct Case {
    std::optional<int64_t> roleDays;
    std::string instance;  // "" = unset
    int wantDays;          // of a link asked without expiry; 0 = none
    int wantCeiling;
  } cases[] = {{3, "7", 3, 3}, {10, "7", 7, 7}, {std::nullopt, "0", 0, 0}, {std::nullopt, "", 7, 7}, {5, "0", 5, 5}};
  for (const auto& c : cases) {
    if (c.instance.empty()) {
      ASSERT_TRUE(store->DeleteSettingsWithPrefix(ctx, share::SettingMaxTTLDays));
    } else {
      ASSERT_TRUE(store->UpsertSetting(ctx, share::SettingMaxTTLDays, c.instance));
    }
    model::PermRuleSettings s;
    s.ShareLinkMaxDays = c.roleDays;
    Role({"files.download", "share.links"}, s);
    base::Context caller = As(creator);
    share::CreateOpts o;
    o.NodeID = file.ID;
    EXPECT_EQ(ApplyLinkPolicy(o, LinkSettings(caller, access.get()), now), "");
    auto made = svc->Create(caller, o);
    ASSERT_TRUE(made) << made.error().message();
    if (c.wantDays == 0) {
      EXPECT_FALSE(made->ExpiresAt) << c.instance;
    } else {
      ASSERT_TRUE(made->ExpiresAt) << c.instance;
      auto days = std::chrono::duration_cast<std::chrono::hours>(*made->ExpiresAt - now).count() / 24.0;
      EXPECT_NEAR(days, c.wantDays, 0.01) << c.instance;
    }
    EXPECT_EQ(LinkCeilingDays(caller, store, access.get()), c.wantCeiling) << c.instance;
  }

  model::PermRuleSettings pinned;
  pinned.ShareLinkPasswordRequired = true;
  share::CreateOpts bare;
  std::string pin = ApplyLinkPolicy(bare, pinned, now);
  EXPECT_EQ(pin.size(), 8u);
  EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(bare.PIN, pin);
  share::CreateOpts given;
  given.PIN = "4711";
  EXPECT_EQ(ApplyLinkPolicy(given, pinned, now), "");
  EXPECT_EQ(given.PIN, "4711");
}

TEST_F(LinkPolicyTest, CatalogedSizeIsOfFileRowsOnly) {
  MakeNode(disk.ID, "/docs/big.bin", "file", folder.ID, 4096);
  EXPECT_EQ(CatalogedFileSize(ctx, store.get(), disk.ID, "docs/big.bin"), 4096);
  EXPECT_EQ(CatalogedFileSize(ctx, store.get(), disk.ID, "/docs"), 0);
  EXPECT_EQ(CatalogedFileSize(ctx, store.get(), disk.ID, "/none"), 0);
}

}  // namespace
}  // namespace tavmo::handlers::shares
