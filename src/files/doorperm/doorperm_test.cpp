#include "files/doorperm/doorperm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/e2epolicy/e2epolicy.h"
#include "access/perm/loader.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "signin/auth/user.h"

namespace tavmo::doorperm {
namespace {

// A catalogue whose settings read can be made to fail, as in an outage.
class PolicyOutageStore : public db::ForwardingStore {
 public:
  using db::ForwardingStore::ForwardingStore;
  bool failSettings = false;
  int settingReads = 0;
  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override {
    if (key == "e2e.policy") ++settingReads;
    if (failSettings) return base::Fail("catalogue unavailable");
    return inner().GetSetting(ctx, key);
  }
};

class ProtopermTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    outage = std::make_shared<PolicyOutageStore>(store);
    resolver = std::make_shared<acl::Resolver>(outage, perm::NewLoader(outage));
    root = dir_ + "/files";
    std::filesystem::create_directories(root);
    drv = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(drv->Init(ctx, storage::Config{{"path", root}}));
    st = MakeStorage("disk");
  }

  model::User MakeUser(const std::string& email, const std::string& role) {
    auto u = store->CreateUser(ctx, email, "", role, "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }
  // Gives user a role that allows everything a user has but withholds the
  // download below folder.
  void WithholdDownloadIn(const model::User& user, const std::string& folder) {
    model::PermissionRule r;
    r.Name = "no-download-" + folder;
    r.Enabled = true;
    r.Permissions = std::vector<std::string>{"files.download", "files.create", "files.modify", "files.delete"};
    r.Conditions.Paths = {folder};
    r.Effects = std::map<std::string, std::string>{{"files.download", "deny"}};
    auto made = store->CreatePermissionRule(ctx, r);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(store->SetUserCustomRole(ctx, user.ID, made->ID));
    resolver = std::make_shared<acl::Resolver>(outage, perm::NewLoader(outage));
  }
  acl::Set Load(const model::User& u, const model::Storage& s) {
    auto set = resolver->LoadSet(ctx, &u, &s);
    EXPECT_TRUE(set) << set.error().message();
    return set.value_or(acl::Set{});
  }
  void Put(const std::string& rel, std::string_view body = "x") {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << body;
  }

  std::shared_ptr<PolicyOutageStore> outage;
  std::shared_ptr<acl::Resolver> resolver;
  std::string root;
  std::shared_ptr<storage::local::Driver> drv;
  model::Storage st;
};

TEST_F(ProtopermTest, ReadNeedsAccessAndDownload) {
  model::Storage guarded = st;
  guarded.RBACEnabled = true;
  model::User user = MakeUser("u@x.test", "user");
  acl::Set none = Load(user, guarded);
  // The role allows the download, but the account has no access there.
  EXPECT_TRUE(none.AllowsAt("a.txt", PermDownload));
  EXPECT_FALSE(CanRead(&none, "a.txt"));
  EXPECT_FALSE(CanRead(nullptr, "a.txt"));

  acl::Set open = Load(user, st);
  EXPECT_TRUE(CanRead(&open, "a.txt"));
  WithholdDownloadIn(user, "secret");
  acl::Set withheld = Load(user, st);
  EXPECT_FALSE(CanRead(&withheld, "secret/a.txt"));
  EXPECT_TRUE(CanRead(&withheld, "public/a.txt"));
}

TEST_F(ProtopermTest, DownloadLiftedOneWayOnly) {
  model::User user = MakeUser("u@x.test", "user");
  WithholdDownloadIn(user, "secret");
  acl::Set s = Load(user, st);
  EXPECT_TRUE(DownloadLifted(&s, "secret/a.txt", &s, "public/a.txt"));
  EXPECT_FALSE(DownloadLifted(&s, "public/a.txt", &s, "secret/a.txt"));
  EXPECT_FALSE(DownloadLifted(&s, "public/a.txt", &s, "public/b.txt"));
}

TEST_F(ProtopermTest, TreeDownloadLiftedFindsTheWithheldFile) {
  model::User user = MakeUser("u@x.test", "user");
  WithholdDownloadIn(user, "proj/secret");
  acl::Set s = Load(user, st);
  Put("proj/readme.txt");
  Put("proj/secret/plan.txt");
  auto lift = TreeDownloadLifted(ctx, drv.get(), &s, "proj", &s, "copy");
  ASSERT_TRUE(lift) << lift.error().message();
  EXPECT_TRUE(lift->Lifted);
  EXPECT_EQ(lift->Path, "proj/secret/plan.txt");

  // Into another withheld folder nothing is lifted; without a driver the
  // answer for the top holds.
  auto inside = TreeDownloadLifted(ctx, drv.get(), &s, "proj", &s, "proj/secret/copy");
  ASSERT_TRUE(inside);
  EXPECT_FALSE(inside->Lifted);
  auto blind = TreeDownloadLifted(ctx, nullptr, &s, "proj", &s, "copy");
  ASSERT_TRUE(blind);
  EXPECT_FALSE(blind->Lifted);

  // A plain user without folder rules never walks the tree.
  model::User plain = MakeUser("p@x.test", "user");
  acl::Set p = Load(plain, st);
  auto flat = TreeDownloadLifted(ctx, drv.get(), &p, "proj", &p, "copy");
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->Lifted);
}

TEST_F(ProtopermTest, WriteNeedFollowsTheStorage) {
  EXPECT_EQ(WriteNeed(ctx, drv.get(), nullptr, "new.txt"), PermCreate);
  Put("new.txt");
  EXPECT_EQ(WriteNeed(ctx, drv.get(), nullptr, "new.txt"), PermModify);
  base::Error broken("driver unavailable");
  EXPECT_EQ(WriteNeed(ctx, drv.get(), &broken, "new.txt"), PermCreate);
  EXPECT_EQ(WriteNeed(ctx, nullptr, nullptr, "new.txt"), PermCreate);
}

TEST_F(ProtopermTest, CanDoChecksStorageGateThenSet) {
  model::User user = MakeUser("u@x.test", "user");
  acl::Set s = Load(user, st);
  EXPECT_TRUE(CanDo(ctx, &s, &st, resolver.get(), "a.txt", PermCreate));
  model::Storage ro = st;
  ro.ReadOnly = true;
  // Read-only wins before any set is consulted, even an absent one.
  EXPECT_FALSE(CanDo(ctx, &s, &ro, resolver.get(), "a.txt", PermCreate));
  EXPECT_FALSE(CanDo(ctx, &s, nullptr, resolver.get(), "a.txt", PermCreate));
  EXPECT_FALSE(CanDo(ctx, &s, &st, resolver.get(), ".thumbs/a.jpg", PermCreate));
  EXPECT_FALSE(CanDo(ctx, nullptr, &st, resolver.get(), "a.txt", PermCreate));
  model::User viewer = MakeUser("v@x.test", "viewer");
  acl::Set v = Load(viewer, st);
  EXPECT_FALSE(CanDo(ctx, &v, &st, resolver.get(), "a.txt", PermCreate));
}

TEST_F(ProtopermTest, EncryptionVerdicts) {
  model::User user = MakeUser("u@x.test", "user");
  base::Context as = auth::WithUser(ctx, user);
  auto policy = EncryptionPolicy(nullptr, outage, resolver, false);
  ASSERT_TRUE(policy);
  EXPECT_EQ(EncryptionPolicy(policy, outage, resolver, false), policy);
  EXPECT_EQ(EncryptionPolicy(nullptr, nullptr, resolver, false), nullptr);

  // Plain files are never judged by the policy.
  ASSERT_TRUE(store->UpsertSetting(ctx, "e2e.policy", "off"));
  outage->settingReads = 0;
  EXPECT_EQ(EncryptionAllowed(as, policy.get(), drv.get(), &st, "notes.txt"), EncryptionOK);
  EXPECT_EQ(outage->settingReads, 0);
  EXPECT_EQ(EncryptionAllowed(as, nullptr, drv.get(), &st, "a.tve"), EncryptionOK);

  EXPECT_EQ(EncryptionAllowed(as, policy.get(), drv.get(), &st, "a.tve"), EncryptionRefused);
  EXPECT_EQ(EncryptionAllowed(as, policy.get(), drv.get(), &st, "box/.TAVMO-E2E.json"), EncryptionRefused);
  // Overwriting an existing encrypted file creates nothing new.
  Put("old.tve");
  EXPECT_EQ(EncryptionAllowed(as, policy.get(), drv.get(), &st, "old.tve"), EncryptionOK);
  EXPECT_EQ(outage->settingReads, 2);

  // Renames: one encrypted name to another is no new encryption.
  EXPECT_EQ(RenameEncryptionAllowed(as, policy.get(), drv.get(), &st, "old.tve", "new.tve"), EncryptionOK);
  Put("plain.txt");
  EXPECT_EQ(RenameEncryptionAllowed(as, policy.get(), drv.get(), &st, "plain.txt", "plain.tve"), EncryptionRefused);
  EXPECT_EQ(CopyEncryptionAllowed(as, policy.get(), drv.get(), st.ID, "plain.txt", drv.get(), &st, "c.tve"),
            EncryptionRefused);

  ASSERT_TRUE(store->UpsertSetting(ctx, "e2e.policy", "permitted"));
  EXPECT_EQ(EncryptionAllowed(as, policy.get(), drv.get(), &st, "a.tve"), EncryptionOK);

  // An outage is undecided, and the caller's error is the policy's own.
  outage->failSettings = true;
  EXPECT_EQ(EncryptionAllowed(as, policy.get(), drv.get(), &st, "a.tve"), EncryptionUndecided);
  EXPECT_TRUE(base::Is(base::Error(ErrPolicyUnavailable), e2epolicy::ErrPolicyUndecided));
  EXPECT_EQ(&ErrPolicyUnavailable, &e2epolicy::ErrPolicyUndecided);
}

}  // namespace
}  // namespace tavmo::doorperm
