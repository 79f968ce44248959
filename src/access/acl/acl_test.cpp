#include "access/acl/acl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"

namespace tavmo::acl {
namespace {

// Serves app plug-in locks from the test instead of the catalogue.
class AclLockStore : public db::ForwardingStore {
 public:
  using db::ForwardingStore::ForwardingStore;
  std::vector<model::AppPluginLock> locks;
  bool failLocks = false;
  std::atomic<int> grantReads{0};

  base::Result<std::vector<model::AppPluginLock>> ListAppPluginLocks(const base::Context& ctx,
                                                                      int64_t storage_id) override {
    if (failLocks) return base::Fail("locks unavailable");
    return locks;
  }
  base::Result<std::vector<model::FileGrant>> ListFileGrantsByStorageUser(const base::Context& ctx, int64_t storage_id,
                                                                           int64_t user_id) override {
    ++grantReads;
    return inner().ListFileGrantsByStorageUser(ctx, storage_id, user_id);
  }
};

class AclTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    locking = std::make_shared<AclLockStore>(store);
    resolver = Resolver(locking, perm::NewLoader(locking));
    open = MakeStorage("open", false);
    guarded = MakeStorage("guarded", true);
  }

  model::Storage MakeStorage(const std::string& name, bool rbac) {
    model::Storage s;
    s.Name = name;
    s.Driver = "local";
    s.RBACEnabled = rbac;
    s.Enabled = true;
    auto made = store->CreateStorage(ctx, s);
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(model::Storage{});
  }
  model::User MakeUser(const std::string& email, const std::string& role) {
    auto u = store->CreateUser(ctx, email, "", role, "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }
  void Grant(const model::Storage& s, const model::User& u, const std::string& prefix, const std::string& level) {
    model::FileGrant g;
    g.StorageID = s.ID;
    g.UserID = u.ID;
    g.PathPrefix = prefix;
    g.Level = level;
    auto made = store->CreateFileGrant(ctx, g);
    ASSERT_TRUE(made) << made.error().message();
  }
  Set Load(const model::User& u, const model::Storage& s) {
    auto set = resolver.LoadSet(ctx, &u, &s);
    EXPECT_TRUE(set) << set.error().message();
    return set.value_or(Set{});
  }

  std::shared_ptr<AclLockStore> locking;
  Resolver resolver;
  model::Storage open, guarded;
};

TEST(AclPaths, CleanRelAndLevelTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"/", ""}, {".", ""}, {"a/..", ""}, {"../../x", "x"}, {"//a//b/", "a/b"}, {"a/./b/../c", "a/c"}};
  for (const auto& c : cases) EXPECT_EQ(CleanRel(c.in), c.want) << c.in;
  EXPECT_EQ(String(LevelOwner), "owner");
  EXPECT_EQ(String(static_cast<Level>(7)), "none");
  EXPECT_EQ(GrantLevel("editor"), LevelEditor);
  EXPECT_EQ(GrantLevel("Editor"), LevelNone);
}

TEST_F(AclTest, RolesAndDraftsFolders) {
  model::User admin = MakeUser("a@x.test", "admin");
  model::User user = MakeUser("u@x.test", "user");
  model::User viewer = MakeUser("v@x.test", "viewer");
  model::User odd = MakeUser("o@x.test", "guest");
  std::string own = ".tavmo-drafts/" + std::to_string(user.ID) + "/k/a.txt";
  std::string zero = ".tavmo-drafts/0" + std::to_string(user.ID) + "/k";
  std::string other = ".tavmo-drafts/" + std::to_string(user.ID + 1000) + "/k";
  std::string back = ".tavmo-drafts\\" + std::to_string(user.ID) + "\\k";
  struct Case {
    const model::User* who;
    std::string path;
    Level want;
  } cases[] = {
      {&admin, "any/where", LevelOwner}, {&admin, own, LevelNone},      {&admin, ".tavmo-drafts", LevelNone},
      {&user, "any/where", LevelEditor}, {&user, own, LevelEditor},      {&user, back, LevelEditor},
      {&user, zero, LevelNone},          {&user, other, LevelNone},      {&user, ".tavmo-drafts", LevelNone},
      {&viewer, "x", LevelViewer},       {&odd, "x", LevelNone},
  };
  for (const auto& c : cases) {
    Set s = Load(*c.who, open);
    EXPECT_EQ(s.Effective(c.path), c.want) << c.who->Role << " " << c.path;
  }
  // A plain user on an open storage cannot share with users (needs owner).
  Set us = Load(user, open);
  EXPECT_FALSE(us.Can("a", "share.users"));
  EXPECT_TRUE(us.Can("a", "share.links"));
  EXPECT_TRUE(us.StorageVisible());
}

