// Entry judgement, chunked listing application and row drops, on a real
// catalogue.
#include <gtest/gtest.h>

#include "content/sync/sync_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::sync {
namespace {

using base::FromUnixMillis;

storage::Object judgeTestObj(std::string path, std::string_view kind = "file", int64_t size = 0) {
  storage::Object o;
  o.Path = std::move(path);
  o.Name = o.Path.substr(o.Path.rfind('/') + 1);
  o.Kind = std::string(kind);
  o.Size = size;
  return o;
}

TEST(SyncDrift, Table) {
  struct Case {
    const char* name;
    std::string rowEtag, objEtag;
    std::string type;
    int64_t rowSize, objSize;
    int64_t rowMs, objMs;  // 0: none
    bool drift;
  };
  const Case cases[] = {
      {"quoted etag", "\"abc\"", "abc", "file", 1, 2, 0, 0, false},
      {"empty vs etag", "", "abc", "file", 1, 1, 0, 0, true},
      {"changed etag on folder", "a", "b", "dir", 0, 0, 0, 0, true},
      {"folder size", "", "", "dir", 0, 50, 0, 0, false},
      {"file size", "", "", "file", 1, 2, 0, 0, true},
      {"same second", "", "", "file", 1, 1, 36000900, 36000100, false},
      {"next second", "", "", "file", 1, 1, 36000900, 36001000, true},
      {"row without time", "", "", "file", 1, 1, 0, 36001000, false},
      {"object without time", "", "", "file", 1, 1, 36000900, 0, false},
  };
  for (const Case& c : cases) {
    model::Node row;
    row.Etag = c.rowEtag;
    row.Type = c.type;
    row.Size = c.rowSize;
    if (c.rowMs) row.BackendMtime = FromUnixMillis(c.rowMs);
    storage::Object o;
    o.Etag = c.objEtag;
    o.Size = c.objSize;
    if (c.objMs) o.Mtime = FromUnixMillis(c.objMs);
    EXPECT_EQ(objectDrift(&row, o), c.drift) << c.name;
  }
  EXPECT_FALSE(objectDrift(nullptr, storage::Object{}));
  EXPECT_FALSE(etagDrift("", ""));
}

TEST(SyncPaths, BelowAnyAndDepth) {
  EXPECT_TRUE(belowAny("/a/b", {"/a"}));
  EXPECT_FALSE(belowAny("/a/b", {"/a/b"}));
  EXPECT_TRUE(belowAny("/a/b", {"/"}));
  EXPECT_FALSE(belowAny("/ab/c", {"/a"}));
  EXPECT_FALSE(belowAny("/a", {}));
  EXPECT_EQ(pathDepth("/a/b/c"), 2);
  EXPECT_EQ(pathDepth("/a/"), 0);
}

class JudgeTest : public SyncTest {};

TEST_F(JudgeTest, LargeFolderInChunksWithOneHookCall) {
  auto s = Syncer(st);
  std::vector<storage::Object> objs;
  for (int i = 0; i < 1201; i++) objs.push_back(judgeTestObj("/f" + std::to_string(i)));
  int calls = 0;
  size_t seenInHook = 0;
  AfterListing hook = [&](const base::Context&, const std::vector<listedEntry>& all, entryBatch& batch) {
    calls++;
    seenInHook = all.size();
    EXPECT_TRUE(batch.inTx);
    return base::Ok();
  };
  walkCounts counts;
  listing l = s->applyListing(ctx, "/", std::nullopt, objs, counts, hook);
  ASSERT_TRUE(l.err);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenInHook, 1201u);
  EXPECT_EQ(l.entries.size(), 1201u);
  EXPECT_EQ(counts.added, 1201);
  EXPECT_EQ(LiveRows(st.ID), 1201);

  // An empty listing still runs the hook.
  calls = 0;
  l = s->applyListing(ctx, "/", std::nullopt, {}, counts, hook);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenInHook, 0u);
}

TEST_F(JudgeTest, FailedChunkIsAppliedOneByOne) {
  auto s = Syncer(st);
  // A row of another path holds the name: the insert fails inside the
  // chunk's transaction and, one by one, the stale row is moved instead.
  auto p = MakeNode(st.ID, "/p", "dir");
  auto stale = MakeNode(st.ID, "/q/place", "file", p.ID);
  walkCounts counts;
  listing l = s->applyListing(ctx, "/p", p.ID, {judgeTestObj("/p/place"), judgeTestObj("/p/other")}, counts,
                              nullptr);
  ASSERT_TRUE(l.err) << l.err.error().message();
  EXPECT_EQ(counts.updated, 1);
  EXPECT_EQ(counts.added, 1);
  auto moved = Row(st.ID, "/p/place");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ID, stale.ID);
  EXPECT_TRUE(Logged("sync: repaired a row left behind by a folder move"));
  EXPECT_FALSE(Logged("applying its entries one by one")) << "a failed write in the transaction is not logged";
}

