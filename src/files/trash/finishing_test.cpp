#include "files/trash/finishing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/rowgate/rowgate.h"

namespace tavmo::trash {
namespace {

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
