// Questions below a folder (both stored path forms, byte ranges that no
// sibling falls into, the index that answers them) and the node marks.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalogue/db/catalogue_folders.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/components.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/nodes_under.h"
#include "kit/pathkey/pathkey.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlstore {
namespace {

std::vector<std::string> Paths(const std::vector<model::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Path);
  return out;
}

class NodesUnderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s = MakeStorage("s").ID;
    int i = 0;
    for (std::string p : {"/a/b", "a/b", "/a/b/c", "a/b/c", "/a/bc", "/a/b-c", "/a/b0", "a/bc", "/a/b.", "/a"})
      // Forms without the leading slash share the hash of the other form.
      ids[p] = MakeNode(s, p, "dir", std::nullopt, 0, p[0] == '/' ? "" : std::string(31, 'h') + char('a' + i++)).ID;
  }
  int64_t s = 0;
  std::map<std::string, int64_t> ids;
};

TEST_F(NodesUnderTest, SubtreeOfABFormsAndNoSiblings) {
  auto got = store->ListNodesUnder(ctx, s, "a/b", false).value();
  EXPECT_EQ(Paths(got), (std::vector<std::string>{"/a/b", "a/b", "/a/b/c", "a/b/c"}));  // by id
  EXPECT_EQ(store->CountLiveNodesUnder(ctx, s, "/a/b/").value(), 2);
  EXPECT_TRUE(store->HasLiveNodesUnder(ctx, s, "a/b").value());
  // Deleted rows only with include-deleted; stale rows never the folder itself.
  ASSERT_TRUE(store->SoftDeleteNode(ctx, ids["a/b/c"]));
  EXPECT_EQ(store->ListNodesUnder(ctx, s, "a/b", false).value().size(), 3u);
  EXPECT_EQ(store->ListNodesUnder(ctx, s, "a/b", true).value().size(), 4u);
  EXPECT_EQ(store->CountLiveNodesUnder(ctx, s, "a/b").value(), 1);
  auto stale = store->ListStaleNodesUnder(ctx, s, "a/b", base::Now() + std::chrono::hours(1)).value();
  EXPECT_EQ(Paths(stale), (std::vector<std::string>{"/a/b/c"}));
  // A folder with only its own row.
  EXPECT_EQ(store->CountLiveNodesUnder(ctx, s, "/a/bc").value(), 0);
  EXPECT_FALSE(store->HasLiveNodesUnder(ctx, s, "/a/bc").value());
}

// Pages of the live rows of a folder and below it, by id: both stored
// forms, never a look-alike sibling, a deleted row or another storage's
// row; each row on exactly one page whatever the page size; the root
// pages through the whole storage.
TEST_F(NodesUnderTest, LivePagesVisitEachRowOnce) {
  int64_t other = MakeStorage("other").ID;
  MakeNode(other, "/a/b/x", "file");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, ids["/a/b/c"]));
  const std::vector<std::string> want = {"/a/b", "a/b", "a/b/c"};
  auto walk = [&](std::string_view path, int64_t limit) {
    std::vector<model::Node> all;
    int64_t after = 0;
    for (int guard = 0; guard < 100; ++guard) {
      auto page = store->ListLiveNodesUnderPage(ctx, s, path, after, limit);
      EXPECT_TRUE(page) << page.error().message();
      if (!page || page->empty()) break;
      EXPECT_LE(page->size(), static_cast<size_t>(limit));
      for (const auto& n : *page) {
        EXPECT_GT(n.ID, after) << n.Path;
        after = n.ID;
        all.push_back(n);
      }
    }
    return all;
  };
  for (int64_t limit : {1, 2, 3, 1000}) {
    for (std::string_view path : {"a/b", "/a/b/", "a//b"}) EXPECT_EQ(Paths(walk(path, limit)), want) << path << " by " << limit;
    auto top = walk("", limit);
    EXPECT_EQ(top.size(), ids.size() - 1) << "every live row of the storage, by " << limit;
    for (const auto& n : top) EXPECT_EQ(n.StorageID, s);
  }
  // A limit out of range is a page of 1000.
  EXPECT_EQ(Paths(store->ListLiveNodesUnderPage(ctx, s, "a/b", 0, 0).value()), want);
  EXPECT_TRUE(store->ListLiveNodesUnderPage(ctx, s, "a/b", ids["a/b/c"], 10).value().empty());
  EXPECT_TRUE(store->ListLiveNodesUnderPage(ctx, s, "nothing/here", 0, 10).value().empty());
}

