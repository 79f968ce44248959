#include "access/perm/loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "access/perm/permtest_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::perm {
namespace {

class LoaderTest : public PermStoreTest {
 protected:
  // A clock that only moves when the test moves it.
  base::Time now = base::Now();
  std::shared_ptr<Loader> MakeLoader() {
    return std::make_shared<Loader>(counting, [this] { return now; });
  }
};

TEST_F(LoaderTest, MemoServesTheSecondQuestionOfARequestWithoutTheCatalogue) {
  auto u = MakeUser("memo@example.com", "user");
  auto loader = MakeLoader();
  base::Context req = WithMemo(ctx);

  auto first = loader->Load(req, &u);
  ASSERT_TRUE(first) << first.error().message();
  int rules = counting->ruleLists, reads = counting->overrideReads;
  auto second = loader->Load(req, &u);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(counting->ruleLists, rules);
  EXPECT_EQ(counting->overrideReads, reads);

  // A change in between makes the memo entry stale.
  InvalidateFor(ctx, {u.ID});
  auto third = loader->Load(req, &u);
  ASSERT_TRUE(third);
  EXPECT_NE(third->get(), second->get());

  // So does a role change of the account.
  model::User viewer = u;
  viewer.Role = "viewer";
  auto asViewer = loader->Load(req, &viewer);
  ASSERT_TRUE(asViewer);
  EXPECT_NE(asViewer->get(), third->get());
  EXPECT_EQ((*asViewer)->role(), "viewer");
  EXPECT_FALSE((*asViewer)->Can("files.create"));

  // Without a memo every load reads the exceptions again; the same inputs
  // share one resolved result.
  reads = counting->overrideReads;
  auto a = loader->Load(ctx, &u);
  auto b = loader->Load(ctx, &u);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(counting->overrideReads, reads + 2);
}

// Writes made without moving the generation (another process, such as the
// command line) are seen by the next request all the same.
TEST_F(LoaderTest, ReusedResultsNeverOutliveWhatTheyWereResolvedFrom) {
  auto u = MakeUser("fresh@example.com", "user");
  auto loader = MakeLoader();
  auto can = [&](const model::User& who, std::string_view key) {
    auto r = loader->Load(WithMemo(ctx), &who);
    EXPECT_TRUE(r) << r.error().message();
    return r && (*r)->Can(key);
  };
  ASSERT_TRUE(can(u, "files.create"));
  ASSERT_TRUE(can(u, "files.create"));
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, u.ID, {{"files.create", "deny"}}, std::nullopt));
  EXPECT_FALSE(can(u, "files.create"));
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, u.ID, {}, std::nullopt));
  EXPECT_TRUE(can(u, "files.create"));

  // A custom role given behind the loader's back: seen once the snapshot
  // is reloaded (its lifetime passed), never through the reused result.
  model::PermissionRule none;
  none.Name = "nothing";
  none.Enabled = true;
  none.Permissions = std::vector<std::string>{};
  auto rule = MakeRule(none);
  ASSERT_TRUE(store->SetUserCustomRole(ctx, u.ID, rule.ID));
  now += kSnapshotLife;
  EXPECT_FALSE(can(u, "files.create"));
  ASSERT_TRUE(store->SetUserCustomRole(ctx, u.ID, 0));
  Invalidate();
  EXPECT_TRUE(can(u, "files.create"));

  // The role and the tenant come with the account on every request.
  model::User viewer = u;
  viewer.Role = "viewer";
  EXPECT_FALSE(can(viewer, "files.create"));
  EXPECT_TRUE(can(u, "files.create"));
}

TEST_F(LoaderTest, AdministratorsAndAbsentAccountsLoadNothing) {
  auto admin = MakeUser("admin@example.com", "admin");
  auto loader = MakeLoader();
  auto r = loader->Load(ctx, &admin);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->Can("admin.full"));
  auto none = loader->Load(ctx, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->Can("files.download"));
  EXPECT_EQ((*none)->Why("admin.full").Kind, KindRole);
  EXPECT_EQ((*none)->Why("files.download").Kind, KindBase);
  EXPECT_EQ(counting->ruleLists, 0);
  EXPECT_EQ(counting->overrideReads, 0);
}

TEST_F(LoaderTest, TheAdministratorResultFollowsTheAccountsRoleAtOnce) {
  auto account = MakeUser("boss@example.com", "admin");
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, account.ID, {{"files.download", "deny"}}, std::nullopt));
  auto loader = MakeLoader();
  for (int round = 0; round < 2; ++round) {
    // Administrators hold everything; their exceptions do not apply.
    account.Role = "admin";
    auto a = loader->Load(WithMemo(ctx), &account);
    ASSERT_TRUE(a);
    EXPECT_TRUE((*a)->admin());
    EXPECT_TRUE((*a)->Can("admin.full"));
    EXPECT_TRUE((*a)->Can("files.download"));
    // The next request reads the demoted account: its own result, with the
    // exception, never the administrator's.
    account.Role = "user";
    auto u = loader->Load(WithMemo(ctx), &account);
    ASSERT_TRUE(u);
    EXPECT_FALSE((*u)->admin());
    EXPECT_FALSE((*u)->Can("admin.full"));
    EXPECT_FALSE((*u)->Can("files.download"));
  }
}

