// Groups: record validation, linked memberships from reported names, the
// level sync (administrators by group, the last administrator, custom roles
// given by groups) and the queries of the administration screens.
#include "access/group/group.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "access/perm/loader.h"
#include "catalogue/db/store.h"

namespace tavmo::group {
namespace {

std::string groupErr(model::Group g) {
  auto st = Normalize(g);
  if (st) return "";
  EXPECT_TRUE(base::Is(st.error(), ErrInvalid));
  return st.error().message();
}

model::Group groupWithLinks(size_t distinct, size_t repeats) {
  model::Group g;
  g.Name = "g";
  std::vector<model::GroupLink> links;
  for (size_t i = 0; i < distinct; ++i) links.push_back({"sso", "team" + std::to_string(i)});
  for (size_t i = 0; i < repeats; ++i) links.push_back({" sso ", " team" + std::to_string(i) + " "});
  g.Links = links;
  return g;
}

TEST(GroupNormalize, Rules) {
  model::Group ok;
  ok.Name = "  Staff ";
  ok.Description = " d ";
  ok.RoleID = -5;
  ok.Priority = 1000;
  ok.Links = std::vector<model::GroupLink>{{" ldap ", " CN=Admins , OU=People + UID = x "}, {"sso", "Ops"}};
  ASSERT_TRUE(Normalize(ok));
  EXPECT_EQ(ok.Name, "Staff");
  EXPECT_EQ(ok.Description, "d");
  EXPECT_FALSE(ok.RoleID);
  ASSERT_EQ(ok.Links->size(), 2u);
  EXPECT_EQ((*ok.Links)[0].Kind, "ldap");
  EXPECT_EQ((*ok.Links)[0].Value, "cn=admins,ou=people+uid=x");
  EXPECT_EQ((*ok.Links)[1].Value, "Ops");  // sso names keep their case

  model::Group sixty = groupWithLinks(50, 10);
  ASSERT_TRUE(Normalize(sixty));
  EXPECT_EQ(sixty.Links->size(), 50u);

  model::Group g;
  EXPECT_EQ(groupErr(g), "group: invalid: group name is required");
  g.Name = std::string(100, 'x');
  EXPECT_EQ(groupErr(g), "");
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "é";  // 100 characters, 200 bytes
  g.Name = accented;
  EXPECT_EQ(groupErr(g), "");
  g.Name = accented + "é";
  EXPECT_EQ(groupErr(g), "group: invalid: group name is longer than 100 characters");
  g.Name = "n";
  g.Description = std::string(1001, 'd');
  EXPECT_EQ(groupErr(g), "group: invalid: group description is longer than 1000 characters");
  g.Description.clear();
  g.Priority = 1001;
  EXPECT_EQ(groupErr(g), "group: invalid: priority must be between -1000 and 1000");
  g.Priority = -1001;
  EXPECT_EQ(groupErr(g), "group: invalid: priority must be between -1000 and 1000");
  g.Priority = 0;
  g.Links = std::vector<model::GroupLink>{{"SSO", "x"}};
  EXPECT_EQ(groupErr(g), "group: invalid: unknown link kind \"SSO\"");
  g.Links = std::vector<model::GroupLink>{{"ldap", "  "}};
  EXPECT_EQ(groupErr(g), "group: invalid: a ldap link needs a group name");
  EXPECT_EQ(groupErr(groupWithLinks(51, 0)), "group: invalid: a group can name at most 50 outside groups");
}

TEST(GroupNormalize, DirectoryOfGroup) {
  model::Group g;
  EXPECT_EQ(GroupDirectory(g), "ldap");
  g.DirectoryID = "corp:cn=x";
  EXPECT_EQ(GroupDirectory(g), "corp");
  g.DirectoryID = ":cn=x";
  EXPECT_EQ(GroupDirectory(g), "ldap");
}

class GroupSyncTest : public db::sqlstore::StoreTest {
 protected:
  model::User User(std::string email, std::string role = "user") {
    auto u = store->CreateUser(ctx, email, "", role, "en", "");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }
  model::User Reload(int64_t id) { return store->GetUser(ctx, id).value(); }
  model::Group Group(std::string name, std::vector<model::GroupLink> links, bool admin = false,
                     std::optional<int64_t> tenant = std::nullopt, std::optional<int64_t> role = std::nullopt,
                     std::string directory = "") {
    model::Group g;
    g.Name = std::move(name);
    g.Links = std::move(links);
    g.GivesAdmin = admin;
    g.ProviderID = tenant;
    g.RoleID = role;
    auto made = store->CreateGroup(ctx, g);
    EXPECT_TRUE(made) << made.error().message();
    if (!directory.empty()) { EXPECT_TRUE(store->SetGroupDirectory(ctx, made->ID, directory, directory, "present")); }
    return store->GetGroup(ctx, made->ID).value();
  }
  model::Provider Tenant(std::string slug) {
    model::Provider p;
    p.Slug = slug;
    p.Name = slug;
    p.Enabled = true;
    auto made = store->CreateProvider(ctx, p);
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(model::Provider{});
  }
  void Home(model::User& u, const model::Provider& p) {
    ASSERT_TRUE(store->SetUserProvider(ctx, u.ID, p.ID, ""));
    u = Reload(u.ID);
  }
  std::vector<int64_t> Memberships(int64_t uid) {
    std::vector<int64_t> out;
    std::vector<model::GroupMember> members = store->ListUserGroupMemberships(ctx, uid).value();
    for (const auto& m : members) out.push_back(m.GroupID);
    return out;
  }
  bool Sync(const model::User& u, std::string_view source, std::vector<std::string> names,
            std::string_view issuer = "oidc") {
    auto r = SyncLinked(ctx, *store, &u, source, names, issuer);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }
};

TEST_F(GroupSyncTest, LinkedMembershipsFollowReportedNames) {
  model::User ann = User("ann@example.test");
  model::Group ops = Group("ops", {{"sso", "Ops"}});
  model::Group dirGroup = Group("dir", {{"ldap", "cn=staff,ou=people"}});

  uint64_t gen = perm::Generation();
  EXPECT_TRUE(Sync(ann, "sso", {"Ops", "Unknown"}));
  EXPECT_GT(perm::Generation(), gen);
  EXPECT_EQ(Memberships(ann.ID), std::vector<int64_t>{ops.ID});
  gen = perm::Generation();
  EXPECT_FALSE(Sync(ann, "sso", {"Ops"}));  // the same groups: no change
  EXPECT_EQ(perm::Generation(), gen);
  EXPECT_TRUE(Sync(ann, "sso", {"ops"}));  // sso names compare exactly: the membership goes
  EXPECT_TRUE(Memberships(ann.ID).empty());

  EXPECT_TRUE(Sync(ann, "ldap", {"CN=Staff, OU=People"}));
  EXPECT_EQ(Memberships(ann.ID), std::vector<int64_t>{dirGroup.ID});
  // A manual membership survives a linked sync of another source.
  ASSERT_TRUE(store->AddGroupMember(ctx, ops.ID, ann.ID));
  EXPECT_FALSE(Sync(ann, "sso", {}));
  EXPECT_EQ(Memberships(ann.ID), (std::vector<int64_t>{ops.ID, dirGroup.ID}));
  EXPECT_FALSE(SyncLinked(ctx, *store, nullptr, "sso", {"Ops"}, "oidc").value());
}

TEST_F(GroupSyncTest, TenantsKeepTheirGroups) {
  model::Provider acme = Tenant("acme");
  model::Provider beta = Tenant("beta");
  model::User a = User("a@acme.test");
  Home(a, acme);
  model::User plain = User("p@example.test");
  model::Group acmeGroup = Group("acme-staff", {{"sso", "staff"}}, false, acme.ID);
  model::Group betaGroup = Group("beta-staff", {{"sso", "staff"}}, false, beta.ID);
  model::Group platform = Group("all-staff", {{"sso", "staff"}});

  EXPECT_TRUE(Sync(a, "sso", {"staff"}));
  EXPECT_EQ(Memberships(a.ID), std::vector<int64_t>{acmeGroup.ID});  // not beta's, not the platform's
  EXPECT_TRUE(Sync(plain, "sso", {"staff"}));
  EXPECT_EQ(Memberships(plain.ID), std::vector<int64_t>{platform.ID});
  (void)betaGroup;
}

TEST_F(GroupSyncTest, AdministratorGroupsNeedTheirOwnSource) {
  model::User keeper = User("keeper@example.test", "admin");  // not the last administrator
  model::Group bare = Group("bare", {{"ldap", "admins"}}, true);
  model::Group dn = Group("dn", {{"ldap", "cn=admins,dc=corp"}}, true, std::nullopt, std::nullopt, "corp:cn=admins");
  model::Group ssoAdmins = Group("sso-admins", {{"sso", "admins"}}, true, std::nullopt, std::nullopt, "oidc:admins");
  model::Group unbound = Group("unbound", {{"sso", "root"}}, true);

  model::User viaCorp = User("corp@example.test");
  ASSERT_TRUE(store->SetUserAuthDirectory(ctx, viaCorp.ID, "corp"));
  viaCorp = Reload(viaCorp.ID);
  model::User other = User("other@example.test");

  EXPECT_FALSE(Sync(other, "ldap", {"admins", "cn=admins,dc=corp"}));  // bare name; DN of another directory
  EXPECT_EQ(Reload(other.ID).Role, "user");
  EXPECT_TRUE(Sync(viaCorp, "ldap", {"admins", "cn=admins,dc=corp"}));
  EXPECT_EQ(Memberships(viaCorp.ID), std::vector<int64_t>{dn.ID});
  EXPECT_EQ(Reload(viaCorp.ID).Role, "admin");
  EXPECT_TRUE(Reload(viaCorp.ID).AdminByGroup);

  // "admins" from another provider, or a group bound to none, gives nothing.
  EXPECT_FALSE(Sync(other, "sso", {"admins", "root"}, "social"));
  EXPECT_FALSE(Sync(other, "sso", {"root"}, "oidc"));
  EXPECT_EQ(Reload(other.ID).Role, "user");
  EXPECT_TRUE(Sync(other, "sso", {"admins"}, "oidc"));
  EXPECT_EQ(Reload(other.ID).Role, "admin");
  // Re-running from stored names keeps the membership the sign-in gave.
  ASSERT_TRUE(store->SetUserSSOGroups(ctx, other.ID, {"admins"}));
  ASSERT_TRUE(SyncStored(ctx, *store, {Reload(other.ID)}));
  EXPECT_EQ(Memberships(other.ID), std::vector<int64_t>{ssoAdmins.ID});
  (void)bare;
  (void)unbound;
  (void)keeper;
}

TEST_F(GroupSyncTest, LevelsFollowGroupsAndTheLastAdministratorStays) {
  model::Group admins = Group("admins", {{"sso", "admins"}}, true, std::nullopt, std::nullopt, "oidc:a");
  model::User byHand = User("hand@example.test", "admin");
  ASSERT_TRUE(store->SetUserGroupLevel(ctx, byHand.ID, "viewer"));
  model::User v = User("v@example.test", "viewer");

  EXPECT_TRUE(Sync(v, "sso", {"admins"}));
  EXPECT_EQ(Reload(v.ID).Role, "admin");
  EXPECT_EQ(store->GetUserGroupLevel(ctx, v.ID).value(), "viewer");
  // The hand-made administrator keeps the role; its stored level goes.
  EXPECT_TRUE(Sync(byHand, "sso", {"admins"}));
  EXPECT_EQ(Reload(byHand.ID).Role, "admin");
  EXPECT_FALSE(Reload(byHand.ID).AdminByGroup);
  EXPECT_FALSE(store->GetUserGroupLevel(ctx, byHand.ID).value());

  EXPECT_TRUE(Sync(v, "sso", {}));  // leaves the group: back to viewer
  EXPECT_EQ(Reload(v.ID).Role, "viewer");
  EXPECT_FALSE(store->GetUserGroupLevel(ctx, v.ID).value());

  // The last enabled administrator stays one.
  EXPECT_TRUE(Sync(v, "sso", {"admins"}));
  ASSERT_TRUE(store->UpdateUserRole(ctx, byHand.ID, "user"));
  EXPECT_TRUE(LastAdmin(ctx, *store, Reload(v.ID)).value());
  EXPECT_TRUE(Sync(v, "sso", {}));
  EXPECT_EQ(Reload(v.ID).Role, "admin");
}

TEST_F(GroupSyncTest, CustomRoleFromGroupAndBack) {
  model::PermissionRule editor;
  editor.Name = "Editors";
  editor.Enabled = true;
  editor.Permissions = std::vector<std::string>{"files.create"};
  editor = store->CreatePermissionRule(ctx, editor).value();
  model::Group g = Group("editors", {{"sso", "editors"}}, false, std::nullopt, editor.ID);
  model::User v = User("v@example.test", "viewer");

  EXPECT_TRUE(Sync(v, "sso", {"editors"}));
  EXPECT_EQ(Reload(v.ID).Role, "user");  // the role needs a full account
  EXPECT_EQ(store->GetUserGroupLevel(ctx, v.ID).value(), "viewer");
  auto via = EffectiveRoles(ctx, *store, {Reload(v.ID)}).value();
  ASSERT_TRUE(via.contains(v.ID));
  EXPECT_EQ(via[v.ID].GroupID, g.ID);
  EXPECT_EQ(via[v.ID].RoleID, editor.ID);
  EXPECT_EQ(nlohmann::json(via[v.ID]), nlohmann::json({{"role_id", editor.ID}, {"group_id", g.ID}, {"group_name", "editors"}}));
  EXPECT_EQ(HoldingRole(ctx, *store, editor.ID).value(), std::vector<int64_t>{g.ID});
  EXPECT_EQ(MemberIDs(ctx, *store, {g.ID, g.ID}).value(), (std::vector<int64_t>{v.ID, v.ID}));

  EXPECT_TRUE(Sync(v, "sso", {}));
  EXPECT_EQ(Reload(v.ID).Role, "viewer");
  EXPECT_FALSE(store->GetUserGroupLevel(ctx, v.ID).value());
  EXPECT_TRUE(SyncLevels(ctx, *store, {}));
  EXPECT_TRUE(SyncLevels(ctx, *store, {987654}));  // a missing account is skipped
}

// The loader's cached answers go stale when a group changes the role.
TEST_F(GroupSyncTest, GroupRoleChangesWhatTheMemberMayDoNext) {
  model::PermissionRule uploader;
  uploader.Name = "Uploaders";
  uploader.Enabled = true;
  uploader.Permissions = std::vector<std::string>{"files.create"};
  uploader = store->CreatePermissionRule(ctx, uploader).value();
  Group("uploaders", {{"sso", "uploaders"}}, false, std::nullopt, uploader.ID);
  model::User v = User("v@example.test", "viewer");
  perm::Loader loader(store);

  auto before = loader.Load(ctx, &v).value();
  EXPECT_FALSE(before->Can("files.create"));
  ASSERT_TRUE(Sync(v, "sso", {"uploaders"}));
  model::User now = Reload(v.ID);
  EXPECT_TRUE(loader.Load(ctx, &now).value()->Can("files.create"));
  ASSERT_TRUE(Sync(now, "sso", {}));
  now = Reload(v.ID);
  EXPECT_FALSE(loader.Load(ctx, &now).value()->Can("files.create"));
}

}  // namespace
}  // namespace tavmo::group