// A folder's rows move by prefix: both stored forms land at the rooted
// target with the hash pathkey gives (computed by each engine), deleted
// rows and look-alike siblings stay, and characters past ASCII count as
// SUBSTR counts them.
TEST_F(NodesUnderTest, MoveSubtreeRewritesLiveRowsByPrefix) {
  int64_t m = MakeStorage("m").ID;
  int64_t top = MakeNode(m, "/Ärger/b", "dir").ID;
  std::vector<std::pair<std::string, std::string>> moved = {
      {"/Ärger/b/c", "/zö/ÿ/c"},
      {"Ärger/b/d.txt", "/zö/ÿ/d.txt"},
      {"/Ärger/b/c/名前.txt", "/zö/ÿ/c/名前.txt"},
  };
  std::vector<int64_t> ids;
  for (const auto& [from, to] : moved) ids.push_back(MakeNode(m, from, "file", top).ID);
  int64_t gone = MakeNode(m, "/Ärger/b/gone", "file", top).ID;
  ASSERT_TRUE(store->SoftDeleteNode(ctx, gone));
  std::vector<int64_t> kept;
  for (std::string p : {"/Ärger/bc", "/Ärger/b-c/x", "/Ärger/b0"}) kept.push_back(MakeNode(m, p, "file").ID);
  int64_t other = MakeNode(s, "/Ärger/b/c", "file").ID;  // another storage

  auto n = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    EXPECT_EQ(TRY(store->MoveSubtree(tx, m, "Ärger/b/", "zö/ÿ")), 3);
    return base::Ok();
  });
  ASSERT_TRUE(n) << n.error().message();
  for (size_t i = 0; i < moved.size(); ++i) {
    auto row = store->GetNode(ctx, ids[i]).value();
    EXPECT_EQ(row.Path, moved[i].second);
    EXPECT_EQ(row.PathHash, pathkey::Hash(m, moved[i].second)) << row.Path;
    EXPECT_EQ(row.StorageKey, moved[i].second);
    EXPECT_EQ(row.ParentID, top);
    EXPECT_EQ(store->GetNodeByPath(ctx, m, pathkey::Hash(m, moved[i].second)).value().ID, ids[i]);
  }
  EXPECT_EQ(store->GetNode(ctx, top).value().Path, "/Ärger/b");  // the caller's row
  EXPECT_EQ(store->GetNode(ctx, gone).value().Path, "/Ärger/b/gone");
  for (int64_t id : kept) EXPECT_TRUE(store->GetNode(ctx, id).value().Path.starts_with("/Ärger/b")) << id;
  EXPECT_EQ(store->GetNode(ctx, other).value().Path, "/Ärger/b/c");
  EXPECT_EQ(store->CountLiveNodesUnder(ctx, m, "/zö/ÿ").value(), 3);
  EXPECT_EQ(store->CountLiveNodesUnder(ctx, m, "/Ärger/b").value(), 0);

  // Nothing below: nothing moves. The root neither moves nor receives.
  EXPECT_EQ(store->MoveSubtree(ctx, m, "/nowhere", "/else").value(), 0);
  EXPECT_FALSE(store->MoveSubtree(ctx, m, "/", "/else"));
  EXPECT_FALSE(store->MoveSubtree(ctx, m, "/zö", ""));
}

TEST_F(NodesUnderTest, RootLikePathsAnswerEmpty) {
  for (std::string_view p : {"", "/", ".", "//"}) {
    EXPECT_TRUE(store->ListNodesUnder(ctx, s, p, true).value().empty()) << p;
    EXPECT_EQ(store->CountLiveNodesUnder(ctx, s, p).value(), 0) << p;
    EXPECT_FALSE(store->HasLiveNodesUnder(ctx, s, p).value()) << p;
  }
}

TEST_F(NodesUnderTest, PatternCharactersAreOrdinaryBytes) {
  MakeNode(s, "/a_b%", "dir");
  MakeNode(s, "/a_b%/f", "file");
  MakeNode(s, "/axb/f", "file");
  MakeNode(s, "/a_bc/f", "file");
  EXPECT_EQ(Paths(store->ListNodesUnder(ctx, s, "a_b%", false).value()),
            (std::vector<std::string>{"/a_b%", "/a_b%/f"}));
}