TEST_F(JudgeTest, SettlesLandedTransfersOnly) {
  auto s = Syncer(st);
  struct Case {
    const char* name;
    int64_t objOffsetMs;
    bool settles;
  };
  for (Case c : {Case{"a second early", -1000, true}, Case{"three seconds early", -3000, false}}) {
    std::string path = std::string("/up-") + (c.settles ? "a" : "b");
    auto n = MakeNode(st.ID, path, "file", std::nullopt, 10);
    base::Time t = FromUnixMillis(1'700'000'000'000);
    ASSERT_TRUE(store->SetNodeMtime(ctx, n.ID, t));
    ASSERT_TRUE(store->SetNodeTransferState(ctx, n.ID, "staged"));
    storage::Object o = judgeTestObj(path, "file", 10);
    o.Mtime = t + base::milliseconds(c.objOffsetMs);
    walkCounts counts;
    entryBatch batch;
    auto j = s->catalogueEntry(ctx, "/", std::nullopt, counts, batch, o);
    ASSERT_TRUE(j);
    EXPECT_EQ(Row(st.ID, path)->TransferState, c.settles ? "stored" : "staged") << c.name;
    EXPECT_EQ(counts.updated, c.settles ? 1 : 0) << c.name;
    EXPECT_EQ(counts.reconciled, c.settles ? 1 : 0) << c.name;
  }
}

TEST_F(JudgeTest, TrashedRowAndLinkState) {
  auto s = Syncer(st);
  auto trashed = MakeNode(st.ID, "/t.txt", "file");
  Exec("UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP WHERE id=?", trashed.ID);
  walkCounts counts;
  entryBatch batch;
  auto j = s->catalogueEntry(ctx, "/", std::nullopt, counts, batch, judgeTestObj("/t.txt"));
  ASSERT_TRUE(j && j->node);
  EXPECT_NE(j->node->ID, trashed.ID);
  EXPECT_EQ(counts.added, 1);
  EXPECT_TRUE(Logged("sync: an object reappeared where a trashed row still sits"));

  storage::Object link = judgeTestObj("/l", "symlink");
  link.Metadata["link_state"] = "broken";
  j = s->catalogueEntry(ctx, "/", std::nullopt, counts, batch, link);
  ASSERT_TRUE(j && j->node);
  auto linkState = [&] {
    auto m = store->NodeLinkStates(ctx, {j->node->ID});
    EXPECT_TRUE(m);
    return m && m->contains(j->node->ID) ? m->at(j->node->ID) : std::string();
  };
  EXPECT_EQ(linkState(), "broken");
  // The object is no link any more: the state is cleared.
  (void)s->catalogueEntry(ctx, "/", std::nullopt, counts, batch, judgeTestObj("/l"));
  EXPECT_EQ(linkState(), "");
}

// The folder's rows are read once before its listing is applied; objects
// without a row there are still matched to live rows filed under another
// parent, and to trashed rows for the log line.
TEST_F(JudgeTest, ListingMatchesRowsOutsideTheFolderRead) {
  auto s = Syncer(st);
  auto dir = MakeNode(st.ID, "/d", "dir");
  auto kept = MakeNode(st.ID, "/d/kept.txt", "file", dir.ID, 1);
  auto elsewhere = MakeNode(st.ID, "/d/elsewhere.txt", "file", std::nullopt, 1);  // parent left unset
  auto trashed = MakeNode(st.ID, "/d/trashed.txt", "file", dir.ID, 1);
  Exec("UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP WHERE id=?", trashed.ID);
  std::vector<storage::Object> objs = {judgeTestObj("/d/kept.txt", "file", 1), judgeTestObj("/d/elsewhere.txt", "file", 1),
                                       judgeTestObj("/d/trashed.txt", "file", 1), judgeTestObj("/d/new.txt", "file", 1)};
  walkCounts counts;
  listing l = s->applyListing(ctx, "/d", dir.ID, objs, counts, nullptr);
  ASSERT_TRUE(l.err) << l.err.error().message();
  ASSERT_EQ(l.entries.size(), 4u);
  for (const auto& e : l.entries) ASSERT_TRUE(e.node) << e.obj.Path;
  EXPECT_EQ(l.entries[0].node->ID, kept.ID);
  EXPECT_EQ(l.entries[1].node->ID, elsewhere.ID);
  EXPECT_NE(l.entries[2].node->ID, trashed.ID);
  EXPECT_EQ(counts.added, 2);
  EXPECT_EQ(counts.updated, 0);
  EXPECT_TRUE(Logged("sync: an object reappeared where a trashed row still sits"));
  EXPECT_FALSE(Logged("applying its entries one by one"));
  EXPECT_EQ(LiveRows(st.ID), 5);
}

