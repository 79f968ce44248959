// Groups: membership sources, linked-group replacement, remembered levels,
// directory groups and group grants.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/sql/sql.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db::sqlstore {
namespace {

class GroupsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    user = store->CreateUser(ctx, "g@x.test", "", "user", "en", "UTC").value();
  }
  model::Group MakeGroup(std::string name, std::optional<int64_t> provider = std::nullopt) {
    model::Group g;
    g.Name = std::move(name);
    g.ProviderID = provider;
    g.Links = std::vector<model::GroupLink>{{"sso", "staff"}};
    auto r = store->CreateGroup(ctx, g);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r.value_or(model::Group{});
  }
  std::map<int64_t, std::string> Sources() {
    std::map<int64_t, std::string> out;
    auto list = store->ListUserGroupMemberships(ctx, user.ID).value();
    for (const auto& m : list) out[m.GroupID] = m.Source;
    return out;
  }
  model::User user;
};

TEST_F(GroupsTest, GroupsReadBackAndUpdate) {
  model::Group g = MakeGroup("staff");
  ASSERT_TRUE(g.Links);
  ASSERT_EQ(g.Links->size(), 1u);
  EXPECT_EQ((*g.Links)[0].Value, "staff");
  EXPECT_FALSE(g.ProviderID);
  // One name per tenant key.
  model::Group dup;
  dup.Name = "staff";
  EXPECT_FALSE(store->CreateGroup(ctx, dup));
  g.Name = "team";
  g.Links.reset();
  g.GivesAdmin = true;
  ASSERT_TRUE(store->UpdateGroup(ctx, g));
  model::Group got = store->GetGroup(ctx, g.ID).value();
  EXPECT_EQ(got.Name, "team");
  EXPECT_TRUE(got.GivesAdmin);
  EXPECT_TRUE(got.Links && got.Links->empty());
  model::Group ghost;
  ghost.ID = 999;
  ghost.Name = "ghost";
  auto st = store->UpdateGroup(ctx, ghost);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotFound(st.error()));
  ASSERT_TRUE(store->SetGroupDirectory(ctx, g.ID, "dn=1", "Team", "synced"));
  EXPECT_EQ(store->GetGroup(ctx, g.ID).value().DirectoryState, "synced");

  Exec("INSERT INTO permission_rules (name) VALUES ('r')");
  Exec("UPDATE user_groups SET role_id=1 WHERE id=?", g.ID);
  ASSERT_TRUE(store->ReassignGroupRole(ctx, 1, 0));
  EXPECT_FALSE(store->GetGroup(ctx, g.ID).value().RoleID);

  Exec("UPDATE user_groups SET links_json='{broken' WHERE id=?", g.ID);
  auto list = store->ListGroups(ctx);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find(fmt::format("group {} links:", g.ID)), std::string::npos);
}

TEST_F(GroupsTest, LinkedGroupsReplaceOnlyTheirOwnSource) {
  model::Group g3 = MakeGroup("g3"), g5 = MakeGroup("g5"), g7 = MakeGroup("g7");
  ASSERT_TRUE(store->AddGroupMember(ctx, g3.ID, user.ID));
  Exec("INSERT INTO user_group_members (group_id, user_id, source) VALUES (?, ?, 'sso')", g7.ID, user.ID);
  auto change = store->SetUserLinkedGroups(ctx, user.ID, "sso", {g3.ID, g3.ID, g5.ID}).value();
  EXPECT_EQ(change.Added, IDs{g5.ID});
  EXPECT_EQ(change.Removed, IDs{g7.ID});
  EXPECT_EQ(Sources(), (std::map<int64_t, std::string>{{g3.ID, "manual"}, {g5.ID, "sso"}}));

  // Adding an SSO member by hand makes the membership manual, so a later
  // sign-in without that group keeps it.
  ASSERT_TRUE(store->AddGroupMember(ctx, g5.ID, user.ID));
  change = store->SetUserLinkedGroups(ctx, user.ID, "sso", {}).value();
  EXPECT_TRUE(change.Removed.empty());
  EXPECT_EQ(Sources().size(), 2u);

  for (std::string_view bad : {"", "manual"}) {
    auto r = store->SetUserLinkedGroups(ctx, user.ID, bad, {g7.ID});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("groups: \"{}\" is not a link source", bad));
  }
  EXPECT_EQ(Sources().size(), 2u);
  ASSERT_TRUE(store->RemoveGroupMember(ctx, g3.ID, user.ID));
  ASSERT_TRUE(store->RemoveGroupMember(ctx, g3.ID, user.ID));
  EXPECT_EQ(store->ListGroupMembers(ctx, g5.ID).value().size(), 1u);
}

