#include "sync/foldersize.h"

#include <gtest/gtest.h>

#include "db/drivers/sqlite/store_fixture.h"
#include "db/store_forwarding.h"

namespace tavmo::sync {
namespace {

class FolderSizeTest : public db::sqlite::StoreTest {
 protected:
  model::Node Get(int64_t id) {
    auto n = store->GetNode(ctx, id);
    EXPECT_TRUE(n) << id;
    return n.value_or(model::Node{});
  }
  void SetMtime(int64_t id, int64_t seconds) {
    ASSERT_TRUE(store->SetNodeMtime(ctx, id, base::FromUnixSeconds(seconds)));
  }
  void Recompute(int64_t storage) {
    auto st = RecomputeFolderSizes(ctx, *store, storage);
    ASSERT_TRUE(st) << st.error().message();
  }
};

TEST_F(FolderSizeTest, SumsSizesAndTakesLatestTimes) {
  model::Storage s = MakeStorage("docs");
  auto top = MakeNode(s.ID, "/top", "dir", std::nullopt, 999);
  auto f10 = MakeNode(s.ID, "/top/f10", "file", top.ID, 10);
  auto sub = MakeNode(s.ID, "/top/sub", "dir", top.ID);
  auto f5 = MakeNode(s.ID, "/top/sub/f5", "file", sub.ID, 5);
  MakeNode(s.ID, "/top/sub/f7", "file", sub.ID, 7);
  auto empty = MakeNode(s.ID, "/top/empty", "dir", top.ID, 44);
  auto late = MakeNode(s.ID, "/late", "dir");
  auto early = MakeNode(s.ID, "/late/early", "file", late.ID, 3);
  // Another storage's rows are left alone.
  model::Storage other = MakeStorage("other");
  auto foreign = MakeNode(other.ID, "/x", "dir", std::nullopt, 77);

  SetMtime(f10.ID, 1000);
  SetMtime(f5.ID, 3000);
  SetMtime(top.ID, 2000);
  SetMtime(late.ID, 9000);
  SetMtime(early.ID, 100);
  Recompute(s.ID);

  EXPECT_EQ(Get(top.ID).Size, 22);
  EXPECT_EQ(Get(sub.ID).Size, 12);
  EXPECT_EQ(Get(empty.ID).Size, 0);
  EXPECT_EQ(Get(late.ID).Size, 3);
  EXPECT_EQ(Get(foreign.ID).Size, 77);
  EXPECT_EQ(Get(top.ID).BackendMtime, base::FromUnixSeconds(3000));
  EXPECT_EQ(Get(sub.ID).BackendMtime, base::FromUnixSeconds(3000));
  EXPECT_EQ(Get(late.ID).BackendMtime, base::FromUnixSeconds(9000));
  EXPECT_FALSE(Get(empty.ID).BackendMtime);

  // Nothing changed: nothing is written, so updated_at keeps its old value.
  Exec("UPDATE nodes SET updated_at='2001-01-01 00:00:00'");
  Recompute(s.ID);
  for (const auto& n : {top, sub, empty, late}) EXPECT_EQ(base::UnixSeconds(Get(n.ID).UpdatedAt), 978307200) << n.Path;
}

TEST_F(FolderSizeTest, RowsUnderDeletedParentsAreRoots) {
  model::Storage s = MakeStorage("docs");
  auto keep = MakeNode(s.ID, "/keep", "dir", std::nullopt, 5);
  auto gone = MakeNode(s.ID, "/keep/gone", "dir", keep.ID);
  auto orphan = MakeNode(s.ID, "/keep/gone/big", "file", gone.ID, 1000);
  auto inner = MakeNode(s.ID, "/keep/gone/inner", "dir", gone.ID);
  MakeNode(s.ID, "/keep/gone/inner/f", "file", inner.ID, 4);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, gone.ID));
  Recompute(s.ID);
  EXPECT_EQ(Get(keep.ID).Size, 0);
  EXPECT_EQ(Get(inner.ID).Size, 4);
  EXPECT_EQ(Get(orphan.ID).Size, 1000);
}

// Fails the size write of one folder.
class FolderSizeFailingStore final : public db::ForwardingStore {
 public:
  FolderSizeFailingStore(std::shared_ptr<db::Store> inner, int64_t fail_id)
      : ForwardingStore(std::move(inner)), failID(fail_id) {}
  base::Result<void> SetNodeSize(const base::Context& ctx, int64_t id, int64_t size) override {
    if (id == failID) return base::Fail("size write refused");
    return ForwardingStore::SetNodeSize(ctx, id, size);
  }
  int64_t failID;
};

TEST_F(FolderSizeTest, WritesBeforeAFailureStayWritten) {
  model::Storage s = MakeStorage("docs");
  auto a = MakeNode(s.ID, "/a", "dir");
  MakeNode(s.ID, "/a/f", "file", a.ID, 4);
  auto b = MakeNode(s.ID, "/b", "dir");
  MakeNode(s.ID, "/b/f", "file", b.ID, 6);
  auto c = MakeNode(s.ID, "/c", "dir");
  MakeNode(s.ID, "/c/f", "file", c.ID, 8);

  FolderSizeFailingStore failing(store, b.ID);
  auto st = RecomputeFolderSizes(ctx, failing, s.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "size write refused");
  // The group's transaction was rolled back and written again one by one
  // up to the failure.
  EXPECT_EQ(Get(a.ID).Size, 4);
  EXPECT_EQ(Get(b.ID).Size, 0);
  EXPECT_EQ(Get(c.ID).Size, 0);
}

}  // namespace
}  // namespace tavmo::sync