TEST_F(JudgeTest, DropRowsDeepestFirstKeepingFoldersWithRows) {
  auto s = Syncer(st);
  auto dir = MakeNode(st.ID, "/d", "dir");
  auto f = MakeNode(st.ID, "/d/f", "file", dir.ID);
  // A kept version of the file, on the storage and in the catalogue.
  const std::string key = ".versions/" + std::to_string(f.ID) + "/1";
  Write(key, "old bytes");
  model::NodeVersion v;
  v.NodeID = f.ID;
  v.VersionN = 1;
  v.StorageKey = key;
  v.Size = 9;
  ASSERT_TRUE(store->CreateNodeVersion(ctx, v));
  auto busy = MakeNode(st.ID, "/busy", "dir");
  MakeNode(st.ID, "/busy/kept", "file", busy.ID);
  entryBatch batch;
  int64_t dropped = s->dropRows(ctx, {dir, f, busy, f}, batch);
  EXPECT_EQ(dropped, 2);
  EXPECT_FALSE(Row(st.ID, "/d"));
  EXPECT_TRUE(Row(st.ID, "/busy"));
  EXPECT_TRUE(Logged("sync: keeping a folder row that still has rows under it"));
  ASSERT_EQ(batch.history.size(), 1u);
  EXPECT_EQ(batch.history[0].node, f.ID);
  EXPECT_TRUE(fs::exists(root / key)) << "versions go only once the drops are handed off";
  s->handOff(ctx, batch);
  EXPECT_FALSE(fs::exists(root / key));

  // A row moved since it was listed stays.
  auto m = MakeNode(st.ID, "/m", "file");
  ASSERT_TRUE(store->MoveNode(ctx, m.ID, std::nullopt, "m2", "/m2", pathkey::Hash(st.ID, "/m2")));
  EXPECT_EQ(s->dropRows(ctx, {m}, batch), 0);
  EXPECT_TRUE(Row(st.ID, "/m2"));
  EXPECT_TRUE(Logged("sync: keeping a row that moved while the pass was judging it"));
}

TEST_F(JudgeTest, ManyDropsAreSummed) {
  auto s = Syncer(st);
  std::vector<model::Node> rows;
  for (int i = 0; i < 120; i++) rows.push_back(MakeNode(st.ID, "/n" + std::to_string(i), "file"));
  entryBatch batch;
  EXPECT_EQ(s->dropRows(ctx, rows, batch), 120);
  size_t single = 0;
  for (const auto& line : log.Lines())
    if (line.find("msg=\"sync: dropped the row of an object gone from the storage\"") != std::string::npos) single++;
  EXPECT_EQ(single, 50u);
  EXPECT_TRUE(Logged("more=70"));
}

TEST_F(JudgeTest, CleanUpsOfEarlierVersions) {
  auto s = Syncer(st);
  auto revived = MakeNode(st.ID, "/.tavmo-trash/1-abcdef__a.txt", "file");
  Exec("UPDATE nodes SET storage_key='/a.txt' WHERE id=?", revived.ID);
  auto bytes = MakeNode(st.ID, "/.tavmo-trash/2-abcdef__b.txt", "file");
  auto ver = MakeNode(st.ID, "/.versions/5", "dir");
  MakeNode(st.ID, "/.versions/5/1", "file", ver.ID);
  auto vanished = MakeNode(st.ID, "/gone.txt", "file");
  Exec("UPDATE nodes SET deleted_at=CURRENT_TIMESTAMP WHERE id=?", vanished.ID);

  s->reconcileTrash(ctx);
  s->reconcileInternalTrees(ctx);
  s->dropVanished(ctx);
  auto r = store->GetNode(ctx, revived.ID);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->DeletedAt) << "returned to the trash";
  EXPECT_FALSE(store->GetNode(ctx, bytes.ID) && store->GetNode(ctx, bytes.ID)->ID != 0);
  EXPECT_FALSE(Row(st.ID, "/.versions/5"));
  EXPECT_FALSE(store->GetNode(ctx, vanished.ID) && store->GetNode(ctx, vanished.ID)->ID != 0);
  EXPECT_TRUE(Logged("rows=2"));
  EXPECT_TRUE(Logged("dropped=1 found=1"));
}

}  // namespace
}  // namespace tavmo::sync