TEST_F(NodesUnderTest, SubtreeQueriesUseTheStoragePathIndex) {
  // The shapes the store runs: the folder's own forms and the range below
  // it (subtree questions and the trash retagging).
  for (std::string_view q : {
           "SELECT COUNT(*) FROM nodes WHERE storage_id=? AND path IS NOT NULL AND path>=? AND path<?"
           " AND deleted_at IS NULL",
           "SELECT id FROM nodes WHERE storage_id=? AND path IS NOT NULL AND path IN (?, ?)",
           "SELECT id, path FROM nodes WHERE storage_id=? AND path IS NOT NULL AND path>=? AND path<?"
           " AND deleted_at IS NULL",
       }) {
    if (OnPostgres()) break;  // its statements compare a key prefix first (below)
    std::string plan = Plan(q, s, "/a/b/", "a/b/");
    if (OnMySQL()) EXPECT_TRUE(plan.starts_with("nodes range idx_nodes_storage_path\n")) << q << "\n" << plan;
    else EXPECT_NE(plan.find("idx_nodes_storage_path "), std::string::npos) << q << "\n" << plan;
  }
  // The subtree count as the store runs it, among enough other rows (and
  // their statistics) that PostgreSQL's planner weighs its indexes.
  if (OnPostgres()) {
    Exec("INSERT INTO nodes (storage_id, name, path, path_hash, type) " + Series(2000) +
             " SELECT ?, 'n' || x, '/other/' || x, md5('n' || x), 'file' FROM c",
         s);
    Exec("ANALYZE nodes");
  }
  auto [count, args] = nodesUnder(*store).CountLiveStatement(s, "/a/b");
  std::string plan = Plan(count, args);
  if (OnMySQL()) EXPECT_NE(plan.find("nodes range idx_nodes_storage_path\n"), std::string::npos) << count << "\n" << plan;
  else if (OnPostgres()) EXPECT_NE(plan.find("using idx_nodes_storage_path on nodes"), std::string::npos) << count << "\n" << plan;
  else EXPECT_NE(plan.find("idx_nodes_storage_path "), std::string::npos) << count << "\n" << plan;
}

TEST_F(NodesUnderTest, VanishedRowsLeaveTheTrashOut) {
  std::vector<int64_t> gone;
  for (std::string p : {"/.tavmo-trash", ".tavmo-trash/x", "/.tavmo-trash/y", "/.tavmo-trash-old", "/gone"}) {
    int64_t id = MakeNode(s, p, "file").ID;
    ASSERT_TRUE(store->SoftDeleteNode(ctx, id));
    gone.push_back(id);
  }
  EXPECT_EQ(store->ListVanishedNodeIDs(ctx, s, 0, 0).value(), (IDs{gone[3], gone[4]}));
  EXPECT_EQ(store->ListVanishedNodeIDs(ctx, s, gone[3], 10000).value(), (IDs{gone[4]}));
  MakeNode(s, "/a/b/k1", "file", ids["/a/b"]);
  EXPECT_EQ(store->CountChildRows(ctx, ids["/a/b"]).value(), 1);
}

TEST_F(NodesUnderTest, VanishedRowsComeFromTheDeletedIndex) {
  // Another storage's trashed row is not this one's.
  int64_t other = MakeNode(MakeStorage("t").ID, "/gone", "file").ID;
  ASSERT_TRUE(store->SoftDeleteNode(ctx, other));
  EXPECT_TRUE(store->ListVanishedNodeIDs(ctx, s, 0, 10).value().empty());
  std::string plan = Plan(VanishedSQL::VanishedIDsQuery(), 0, s, "/t", "t", 3, "/t/", 2, "t/", 10);
  // PostgreSQL's planner may walk the primary key in id order for a few
  // rows; it too never reads the storage's rows through their indexes.
  if (OnPostgres()) EXPECT_EQ(plan.find("idx_nodes_storage"), std::string::npos) << plan;
  else EXPECT_NE(plan.find("idx_nodes_deleted"), std::string::npos) << plan;
  if (OnSQLite()) {
    // Neither a read of the whole table nor of the storage's rows.
    EXPECT_EQ(plan.find("SCAN nodes"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("storage_id=?"), std::string::npos) << plan;
  }
}

TEST_F(NodesUnderTest, UnavailableMarks) {
  int64_t c = ids["/a/b/c"];
  EXPECT_TRUE(store->MarkNodeUnavailable(ctx, c, "   ").value());
  EXPECT_FALSE(store->MarkNodeUnavailable(ctx, c, "the storage gave no answer").value());
  auto deep = store->UnavailableAt(ctx, s, "/a/b/c/d.txt").value();
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->NodeID, c);
  EXPECT_EQ(deep->Reason, "the storage gave no answer");
  EXPECT_TRUE(deep->Since);
  // The shallower mark governs.
  EXPECT_TRUE(store->MarkNodeUnavailable(ctx, ids["/a/b"], std::string(600, 'r')).value());
  auto top = store->UnavailableAt(ctx, s, "a/b/c").value();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->NodeID, ids["/a/b"]);
  EXPECT_EQ(top->Reason, std::string(497, 'r') + "...");
  EXPECT_TRUE(store->GetNode(ctx, ids["/a/b"]).value().Unavailable);
  EXPECT_TRUE(store->ClearNodeUnavailable(ctx, ids["/a/b"]).value());
  EXPECT_FALSE(store->ClearNodeUnavailable(ctx, ids["/a/b"]).value());
  EXPECT_FALSE(store->UnavailableAt(ctx, s, "/x/y").value());
  EXPECT_FALSE(store->UnavailableAt(ctx, s, " . ").value());
  // A deleted row is never marked.
  ASSERT_TRUE(store->SoftDeleteNode(ctx, ids["/a/bc"]));
  EXPECT_FALSE(store->MarkNodeUnavailable(ctx, ids["/a/bc"], "x").value());
}