TEST_F(AclTest, GrantsOnAccessControlledStorage) {
  model::User user = MakeUser("u@x.test", "user");
  model::User viewer = MakeUser("v@x.test", "viewer");
  model::User bare = MakeUser("b@x.test", "user");
  Grant(guarded, user, "docs", "editor");
  Grant(guarded, viewer, "docs", "owner");

  Set s = Load(user, guarded);
  EXPECT_EQ(s.Effective("docs"), LevelEditor);
  EXPECT_EQ(s.Effective("/docs/a/b"), LevelEditor);
  EXPECT_EQ(s.Effective("docs2"), LevelNone);
  EXPECT_EQ(s.Effective(""), LevelNone);
  EXPECT_TRUE(s.CanSee(""));
  EXPECT_TRUE(s.CanSee("docs"));
  EXPECT_FALSE(s.CanSee("other"));
  EXPECT_FALSE(s.CanSee("docs2"));
  EXPECT_TRUE(s.StorageVisible());
  EXPECT_TRUE(s.Can("docs/f.txt", "files.modify"));
  EXPECT_FALSE(s.Can("elsewhere/f.txt", "files.download"));

  EXPECT_EQ(Load(viewer, guarded).Effective("docs/x"), LevelViewer);
  Set b = Load(bare, guarded);
  EXPECT_FALSE(b.StorageVisible());
  EXPECT_FALSE(b.CanSee(""));
  EXPECT_EQ(b.Effective("docs"), LevelNone);

  // An owner grant on a "user" gives owner; an empty prefix covers all.
  Grant(guarded, bare, "", "owner");
  Set b2 = Load(bare, guarded);
  EXPECT_EQ(b2.Effective("any/path"), LevelOwner);
  EXPECT_TRUE(b2.Can("any/path", "share.users"));
}

TEST_F(AclTest, GroupGrantsCountOnlyInTheirTenant) {
  model::Provider p;
  p.Slug = "acme";
  p.Name = "Acme";
  p.Realm = "acme";
  auto tenant = store->CreateProvider(ctx, p);
  ASSERT_TRUE(tenant) << tenant.error().message();
  model::User user = MakeUser("u@x.test", "user");
  model::Group everyone, tenants;
  everyone.Name = "everyone";
  tenants.Name = "tenant staff";
  tenants.ProviderID = tenant->ID;
  auto g1 = store->CreateGroup(ctx, everyone);
  auto g2 = store->CreateGroup(ctx, tenants);
  ASSERT_TRUE(g1 && g2);
  ASSERT_TRUE(store->AddGroupMember(ctx, g1->ID, user.ID));
  ASSERT_TRUE(store->AddGroupMember(ctx, g2->ID, user.ID));
  for (auto [gid, prefix] : {std::pair{g1->ID, "shared"}, std::pair{g2->ID, "tenant"}}) {
    model::FileGrant g;
    g.StorageID = guarded.ID;
    g.GroupID = gid;
    g.PathPrefix = prefix;
    g.Level = "viewer";
    ASSERT_TRUE(store->CreateGroupFileGrant(ctx, g));
  }
  Set s = Load(user, guarded);
  EXPECT_EQ(s.Effective("shared/a"), LevelViewer);
  EXPECT_EQ(s.Effective("tenant/a"), LevelNone);
  ASSERT_TRUE(store->SetUserProvider(ctx, user.ID, tenant->ID, ""));
  auto moved = store->GetUser(ctx, user.ID);
  ASSERT_TRUE(moved);
  EXPECT_EQ(Load(*moved, guarded).Effective("tenant/a"), LevelViewer);
}