TEST_F(LoaderTest, OneReloadAfterAnInvalidationServesSixtyFourThreads) {
  auto u = MakeUser("burst@example.com", "user");
  auto loader = MakeLoader();
  ASSERT_TRUE(loader->Load(ctx, &u));
  Invalidate();
  counting->ruleLists = 0;
  counting->ruleDelayMs = 30;  // keeps the reload in flight while the others arrive

  constexpr int kThreads = 64;
  std::barrier start(kThreads);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      start.arrive_and_wait();
      auto r = loader->Load(WithMemo(ctx), &u);
      if (r && (*r)->Can("files.create")) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, kThreads);
  EXPECT_EQ(counting->ruleLists, 1);
}

TEST_F(LoaderTest, AFailedReloadRefusesEveryWaiter) {
  auto u = MakeUser("down@example.com", "user");
  auto loader = MakeLoader();
  counting->failRules = true;
  counting->ruleDelayMs = 20;
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::atomic<int> refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      start.arrive_and_wait();
      auto r = loader->Load(ctx, &u);
      if (!r && r.error().message() == "perm: rules: catalogue unavailable") ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused, kThreads);
  EXPECT_LT(counting->ruleLists, kThreads);  // waiters shared a failed reload

  // The store comes back: the next load succeeds.
  counting->failRules = false;
  counting->ruleDelayMs = 0;
  EXPECT_TRUE(loader->Load(ctx, &u));
}

TEST_F(LoaderTest, AChangeFromElsewhereIsSeenOnceTheSnapshotAges) {
  auto u = MakeUser("aging@example.com", "user");
  auto loader = MakeLoader();
  ASSERT_TRUE((*loader->Load(ctx, &u))->Can("files.create"));
  // Written by another process: no invalidation here.
  PutSetting("permissions.defaults", R"(["files.download"])");
  now += std::chrono::seconds(2);
  EXPECT_TRUE((*loader->Load(ctx, &u))->Can("files.create"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE((*loader->Load(ctx, &u))->Can("files.create"));
}

TEST_F(LoaderTest, InvalidateForMovesTheGenerationAndCallsTheHook) {
  uint64_t g = Generation();
  InvalidateFor(ctx, {7});  // no hook registered
  EXPECT_EQ(Generation(), g + 1);

  std::vector<std::vector<int64_t>> seen;
  SetInvalidateHook([&](const base::Context&, const std::vector<int64_t>& ids) { seen.push_back(ids); });
  InvalidateFor(ctx, {3, 4});
  Invalidate();
  SetInvalidateHook(nullptr);
  InvalidateFor(ctx, {5});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(seen[1].empty());
  EXPECT_EQ(Generation(), g + 4);
}

TEST_F(LoaderTest, GroupRolesSeenThroughTheSnapshotAndPreview) {
  auto v = MakeUser("viewer@example.com", "viewer");
  model::PermissionRule links;
  links.Name = "Linkers";
  links.Enabled = true;
  links.Permissions = std::vector<std::string>{"files.download", "share.links"};
  links = MakeRule(links);
  model::Group g;
  g.Name = "sharers";
  g.RoleID = links.ID;
  auto grp = store->CreateGroup(ctx, g);
  ASSERT_TRUE(grp) << grp.error().message();
  auto loader = MakeLoader();

  // Stored as viewer, not yet a member: the viewer list.
  auto before = loader->Load(ctx, &v);
  ASSERT_TRUE(before);
  EXPECT_FALSE((*before)->Can("share.links"));

  // The preview of joining the group resolves at the user level.
  auto p = loader->Preview(ctx, &v, [&](Input& in) { in.Groups.push_back(*grp); });
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Can("share.links"));
  ASSERT_TRUE(p->ViaGroup);
  EXPECT_EQ(p->ViaGroup->ID, grp->ID);
  for (const auto& [k, src] : p->Sources) EXPECT_NE(src.Kind, KindViewerCeiling) << k;
  EXPECT_EQ(p->gen(), 0u);

  // Joined for real, the loader gives the group's role with its group (the
  // stored role is still viewer, so the ceiling holds).
  ASSERT_TRUE(store->AddGroupMember(ctx, grp->ID, v.ID));
  Invalidate();
  auto after = loader->Load(ctx, &v);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->Why("files.download").GroupID, grp->ID);
  EXPECT_EQ((*after)->Why("share.links").Kind, KindViewerCeiling);
  EXPECT_EQ((*after)->Rules, std::vector<int64_t>{links.ID});
}

TEST_F(LoaderTest, MiddlewareGivesEachRequestItsOwnMemo) {
  auto u = MakeUser("mw@example.com", "user");
  auto loader = MakeLoader();
  std::vector<const Result*> seen;
  http::Handler h = Middleware([&](http::ResponseWriter& w, http::Request& r) {
    auto a = loader->Load(r.Context(), &u);
    auto b = loader->Load(r.Context(), &u);
    if (!a || !b || a->get() != b->get()) {
      w.WriteHeader(500);
      return;
    }
    seen.push_back(a->get());
    w.WriteHeader(204);
  });
  EXPECT_EQ(http::Serve(h, http::NewRequest("GET", "/")).code, 204);
  EXPECT_EQ(http::Serve(h, http::NewRequest("GET", "/")).code, 204);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(counting->overrideReads, 2);  // one per request
}

}  // namespace
}  // namespace tavmo::perm
