#include <gtest/gtest.h>

#include <set>

#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::db::sqlstore {
namespace {

class ScanBatchesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    docs = MakeStorage("docs");
  }

  model::Node scanBatchNode(std::string path, std::string_view type = "file", std::optional<int64_t> parent = {}) {
    model::Node n;
    n.StorageID = docs.ID;
    n.ParentID = parent;
    n.Path = path;
    n.PathHash = pathkey::Hash(docs.ID, path);
    n.StorageKey = path;
    n.Name = path.substr(path.rfind('/') + 1);
    n.Type = std::string(type);
    return n;
  }

  model::Storage docs;
};

TEST_F(ScanBatchesTest, CreateNodesReturnsEachRowInOrder) {
  model::Node dir = MakeNode(docs.ID, "/d", "dir");
  std::vector<model::Node> want;
  for (int i = 0; i < 1201; ++i) {
    model::Node n = scanBatchNode("/d/f" + std::to_string(i), "file", dir.ID);
    n.Size = i;
    n.Mime = "text/plain";
    if (i == 7) n.BackendMtime = base::FromUnixSeconds(1'700'000'000);
    want.push_back(std::move(n));
  }
  auto got = store->CreateNodes(ctx, want);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), want.size());
  std::set<int64_t> ids;
  for (size_t i = 0; i < want.size(); ++i) {
    const model::Node& g = (*got)[i];
    EXPECT_EQ(g.Path, want[i].Path);
    EXPECT_EQ(g.Size, want[i].Size);
    EXPECT_EQ(g.ParentID, dir.ID);
    EXPECT_EQ(g.TransferState, "stored");
    EXPECT_EQ(g.SyncState, model::SyncStateSynced);
    EXPECT_FALSE(g.DeletedAt);
    ids.insert(g.ID);
  }
  EXPECT_EQ(ids.size(), want.size());
  ASSERT_TRUE((*got)[7].BackendMtime);
  EXPECT_EQ(base::UnixSeconds(*(*got)[7].BackendMtime), 1'700'000'000);
  auto again = store->GetNode(ctx, (*got)[1200].ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Path, "/d/f1200");
  EXPECT_TRUE(store->CreateNodes(ctx, {})->empty());
}

TEST_F(ScanBatchesTest, CreateNodesWritesNothingWhenOneRowIsRefused) {
  MakeNode(docs.ID, "/taken");
  // The conflict sits in the second statement's rows.
  std::vector<model::Node> batch;
  for (int i = 0; i < 600; ++i) batch.push_back(scanBatchNode("/n" + std::to_string(i)));
  batch.push_back(scanBatchNode("/taken"));
  EXPECT_FALSE(store->CreateNodes(ctx, batch));
  EXPECT_EQ(store->CountNodesByStorage(ctx, docs.ID).value(), 1);

  // Inside a transaction the failure leaves the transaction's own writes.
  auto st = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    TRY(store->CreateNode(tx, scanBatchNode("/kept")));
    EXPECT_FALSE(store->CreateNodes(tx, {scanBatchNode("/gone"), scanBatchNode("/taken")}));
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(store->GetNodeByPath(ctx, docs.ID, pathkey::Hash(docs.ID, "/kept")));
  EXPECT_FALSE(store->GetNodeByPath(ctx, docs.ID, pathkey::Hash(docs.ID, "/gone")));
}

TEST_F(ScanBatchesTest, ListNodesByPathHashesLiveFirstThenNewestTrashed) {
  model::Storage other = MakeStorage("other");
  model::Node old1 = MakeNode(docs.ID, "/a.txt");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, old1.ID));
  model::Node old2 = MakeNode(docs.ID, "/a.txt");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, old2.ID));
  model::Node live = MakeNode(docs.ID, "/a.txt");
  model::Node b = MakeNode(docs.ID, "/b.txt");
  MakeNode(other.ID, "/c.txt", "file", std::nullopt, 0, pathkey::Hash(docs.ID, "/c.txt"));

  Strings asked = {pathkey::Hash(docs.ID, "/b.txt"), pathkey::Hash(docs.ID, "/a.txt"),
                   pathkey::Hash(docs.ID, "/c.txt"), pathkey::Hash(docs.ID, "/none"),
                   pathkey::Hash(docs.ID, "/b.txt")};
  // Past one statement's worth of hashes.
  for (int i = 0; i < 700; ++i) asked.push_back(pathkey::Hash(docs.ID, "/missing" + std::to_string(i)));
  auto got = store->ListNodesByPathHashes(ctx, docs.ID, asked);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<int64_t> ids;
  for (const auto& n : *got) ids.push_back(n.ID);
  std::vector<int64_t> aRows(ids.begin(), ids.end());
  std::erase(aRows, b.ID);
  EXPECT_EQ(aRows, (std::vector<int64_t>{live.ID, old2.ID, old1.ID}));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), b.ID), 1);
  EXPECT_TRUE(store->ListNodesByPathHashes(ctx, docs.ID, {})->empty());
}

TEST_F(ScanBatchesTest, TouchNodesSeenMarksOnlyTheGivenRows) {
  std::vector<model::Node> batch;
  for (int i = 0; i < 1100; ++i) batch.push_back(scanBatchNode("/s" + std::to_string(i)));
  auto rows = store->CreateNodes(ctx, batch);
  ASSERT_TRUE(rows) << rows.error().message();
  Exec("UPDATE nodes SET seen_at='2001-01-01 00:00:00'");
  IDs touch;
  for (size_t i = 0; i < rows->size(); ++i)
    if (i != 3 && i != 1099) touch.push_back((*rows)[i].ID);
  touch.push_back(999'999'999);
  // In any order, a row given twice.
  std::reverse(touch.begin(), touch.end());
  touch.push_back(touch.back());
  ASSERT_TRUE(store->TouchNodesSeen(ctx, touch));
  auto stale = store->ListStaleNodes(ctx, docs.ID, base::FromUnixSeconds(1'000'000'000));  // 2001-09-09
  ASSERT_TRUE(stale);
  std::vector<std::string> paths;
  for (const auto& n : *stale) paths.push_back(n.Path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/s1099", "/s3"}));
  EXPECT_TRUE(store->TouchNodesSeen(ctx, {}));
}

}  // namespace
}  // namespace tavmo::db::sqlstore
