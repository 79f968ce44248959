#include "files/ops/guards.h"

#include <gtest/gtest.h>

#include "signin/auth/user.h"
#include "catalogue/db/store_unimplemented.h"
#include "files/ops/failure.h"
#include "files/ops/ops_fixture_test.h"

namespace tavmo::ops {
namespace {

using testing::OpsTest;

// Accounts 7 (tenant 3, which holds storage 2 only) and 8 (no tenant), and
// one live and one expired app lock on storage 1.
class guardsTestStore final : public db::UnimplementedStore {
 public:
  base::Result<model::User> GetUser(const base::Context&, int64_t id) override {
    if (id != 7 && id != 8) return base::Fail(storage::ErrNotFound);
    model::User u;
    u.ID = id;
    if (id == 7) u.ProviderID = 3;
    return u;
  }
  base::Result<model::Provider> GetProvider(const base::Context&, int64_t id) override {
    if (id != 3) return base::Fail(storage::ErrNotFound);
    model::Provider p;
    p.ID = 3;
    return p;
  }
  base::Result<db::IDs> ListProviderStorageIDs(const base::Context&, int64_t id) override {
    if (id != 3) return base::Fail(storage::ErrNotFound);
    return db::IDs{2};
  }
  base::Result<std::vector<model::AppPluginLock>> ListAppPluginLocks(const base::Context&, int64_t storage) override {
    if (storage != 1) return std::vector<model::AppPluginLock>{};
    model::AppPluginLock live;
    live.StorageID = 1;
    live.Rel = "held/doc.txt";
    live.PluginID = 4;
    live.PluginName = "signer";
    model::AppPluginLock expired = live;
    expired.Rel = "old.txt";
    expired.Until = base::Now() - base::Duration(std::chrono::hours(1));
    return std::vector<model::AppPluginLock>{live, expired};
  }
};

TEST_F(OpsTest, GuardsOverTheCatalogue) {
  auto store = std::make_shared<guardsTestStore>();
  svc->SetLocks(StorageLocks(std::make_shared<acl::Resolver>(store, nullptr)));
  svc->SetTenantGuard(AccountReach(store));
  mem(1).AddFile("held/doc.txt", "d");
  mem(1).AddFile("old.txt", "o");
  mem(1).AddFile("a.txt", "a");

  // A live lock refuses the submission, on the item or a folder holding it.
  for (const char* src : {"held/doc.txt", "held"}) {
    auto locked = svc->Submit(ctx, "move", 1, {src}, "elsewhere/");
    ASSERT_FALSE(locked) << src;
    EXPECT_EQ(errCode(&locked.error()).first, "locked") << locked.error().message();
  }
  ASSERT_TRUE(svc->Submit(ctx, "copy", 1, {"old.txt"}, "d/"));

  struct Case {
    int64_t user;
    int64_t dest;
    bool reaches;
  };
  std::vector<std::pair<Case, int64_t>> ids;
  for (const Case& c : {Case{8, 2, true}, Case{7, 2, false}, Case{9, 2, false}}) {
    model::User u;
    u.ID = c.user;
    auto op = svc->SubmitTo(auth::WithUser(ctx, u), "copy", 1, c.dest, {"a.txt"}, "u" + std::to_string(c.user) + "/");
    ASSERT_TRUE(op) << op.error().message();
    ids.emplace_back(c, op->ID);
  }
  startRunner();
  for (const auto& [c, id] : ids) {
    SCOPED_TRACE(c.user);
    Op done = waitFinished(id);
    if (c.reaches) {
      EXPECT_EQ(done.Status, "ok") << done.Error;
    } else {
      EXPECT_EQ(done.Status, "failed");
      EXPECT_EQ(done.Error, "the storage is no longer in the tenant of the account this operation runs for");
    }
  }
}

}  // namespace
}  // namespace tavmo::ops