TEST_F(NodesUnderTest, LinkStates) {
  int64_t id = ids["/a"];
  EXPECT_FALSE(store->SetNodeLinkState(ctx, id, "").value());
  EXPECT_TRUE(store->SetNodeLinkState(ctx, id, " " + std::string(70, 'L') + " ").value());
  EXPECT_FALSE(store->SetNodeLinkState(ctx, id, std::string(64, 'L')).value());
  IDs many;
  for (int i = 0; i < 1200; ++i) many.push_back(100000 + i);
  many.push_back(id);
  many.push_back(ids["/a/b"]);
  auto states = store->NodeLinkStates(ctx, many).value();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[id], std::string(64, 'L'));
  EXPECT_TRUE(store->SetNodeLinkState(ctx, id, "").value());
  EXPECT_TRUE(store->NodeLinkStates(ctx, {id}).value().empty());
}

TEST_F(NodesUnderTest, DeletedByIsHandedToTrashedDescendants) {
  Exec("INSERT INTO users (email, role, locale, timezone) VALUES ('u@x', 'user', 'en', 'UTC')");
  int64_t uid = 1;
  int64_t live = ids["/a"];
  ASSERT_TRUE(store->SetNodeDeletedBy(ctx, live, uid));
  EXPECT_FALSE(store->GetNode(ctx, live).value().DeletedBy);

  int64_t t = MakeNode(s, "/.tavmo-trash/9/f", "dir").ID;
  int64_t k1 = MakeNode(s, "/.tavmo-trash/9/f/k1", "file", t).ID;
  int64_t k2 = MakeNode(s, ".tavmo-trash/9/f/k2", "file", t, 0, std::string(32, 'z')).ID;
  int64_t out = MakeNode(s, "/.tavmo-trash/9/fx", "file").ID;
  for (int64_t id : {t, k1, k2, out}) ASSERT_TRUE(store->SoftDeleteNode(ctx, id));
  ASSERT_TRUE(store->SetNodeDeletedBy(ctx, t, uid));
  for (int64_t id : {t, k1, k2}) EXPECT_EQ(store->GetNode(ctx, id).value().DeletedBy, uid) << id;
  EXPECT_FALSE(store->GetNode(ctx, out).value().DeletedBy);
}

}  // namespace
}  // namespace tavmo::db::sqlstore

namespace tavmo::db::sqlstore {
namespace {

// The component as a dialect with "$N" marks and index keys over cut paths
// wires it: the same answers, the key comparisons closed at the top.
TEST_F(NodesUnderTest, KeyedDialectGivesTheSameAnswers) {
  NodesUnderSQL keyed;
  keyed.Pool = db_;
  // MariaDB has no numbered marks: there the "?" ones stay.
  if (!OnMySQL()) keyed.Placeholders = &DollarPlaceholders;
  keyed.Time = &PlainTime;
  keyed.Columns = std::string(kNodeColumns);
  keyed.Scan = &ScanNode;
  keyed.Key = [](std::string_view e) { return "SUBSTR(" + std::string(e) + ", 1, 3)"; };
  auto got = keyed.ListNodesUnder(ctx, s, "a/b", false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"/a/b", "a/b", "/a/b/c", "a/b/c"}));
  EXPECT_EQ(keyed.CountLiveNodesUnder(ctx, s, "a/b").value(), 2);
  EXPECT_TRUE(keyed.HasLiveNodesUnder(ctx, s, "/a/b").value());
  EXPECT_FALSE(keyed.HasLiveNodesUnder(ctx, s, "/a/bc").value());
  EXPECT_EQ(keyed.ListStaleNodesUnder(ctx, s, "a/b", base::Now() + std::chrono::hours(1)).value().size(), 2u);
  auto page = keyed.ListLiveNodesUnderPage(ctx, s, "a/b", ids["/a/b"], 2);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(Paths(*page), (std::vector<std::string>{"a/b", "/a/b/c"}));
}

}  // namespace
}  // namespace tavmo::db::sqlstore