TEST_F(AclTest, PluginLocks) {
  model::User user = MakeUser("u@x.test", "user");
  model::User admin = MakeUser("a@x.test", "admin");
  model::AppPluginLock live, expired;
  live.StorageID = open.ID;
  live.Rel = "/a/b/";
  expired.StorageID = open.ID;
  expired.Rel = "c";
  expired.Until = base::Now() - std::chrono::minutes(1);
  locking->locks = {live, expired};
  for (const model::User* who : {&user, &admin}) {
    Set s = Load(*who, open);
    EXPECT_EQ(s.Effective("a/b"), LevelViewer);
    EXPECT_EQ(s.EffectiveIgnoringLocks("a/b"), who->Role == "admin" ? LevelOwner : LevelEditor);
    EXPECT_EQ(s.Effective("a"), s.EffectiveIgnoringLocks("a"));
    EXPECT_EQ(s.Effective("a/b/c"), s.EffectiveIgnoringLocks("a/b/c"));
    EXPECT_FALSE(s.Can("a/b", "files.modify"));
    EXPECT_TRUE(s.Can("c", "files.modify"));
    EXPECT_TRUE(s.Lock("a/b").has_value());
    EXPECT_FALSE(s.Lock("a").has_value());
    EXPECT_TRUE(s.LockWithin("a").has_value());
    EXPECT_TRUE(s.LockWithin("").has_value());
    EXPECT_FALSE(s.LockWithin("ab").has_value());
    EXPECT_FALSE(s.LockWithin("c").has_value());
  }
  // A failing lock query loads a set without locks.
  locking->failLocks = true;
  EXPECT_EQ(Load(user, open).Effective("a/b"), LevelEditor);
  EXPECT_TRUE(resolver.Locks(ctx, open.ID).has_value());
  EXPECT_FALSE(Resolver().Locks(ctx, open.ID).has_value());
}

// Counts the lock reads that reach the catalogue, whose change counters it
// tells as the server's outer store does.
class AclCountingLocks : public db::ForwardingStore, public db::ChangeWatch {
 public:
  explicit AclCountingLocks(std::shared_ptr<db::sqlstore::Store> s) : ForwardingStore(s), watch_(std::move(s)) {}
  std::optional<db::ChangeCounts> Changes(const base::Context& ctx) override { return watch_->Changes(ctx); }
  base::Result<std::vector<model::AppPluginLock>> ListAppPluginLocks(const base::Context& ctx,
                                                                      int64_t storage_id) override {
    ++reads;
    return inner().ListAppPluginLocks(ctx, storage_id);
  }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<db::sqlstore::Store> watch_;
};

// A storage's locks are read once while nothing changes them; a lock taken,
// changed or let go by another server on the catalogue, or by a statement
// of anyone's, is judged by the very next set.
TEST_F(AclTest, KeptLocksGiveWayToEveryLockChangeOfAnyServer) {
  auto counting = std::make_shared<AclCountingLocks>(store);
  Resolver r(counting, perm::NewLoader(counting));
  model::User user = MakeUser("u@x.test", "user");
  model::AppPlugin app;
  app.Name = "signer";
  app.ID = store->CreateAppPlugin(ctx, app).value().ID;
  auto other = OpenSharedStore(ctx);
  ASSERT_TRUE(other) << other.error().message();
  auto editable = [&] {
    auto set = r.LoadSet(ctx, &user, &open);
    EXPECT_TRUE(set) << set.error().message();
    return set && set->Can("doc.pdf", "files.modify");
  };
  // The watch's first checks see the commit mark move (it is live).
  for (int i = 0; i < 3; i++) (void)store->Changes(ctx);
  EXPECT_TRUE(editable());
  const int reads = counting->reads.load();
  EXPECT_TRUE(editable());
  EXPECT_TRUE(r.Locks(ctx, open.ID));
  if (OnSQLite()) {
    EXPECT_EQ(counting->reads.load(), reads) << "nothing changed: the rows read stand";
  }

  model::AppPluginLock l;
  l.StorageID = open.ID;
  l.PathHash = "doc";
  l.Rel = "doc.pdf";
  l.PluginID = app.ID;
  l.PluginName = "signer";
  struct Change {
    const char* name;
    std::function<void()> write;
    bool editable;
  } changes[] = {
      {"taken by another server", [&] { ASSERT_TRUE((*other)->PutAppPluginLock(ctx, l)); }, false},
      {"ended by another server",
       [&] {
         l.Until = base::Now() - std::chrono::minutes(1);
         ASSERT_TRUE((*other)->PutAppPluginLock(ctx, l));
       },
       true},
      {"taken again by a statement", [&] { Exec("UPDATE app_plugin_locks SET until=NULL"); }, false},
      {"let go by another server", [&] { ASSERT_TRUE((*other)->DeleteAppPluginLock(ctx, open.ID, "doc")); }, true},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    ch.write();
    EXPECT_EQ(editable(), ch.editable);
    EXPECT_EQ(editable(), ch.editable);
  }
  (void)(*other)->Close();
}

