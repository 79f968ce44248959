#include "files/trash/finishing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/testdir.h"
#include "backends/rowgate/rowgate.h"
#include "backends/storage/drivers/local/local.h"

namespace tavmo::trash {
namespace {

namespace fs = std::filesystem;

TEST(FinishingLaneChecks, RenameAndTrashIDSubmissions) {
  EXPECT_TRUE(checkRename({"a.txt"}, "b.txt"));
  struct Case {
    std::vector<std::string> sources;
    const char* target;
    const base::Sentinel* want;
  };
  for (const auto& c : std::vector<Case>{{{"a", "b"}, "c", &ErrRenameOneItem},
                                         {{}, "c", &ErrRenameOneItem},
                                         {{"a"}, "dir/", &ErrRenameNoTarget},
                                         {{"a"}, "/./", &ErrRenameNoTarget},
                                         {{"a"}, "", &ErrRenameNoTarget}}) {
    auto st = checkRename(c.sources, c.target);
    ASSERT_FALSE(st) << c.target;
    EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.target;
  }
  EXPECT_EQ(*trashIDs({"12", "7"}), (std::vector<int64_t>{12, 7}));
  for (const char* bad : {"0", "-4", "abc", "12x", "", "+3"}) {
    auto r = trashIDs({"5", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              std::string("ops: a restore or a purge names trash entries by id, not \"") + bad + "\"");
  }
}

struct FinishingSync : RenameSync {
  base::Result<bool> NameTaken(const base::Context&, int64_t, std::string_view, std::string_view) override {
    return taken;
  }
  void SyncRename(const base::Context&, int64_t, std::string_view s, std::string_view t) override {
    synced.push_back(std::string(s) + ">" + std::string(t));
  }
  bool taken = false;
  std::vector<std::string> synced;
};

TEST(FinishingLaneSteps, RenameOntoTakenNamesAndResumedRenames) {
  fs::path root = base::MakeTestDir("trash-finishing");
  storage::local::Driver drv;
  base::Context ctx;
  ASSERT_TRUE(drv.Init(ctx, storage::Config{{"path", root.string()}}));
  std::ofstream(root / "a.txt") << "a";
  std::ofstream(root / "b.txt") << "b";
  FinishingSync sync;

  sync.taken = true;
  auto refused = runRename(ctx, drv, &sync, {1, "a.txt", "b.txt", false}, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNameExists));
  EXPECT_TRUE(fs::exists(root / "a.txt"));
  EXPECT_TRUE(sync.synced.empty());

  // Crash after the storage move: only the catalogue is brought in step.
  fs::rename(root / "a.txt", root / "c.txt");
  ASSERT_TRUE(runRename(ctx, drv, &sync, {1, "a.txt", "/c.txt/", true}, nullptr, nullptr));
  EXPECT_EQ(sync.synced, (std::vector<std::string>{"a.txt>c.txt"}));

  sync.taken = false;
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  ASSERT_TRUE(runRename(cancelled, drv, &sync, {1, "c.txt", "d.txt", false}, nullptr, nullptr));
  EXPECT_TRUE(fs::exists(root / "d.txt"));
  EXPECT_EQ(sync.synced.back(), "c.txt>d.txt");

  EXPECT_TRUE(base::Is(runRename(ctx, drv, nullptr, {1, "d.txt", "e.txt", false}, nullptr, nullptr).error(),
                       ErrNoRenameSync));
  fs::remove_all(root);
}

struct FinishingRestorer : Restorer, RestoreFencer, Purger {
  base::Status RestoreNode(const base::Context& ctx, int64_t sid, int64_t id) override {
    // The hold stands while the restore runs, and cancellation never reaches it.
    fenced = rowgate::Fences(sid).Covers("/tree/x");
    wasCancelled = ctx.Done();
    restored = id;
    return base::Ok();
  }
  std::vector<std::string> RestoreFence(const base::Context&, int64_t, int64_t) override { return {"tree"}; }
  base::Status PurgeNode(const base::Context&, int64_t, int64_t id) override {
    purged = id;
    return base::Ok();
  }
  bool fenced = false, wasCancelled = true;
  int64_t restored = 0, purged = 0;
};

TEST(FinishingLaneSteps, RestoreAndPurgeRunToTheirEnd) {
  FinishingRestorer r;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  bool turnEnded = false;
  ASSERT_TRUE(runRestore(ctx, &r, 91, "42", [&] { turnEnded = true; }));
  EXPECT_EQ(r.restored, 42);
  EXPECT_TRUE(r.fenced);
  EXPECT_FALSE(r.wasCancelled);
  EXPECT_TRUE(turnEnded);
  EXPECT_TRUE(rowgate::Fences(91).Empty());
  ASSERT_TRUE(runPurge(ctx, &r, 91, "43"));
  EXPECT_EQ(r.purged, 43);
  EXPECT_TRUE(base::Is(runRestore(ctx, nullptr, 91, "1", nullptr).error(), ErrNoRestorer));
  EXPECT_TRUE(base::Is(runPurge(ctx, nullptr, 91, "1").error(), ErrNoPurger));
  EXPECT_FALSE(runPurge(ctx, &r, 91, "0"));
}

}  // namespace
}  // namespace tavmo::trash