TEST_F(GroupsTest, ForeignMembershipsGoLevelsStayFirstDirectoryGroupsAreSets) {
  Exec("INSERT INTO providers (slug, name) VALUES ('t1', 'T1'), ('t2', 'T2')");
  model::Group own = MakeGroup("own", 1), other = MakeGroup("other", 2), all = MakeGroup("all");
  for (int64_t id : {own.ID, other.ID, all.ID}) ASSERT_TRUE(store->AddGroupMember(ctx, id, user.ID));
  ASSERT_TRUE(store->DropForeignMemberships(ctx, user.ID, 1));
  EXPECT_EQ(Sources().size(), 2u);
  EXPECT_FALSE(Sources().contains(other.ID));

  EXPECT_FALSE(store->GetUserGroupLevel(ctx, user.ID).value());
  ASSERT_TRUE(store->SetUserGroupLevel(ctx, user.ID, "user"));
  ASSERT_TRUE(store->SetUserGroupLevel(ctx, user.ID, "viewer"));
  EXPECT_EQ(store->GetUserGroupLevel(ctx, user.ID).value(), "user");
  ASSERT_TRUE(store->DeleteUserGroupLevel(ctx, user.ID));
  EXPECT_FALSE(store->GetUserGroupLevel(ctx, user.ID).value());

  ASSERT_TRUE(store->SetUserLDAPGroups(ctx, user.ID, {"b", "", "a", "b"}));
  EXPECT_EQ(store->ListUserLDAPGroups(ctx, user.ID).value(), (Strings{"a", "b"}));
  ASSERT_TRUE(store->SetUserLDAPGroups(ctx, user.ID, {"c"}));
  EXPECT_EQ(store->ListUserLDAPGroups(ctx, user.ID).value(), (Strings{"c"}));
}

TEST_F(GroupsTest, GroupGrantsAreOnePerGroupStorageAndPath) {
  model::Storage st = MakeStorage("docs");
  model::Group g = MakeGroup("g"), h = MakeGroup("h");
  model::FileGrant fg;
  fg.StorageID = st.ID;
  fg.PathPrefix = "/docs/a";
  fg.IsDir = true;
  fg.GroupID = g.ID;
  fg.Level = "read";
  model::FileGrant first = store->CreateGroupFileGrant(ctx, fg).value();
  fg.Level = "write";
  fg.IsDir = false;
  model::FileGrant second = store->CreateGroupFileGrant(ctx, fg).value();
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Level, "write");
  EXPECT_FALSE(second.IsDir);
  fg.GroupID = h.ID;
  model::FileGrant other = store->CreateGroupFileGrant(ctx, fg).value();
  EXPECT_EQ(store->ListAllGroupFileGrants(ctx).value().size(), 2u);
  EXPECT_EQ(store->ListGroupFileGrantsByStorage(ctx, st.ID).value().size(), 2u);
  EXPECT_EQ(store->ListGroupFileGrantsByGroup(ctx, h.ID).value().size(), 1u);
  ASSERT_TRUE(store->AddGroupMember(ctx, h.ID, user.ID));
  auto mine = store->ListGroupFileGrantsByStorageUser(ctx, st.ID, user.ID).value();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].ID, other.ID);
  ASSERT_TRUE(store->UpdateGroupFileGrantLevel(ctx, other.ID, "read"));
  EXPECT_EQ(store->GetGroupFileGrant(ctx, other.ID).value().Level, "read");
  // One grant goes on its own; the other group's stays.
  ASSERT_TRUE(store->DeleteGroupFileGrant(ctx, first.ID));
  EXPECT_TRUE(IsNotFound(store->GetGroupFileGrant(ctx, first.ID).error()));
  EXPECT_EQ(store->ListAllGroupFileGrants(ctx).value().size(), 1u);
  ASSERT_TRUE(store->DeleteGroupFileGrant(ctx, first.ID));  // gone already: nothing to do
  // Every membership of every group, by group and then account.
  ASSERT_TRUE(store->AddGroupMember(ctx, g.ID, user.ID));
  auto all = store->ListAllGroupMembers(ctx).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0].GroupID, all[1].GroupID);
  for (const auto& m : all) EXPECT_EQ(m.UserID, user.ID);
  ASSERT_TRUE(store->DeleteGroup(ctx, h.ID));  // its grant and membership go by cascade
  auto gone = store->GetGroupFileGrant(ctx, other.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  ASSERT_TRUE(store->DeleteGroup(ctx, g.ID));
  EXPECT_TRUE(Sources().empty());
}

}  // namespace
}  // namespace tavmo::db::sqlstore