TEST_F(AclTest, BlockedExtensionsHoldBackWritesNotDeletes) {
  model::User user = MakeUser("u@x.test", "user");
  model::PermissionRule role;
  role.Name = "no executables";
  role.Enabled = true;
  role.Permissions = std::vector<std::string>{"files.download", "files.create", "files.modify", "files.rename",
                                              "files.move",     "files.delete"};
  role.Settings.BlockedExtensions = {"exe"};
  auto made = store->CreatePermissionRule(ctx, role);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(store->SetUserCustomRole(ctx, user.ID, made->ID));
  perm::Invalidate();
  Set s = Load(user, open);
  for (std::string name : {"a/SETUP.EXE", "a/x.exe. . ", "a/x.exe:stream", "x.Exe"}) {
    EXPECT_EQ(s.BlockedExtension(name), "exe") << name;
    for (auto key : {"files.create", "files.modify", "files.rename", "files.move"})
      EXPECT_FALSE(s.Can(name, key)) << name << " " << key;
    EXPECT_TRUE(s.Can(name, "files.delete")) << name;
  }
  EXPECT_EQ(s.BlockedExtension("a/x.exe.txt"), "");
  EXPECT_TRUE(s.Can("a/x.txt", "files.create"));
  // Keys without a level go straight to the rules.
  EXPECT_FALSE(s.Can("a", "admin.users"));
}

TEST_F(AclTest, WithoutLoaderOrAccountEverythingIsRefused) {
  model::User user = MakeUser("u@x.test", "user");
  Resolver bare(locking, nullptr);
  EXPECT_FALSE(bare.LoadSet(ctx, &user, &open));
  EXPECT_FALSE(Resolver().LoadSet(ctx, &user, &open));
  auto none = bare.Perms(ctx, &user);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  Set noAccount = resolver.LoadSet(ctx, nullptr, &open).value_or(Set{});
  Set empty;
  for (const Set* s : {&noAccount, &empty}) {
    EXPECT_EQ(s->Effective("a"), LevelNone);
    EXPECT_FALSE(s->CanSee("a"));
    EXPECT_FALSE(s->StorageVisible());
    EXPECT_FALSE(s->Can("a", "ai.use"));
    EXPECT_FALSE(s->AllowsAt("a", "files.download"));
    EXPECT_FALSE(s->Allows("files.download"));
  }
  EXPECT_EQ(empty.Ceiling(), LevelNone);
  EXPECT_FALSE(empty.VaultRoot("a").second);
}

// Finds a vault at "vault" and below.
class AclVaults : public VaultFinder {
 public:
  std::pair<std::string, bool> VaultRoot(const base::Context&, int64_t, std::string_view path) override {
    seen = std::string(path);
    if (path == "vault" || path.starts_with("vault/")) return {"vault", true};
    return {"", false};
  }
  std::string seen;
};

TEST_F(AclTest, VaultLookupIsBoundToTheStorage) {
  auto finder = std::make_shared<AclVaults>();
  resolver.AttachVaults(finder);
  model::User user = MakeUser("u@x.test", "user");
  Set s = Load(user, open);
  EXPECT_EQ(s.VaultRoot("/vault/./x/"), (std::pair<std::string, bool>{"vault", true}));
  EXPECT_EQ(finder->seen, "vault/x");
  EXPECT_FALSE(s.VaultRoot("other").second);
  EXPECT_TRUE(resolver.VaultRoot(ctx, open.ID, "vault").second);
}

