#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::db::sqlstore {
namespace {

class SyncRunPeaksTest : public StoreTest {
 protected:
  int64_t peaksTestRun(int64_t storage, std::string_view status, int64_t peak) {
    auto r = store->CreateSyncRun(ctx, storage, "", "");
    EXPECT_TRUE(r);
    EXPECT_TRUE(store->FinishSyncRun(ctx, r->ID, "", 1, 0, 0, 0, status, ""));
    EXPECT_TRUE(store->SetSyncRunPeakMemory(ctx, r->ID, peak));
    return r->ID;
  }
};

TEST_F(SyncRunPeaksTest, PeaksAndLastMeasuredRun) {
  model::Storage s = MakeStorage("peaks");
  EXPECT_TRUE(IsNotFound(store->LastMeasuredSyncRun(ctx, s.ID).error()));
  int64_t negative = peaksTestRun(s.ID, "ok", -5);
  int64_t measured = peaksTestRun(s.ID, "ok", 4096);
  int64_t failed = peaksTestRun(s.ID, "failed", 8192);

  auto peaks = store->SyncRunPeaks(ctx, {negative, measured, failed, 999});
  ASSERT_TRUE(peaks);
  EXPECT_EQ(*peaks, (IDMap<int64_t>{{measured, 4096}, {failed, 8192}}));
  EXPECT_TRUE(store->SyncRunPeaks(ctx, {})->empty());

  // Only the first 500 ids are asked for.
  IDs many(600, 999);
  many.back() = measured;
  EXPECT_TRUE(store->SyncRunPeaks(ctx, many)->empty());

  auto last = store->LastMeasuredSyncRun(ctx, s.ID);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->ID, measured);
  EXPECT_EQ(last->PeakMemBytes, 4096);
  EXPECT_EQ(last->Status, "ok");
  EXPECT_TRUE(last->FinishedAt);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
