#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::db::sqlstore {
namespace {

class PendingMovesTest : public StoreTest {};

TEST_F(PendingMovesTest, NotesAreListedInOrderAndClearedByTheirPathsInAnyForm) {
  auto a = store->NotePendingMove(ctx, 7, "big/", "/moved", "server-a");
  ASSERT_TRUE(a) << a.error().message();
  auto b = store->NotePendingMove(ctx, 8, "/x/y", "x/z", "");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_GT(*b, *a);

  auto listed = store->ListPendingMoves(ctx);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  const PendingMove& first = (*listed)[0];
  EXPECT_EQ(first.ID, *a);
  EXPECT_EQ(first.StorageID, 7);
  EXPECT_EQ(first.From, "/big");
  EXPECT_EQ(first.To, "/moved");
  EXPECT_EQ(first.ServerID, "server-a");
  EXPECT_NEAR(first.NotedAt, base::UnixSeconds(base::Now()), 60);
  EXPECT_EQ((*listed)[1].From, "/x/y");
  EXPECT_EQ((*listed)[1].To, "/x/z");

  // Another storage, or the paths swapped, clears nothing.
  EXPECT_EQ(store->ClearPendingMove(ctx, 8, "/big", "/moved").value(), 0);
  EXPECT_EQ(store->ClearPendingMove(ctx, 7, "/moved", "/big").value(), 0);
  EXPECT_EQ(store->ClearPendingMove(ctx, 7, "big", "moved/").value(), 1);
  listed = store->ListPendingMoves(ctx);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, *b);
}

TEST_F(PendingMovesTest, AClearingRolledBackWithItsTransactionLeavesTheNote) {
  ASSERT_TRUE(store->NotePendingMove(ctx, 3, "/a", "/b", "s"));
  auto rolled = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    EXPECT_EQ(store->ClearPendingMove(tx, 3, "/a", "/b").value(), 1);
    return base::Fail(std::string("the rows did not move"));
  });
  EXPECT_FALSE(rolled);
  EXPECT_EQ(store->ListPendingMoves(ctx).value().size(), 1u);
  ASSERT_TRUE(store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    return store->ClearPendingMove(tx, 3, "/a", "/b").value() == 1 ? base::Ok() : base::Fail(std::string("kept"));
  }));
  EXPECT_TRUE(store->ListPendingMoves(ctx).value().empty());
}

TEST_F(PendingMovesTest, TheStorageRootIsNeverNoted) {
  EXPECT_FALSE(store->NotePendingMove(ctx, 1, "/", "/b", ""));
  EXPECT_FALSE(store->NotePendingMove(ctx, 1, "/a", "", ""));
  EXPECT_TRUE(store->ListPendingMoves(ctx).value().empty());
}

}  // namespace
}  // namespace tavmo::db::sqlstore
