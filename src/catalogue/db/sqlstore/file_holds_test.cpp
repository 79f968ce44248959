#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::db::sqlstore {
namespace {

class FileHoldsTest : public StoreTest {};

// One file held by one writer at a time: a live lease refuses the others
// whatever their server, a lease that ran out is taken over, and only the
// holder's token lets it go.
TEST_F(FileHoldsTest, OneHolderAtATimeTakenOverOnlyPastItsLease) {
  constexpr int64_t now = 1'000'000;
  struct step {
    const char* what;
    int64_t storage;
    const char* hash;
    const char* server;
    const char* token;
    int64_t at;
    bool taken;
  };
  const step steps[] = {
      {"a free file is taken", 1, "h1", "server-a", "t1", now, true},
      {"held: another server is refused", 1, "h1", "server-b", "t2", now + 5, false},
      {"held: the same server's other writer is refused", 1, "h1", "server-a", "t3", now + 5, false},
      {"another file of the storage is free", 1, "h2", "server-b", "t4", now, true},
      {"the same path hash on another storage is free", 2, "h1", "server-b", "t5", now, true},
      {"at the lease's last second it still holds", 1, "h1", "server-b", "t6", now + 30, false},
      {"past its lease it is taken over", 1, "h1", "server-b", "t7", now + 31, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto got = store->TakeFileHold(ctx, s.storage, s.hash, s.server, s.token, s.at, s.at == now ? now + 30 : s.at + 30);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, s.taken);
  }
  // The first holder's token no longer lets anything go; the new holder's does.
  EXPECT_FALSE(store->ReleaseFileHold(ctx, 1, "h1", "t1").value());
  EXPECT_FALSE(store->TakeFileHold(ctx, 1, "h1", "server-a", "t8", now + 32, now + 62).value());
  EXPECT_TRUE(store->ReleaseFileHold(ctx, 1, "h1", "t7").value());
  EXPECT_FALSE(store->ReleaseFileHold(ctx, 1, "h1", "t7").value());
  EXPECT_TRUE(store->TakeFileHold(ctx, 1, "h1", "server-a", "t9", now + 33, now + 63).value());
}

// A server renews all its holds at once and drops them all when it starts
// again; the holds of other servers stay as they are.
TEST_F(FileHoldsTest, RenewalAndDroppingTouchOnlyTheServersOwnHolds) {
  constexpr int64_t now = 2'000'000;
  ASSERT_TRUE(store->TakeFileHold(ctx, 1, "a", "server-a", "ta", now, now + 30).value());
  ASSERT_TRUE(store->TakeFileHold(ctx, 1, "b", "server-a", "tb", now, now + 30).value());
  ASSERT_TRUE(store->TakeFileHold(ctx, 1, "c", "server-b", "tc", now, now + 30).value());
  EXPECT_EQ(store->RenewFileHolds(ctx, "server-a", now + 90).value(), 2);
  // Renewed: still held at now + 60; server-b's ran out.
  EXPECT_FALSE(store->TakeFileHold(ctx, 1, "a", "server-c", "x1", now + 60, now + 90).value());
  EXPECT_FALSE(store->TakeFileHold(ctx, 1, "b", "server-c", "x2", now + 60, now + 90).value());
  EXPECT_TRUE(store->TakeFileHold(ctx, 1, "c", "server-c", "x3", now + 60, now + 90).value());

  EXPECT_EQ(store->DropServerFileHolds(ctx, "server-a").value(), 2);
  EXPECT_TRUE(store->TakeFileHold(ctx, 1, "a", "server-c", "x4", now + 61, now + 91).value());
  EXPECT_FALSE(store->TakeFileHold(ctx, 1, "c", "server-a", "x5", now + 61, now + 91).value());
  EXPECT_EQ(store->DropServerFileHolds(ctx, "server-a").value(), 0);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