// A set over a real folder whose links lead across its grants and out of
// the storage: every question about a linked path is put to the paths it
// really reaches as well.
TEST_F(AclTest, LinkedPathsAreJudgedWhereTheyLead) {
  namespace fs = std::filesystem;
  fs::path dir = base::MakeTestDir("acl_links");
  ASSERT_FALSE(dir.empty());
  fs::path root = dir / "root";
  for (const char* d : {"team/sub", "other", "pub"}) fs::create_directories(root / d);
  fs::create_directories(dir / "outside");
  std::ofstream(root / "other/secret.txt") << "S";
  fs::create_symlink("../other", root / "team/lnk");
  fs::create_symlink("../other/secret.txt", root / "team/lnkfile");
  fs::create_symlink("sub", root / "team/inner");
  fs::create_symlink(dir / "outside", root / "team/out");
  fs::create_symlink("../other", root / "pub/lnk_priv");
  auto drv = std::make_shared<storage::local::Driver>();
  ASSERT_TRUE(drv->Init(ctx, storage::Config{{"path", root.string()}}));
  resolver.AttachDrivers([drv](int64_t) -> base::Result<storage::DriverPtr> { return storage::DriverPtr(drv); });

  model::User u1 = MakeUser("u1@x.test", "user");
  Grant(guarded, u1, "team", "editor");
  Set s = Load(u1, guarded);
  struct Case {
    std::string path;
    Level level;
    bool sees;
  } cases[] = {
      {"team/sub/a.txt", LevelEditor, true},
      {"team/inner/a.txt", LevelEditor, true},  // a link that stays in the grant
      {"team/lnk", LevelNone, false},
      {"team/lnk/secret.txt", LevelNone, false},
      {"team/lnk/new.txt", LevelNone, false},
      {"team/lnkfile", LevelNone, false},
      {"team/out", LevelEditor, true},  // out of the storage: the driver's missing entry
      {"other/secret.txt", LevelNone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.Effective(c.path), c.level) << c.path;
    EXPECT_EQ(s.EffectiveIgnoringLocks(c.path), c.level) << c.path;
    EXPECT_EQ(s.CanSee(c.path), c.sees) << c.path;
    EXPECT_EQ(s.Can(c.path, "files.create"), c.level >= LevelEditor) << c.path;
    EXPECT_EQ(s.Can(c.path, "files.download"), c.level >= LevelViewer) << c.path;
  }
  // The permission layer alone allows the download anywhere; what lies past
  // a link out of the storage is no entry of it.
  EXPECT_TRUE(s.AllowsAt("team/lnk/secret.txt", "files.download"));
  EXPECT_TRUE(base::Is(drv->Read(ctx, "team/out/x").error(), storage::ErrNotFound));

  // Given "other" as well, the link to it is as open as the folder itself.
  Grant(guarded, u1, "other", "viewer");
  Set wider = Load(u1, guarded);
  EXPECT_EQ(wider.Effective("team/lnk/secret.txt"), LevelViewer);
  EXPECT_TRUE(wider.CanSee("team/lnk"));
  EXPECT_FALSE(wider.Can("team/lnk/new.txt", "files.create"));

  // An administrator sees every path, unless held to a folder: then a link
  // out of it is refused while paths as named stay the caller's business.
  model::User admin = MakeUser("root@x.test", "admin");
  Set all = Load(admin, open);
  EXPECT_EQ(all.Effective("pub/lnk_priv/secret.txt"), LevelOwner);
  all.HoldTo("/pub/");
  EXPECT_EQ(all.Effective("pub/lnk_priv/secret.txt"), LevelNone);
  EXPECT_EQ(all.Effective("pub/lnk_priv/new.txt"), LevelNone);
  EXPECT_FALSE(all.CanSee("pub/lnk_priv"));
  EXPECT_EQ(all.Effective("pub/new.txt"), LevelOwner);
  EXPECT_EQ(all.Effective("other/secret.txt"), LevelOwner);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavmo::acl
