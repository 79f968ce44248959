// Trash listing, expiry, tallies, restore and the parent lookup.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlstore {
namespace {

class TrashTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s = MakeStorage("docs").ID;
  }
  int64_t s = 0;
};

TEST_F(TrashTest, ListingPagesAndTotals) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 60; ++i) {
    int64_t id = MakeNode(s, "/f" + std::to_string(i)).ID;
    ASSERT_TRUE(store->SoftDeleteNode(ctx, id));
    ids.push_back(id);
  }
  MakeNode(s, "/live");
  for (int64_t limit : {0, 1000}) {
    auto page = store->ListTrashed(ctx, s, limit, -3).value();
    EXPECT_EQ(page.Items.size(), 50u);
    EXPECT_EQ(page.Total, 60);
    EXPECT_EQ(page.Items[0].ID, ids.back());  // same deletion second: higher id first
  }
  auto last = store->ListTrashed(ctx, std::nullopt, 20, 50).value();
  EXPECT_EQ(last.Items.size(), 10u);
  EXPECT_EQ(last.Total, 60);
  EXPECT_EQ(store->ListTrashed(ctx, 999, 10, 0).value().Total, 0);
}

TEST_F(TrashTest, ExpiredPagesAndTallies) {
  int64_t dir = MakeNode(s, "/d", "dir").ID;
  int64_t f1 = MakeNode(s, "/d/f1", "file", dir, 100).ID;
  int64_t f2 = MakeNode(s, "/f2", "file", std::nullopt, 5).ID;
  for (int64_t id : {dir, f1, f2}) ASSERT_TRUE(store->SoftDeleteNode(ctx, id));
  Exec("UPDATE nodes SET deleted_at='2020-01-01 00:00:00' WHERE id IN (?, ?)", dir, f1);
  base::Time cutoff = base::Now() - std::chrono::hours(24);
  auto expired = store->ListTrashedExpired(ctx, cutoff, std::nullopt, 0, 6000).value();
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].ID, dir);
  EXPECT_EQ(store->ListTrashedExpired(ctx, cutoff, IDs{s}, dir, 0).value().size(), 1u);
  EXPECT_TRUE(store->ListTrashedExpired(ctx, cutoff, IDs{}, 0, 0).value().empty());
  EXPECT_TRUE(store->ListTrashedExpired(ctx, cutoff, IDs{s + 1}, 0, 0).value().empty());
  auto tally = store->CountTrashedExpired(ctx, cutoff).value();
  ASSERT_EQ(tally.size(), 1u);
  EXPECT_EQ(tally[s].Count, 2);
  EXPECT_EQ(tally[s].Bytes, 100);  // the folder counts, its size does not
}

TEST_F(TrashTest, RestoreInPlaceAndAtACleanedPath) {
  int64_t f = MakeNode(s, "/.tavmo-trash/1/b", "file").ID;
  ASSERT_TRUE(store->SoftDeleteNode(ctx, f));
  ASSERT_TRUE(store->RestoreNode(ctx, f));
  auto n = store->GetNode(ctx, f).value();
  EXPECT_FALSE(n.DeletedAt);
  EXPECT_EQ(n.Path, "/.tavmo-trash/1/b");
  EXPECT_TRUE(store->RestoreNode(ctx, 12345));  // missing: no effect, no error

  ASSERT_TRUE(store->SoftDeleteNode(ctx, f));
  ASSERT_TRUE(store->RestoreNodeAt(ctx, f, std::nullopt, "docs//a/./b/"));
  n = store->GetNode(ctx, f).value();
  EXPECT_EQ(n.Path, "/docs/a/b");
  EXPECT_EQ(n.Name, "b");
  EXPECT_EQ(n.StorageKey, "/docs/a/b");
  EXPECT_EQ(n.PathHash, pathkey::Hash(s, "/docs/a/b"));
  EXPECT_FALSE(n.DeletedAt);

  for (std::string_view root : {"", "/", "/./"}) EXPECT_FALSE(store->RestoreNodeAt(ctx, f, std::nullopt, root)) << root;
  auto missing = store->RestoreNodeAt(ctx, 999, std::nullopt, "/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(TrashTest, RestoreOntoAnOccupiedPathFailsAndChangesNothing) {
  int64_t t = MakeNode(s, "/.tavmo-trash/1/x", "file").ID;
  ASSERT_TRUE(store->SoftDeleteNode(ctx, t));
  MakeNode(s, "/x", "file");
  EXPECT_FALSE(store->RestoreNodeAt(ctx, t, std::nullopt, "/x"));
  auto n = store->GetNode(ctx, t).value();
  EXPECT_TRUE(n.DeletedAt);
  EXPECT_EQ(n.Path, "/.tavmo-trash/1/x");
}

TEST_F(TrashTest, RestoringAFolderBringsItsTrashedSubtreeToTheNewPath) {
  const std::string T = "/.tavmo-trash/7/old";
  int64_t dir = MakeNode(s, T, "dir").ID;
  int64_t year = MakeNode(s, T + "/2024", "dir", dir).ID;
  int64_t pic = MakeNode(s, T + "/2024/x.jpg", "file", year).ID;
  for (int64_t id : {dir, year, pic}) ASSERT_TRUE(store->SoftDeleteNode(ctx, id));
  ASSERT_TRUE(store->RestoreNodeAt(ctx, dir, std::nullopt, "/photos"));
  auto p = store->GetNodeByPath(ctx, s, pathkey::Hash(s, "/photos/2024/x.jpg"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ID, pic);
  EXPECT_EQ(p->StorageKey, "/photos/2024/x.jpg");
  EXPECT_EQ(p->ParentID, year);
}

TEST_F(TrashTest, LookupParentByPath) {
  int64_t a = MakeNode(s, "/a", "dir").ID;
  int64_t b = MakeNode(s, "/a/b", "dir", a).ID;
  for (std::string_view top : {"report.pdf", "/report.pdf", "./report.pdf"})
    EXPECT_FALSE(store->LookupParentByPath(ctx, s, top).value()) << top;
  EXPECT_EQ(store->LookupParentByPath(ctx, s, "a/b/c.txt").value(), b);
  EXPECT_EQ(store->LookupParentByPath(ctx, s, "/a//b/./c.txt").value(), b);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, b));
  auto gone = store->LookupParentByPath(ctx, s, "a/b/c.txt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
}

}  // namespace
}  // namespace tavmo::db::sqlstore
