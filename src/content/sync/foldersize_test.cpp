#include "content/sync/foldersize.h"

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_forwarding.h"

namespace tavmo::sync {
namespace {

class FolderSizeTest : public db::sqlstore::StoreTest {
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

// Fails the time write of one folder.
class FolderSizeFailingStore final : public db::ForwardingStore {
 public:
  FolderSizeFailingStore(std::shared_ptr<db::Store> inner, int64_t fail_id)
      : ForwardingStore(std::move(inner)), failID(fail_id) {}
  base::Result<void> SetNodeMtime(const base::Context& ctx, int64_t id, db::OptTime mtime) override {
    if (id == failID) return base::Fail("time write refused");
    return ForwardingStore::SetNodeMtime(ctx, id, mtime);
  }
  int64_t failID;
};

TEST_F(FolderSizeTest, WritesBeforeAFailureStayWritten) {
  model::Storage s = MakeStorage("docs");
  std::vector<model::Node> dirs;
  int64_t size = 4;
  for (const char* name : {"/a", "/b", "/c"}) {
    auto d = MakeNode(s.ID, name, "dir");
    auto f = MakeNode(s.ID, std::string(name) + "/f", "file", d.ID, size);
    SetMtime(f.ID, 1000 * size);
    dirs.push_back(d);
    size += 2;
  }
  // Sizes are written before times, in the same transaction; the failed
  // time write rolls it back and the writes are made again one by one.
  FolderSizeFailingStore failing(store, dirs[1].ID);
  auto st = RecomputeFolderSizes(ctx, failing, s.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "time write refused");
  EXPECT_EQ(Get(dirs[0].ID).Size, 4);
  EXPECT_EQ(Get(dirs[1].ID).Size, 6);
  EXPECT_EQ(Get(dirs[2].ID).Size, 8);
  EXPECT_FALSE(Get(dirs[1].ID).BackendMtime);
}

}  // namespace
}  // namespace tavmo::sync
