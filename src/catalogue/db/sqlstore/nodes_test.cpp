// Nodes: create and read back, trash retagging and restore of a folder's
// subtree, moves, listings by parent and the aggregate reads.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_records.h"
#include "lib/sql/sql.h"
#include "catalogue/model/files.h"

namespace tavmo::db::sqlstore {
namespace {

class NodesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    docs = MakeStorage("docs");
    a = MakeNode(docs.ID, "/docs/a", "dir");
    x = MakeNode(docs.ID, "/docs/a/x.txt", "file", a.ID, 10);
    sub = MakeNode(docs.ID, "/docs/a/sub", "dir", a.ID);
    y = MakeNode(docs.ID, "/docs/a/sub/y.txt", "file", sub.ID, 20);
  }
  model::Node ByHash(std::string_view path) {
    auto n = store->GetNodeByPath(ctx, docs.ID, pathkey::Hash(docs.ID, path));
    EXPECT_TRUE(n) << path << ": " << (n ? "" : n.error().message());
    return n.value_or(model::Node{});
  }
  // The rows below a that it retagged.
  int64_t Trash(std::optional<int64_t> by = std::nullopt) {
    auto st = store->SoftDeleteAndRetag(ctx, a.ID, kTrash, pathkey::Hash(docs.ID, kTrash), "/docs/a", by);
    EXPECT_TRUE(st) << st.error().message();
    return st.value_or(-1);
  }
  static constexpr std::string_view kTrash = "/.tavmo-trash/123/a";
  model::Storage docs;
  model::Node a, x, sub, y;
};

TEST_F(NodesTest, CreatedNodesReadBackByPathHash) {
  model::Node got = ByHash("/docs/a/x.txt");
  EXPECT_EQ(got.ID, x.ID);
  EXPECT_EQ(got.Name, "x.txt");
  EXPECT_EQ(got.ParentID, a.ID);
  EXPECT_EQ(got.Size, 10);
  EXPECT_EQ(got.TransferState, "stored");
  EXPECT_EQ(got.SyncState, "synced");
  EXPECT_FALSE(got.DeletedAt);
  EXPECT_GT(base::UnixSeconds(got.CreatedAt), 0);
  // A second live row at the same path is refused.
  model::Node dup = x;
  auto r = store->CreateNode(ctx, dup);
  EXPECT_FALSE(r);
  auto missing = store->GetNodeByPath(ctx, docs.ID, pathkey::Hash(docs.ID, "/nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(NodesTest, TrashingAFolderRetagsItsSubtreeAndRestoreBringsItBack) {
  // A descendant trashed earlier keeps its place.
  model::Node old = MakeNode(docs.ID, "/docs/a/old.txt", "file", a.ID);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, old.ID));
  // A descendant stored without the leading slash is found too.
  model::Node bare = MakeNode(docs.ID, "docs/a/bare.txt", "file", a.ID, 0, std::string(32, 'b'));
  Exec("INSERT INTO users (email, role, locale, timezone) VALUES ('who@x', 'user', 'en', 'UTC')");
  const int64_t who = 1;
  // x, sub, y and bare; the row trashed before is not counted again.
  EXPECT_EQ(Trash(who), 4);

  auto top = store->GetNode(ctx, a.ID).value();
  EXPECT_EQ(top.DeletedBy, who);
  EXPECT_EQ(top.Path, kTrash);
  EXPECT_EQ(top.Name, "a");
  EXPECT_FALSE(top.ParentID);
  EXPECT_EQ(top.StorageKey, "/docs/a");
  EXPECT_TRUE(top.DeletedAt);
  struct Want {
    int64_t id;
    std::string path, key;
    std::optional<int64_t> parent;
  };
  for (const Want& w : {Want{x.ID, std::string(kTrash) + "/x.txt", "/docs/a/x.txt", a.ID},
                        Want{y.ID, std::string(kTrash) + "/sub/y.txt", "/docs/a/sub/y.txt", sub.ID},
                        Want{bare.ID, std::string(kTrash) + "/bare.txt", "docs/a/bare.txt", a.ID}}) {
    auto n = store->GetNode(ctx, w.id).value();
    EXPECT_EQ(n.Path, w.path);
    EXPECT_EQ(n.PathHash, pathkey::Hash(docs.ID, w.path));
    EXPECT_EQ(n.StorageKey, w.key);
    EXPECT_EQ(n.ParentID, w.parent);
    EXPECT_TRUE(n.DeletedAt) << w.path;
    EXPECT_EQ(n.DeletedBy, who) << w.path;
  }
  EXPECT_EQ(store->GetNode(ctx, old.ID).value().Path, "/docs/a/old.txt");
  EXPECT_FALSE(store->GetNode(ctx, old.ID).value().DeletedBy);
  // The old path is free for a new live folder.
  model::Node again = MakeNode(docs.ID, "/docs/a", "dir");
  ASSERT_TRUE(store->HardDeleteNode(ctx, again.ID));

  ASSERT_TRUE(store->RestoreNodeAt(ctx, a.ID, std::nullopt, "/docs/a"));
  EXPECT_EQ(ByHash("/docs/a").ID, a.ID);
  for (std::string_view p : {"/docs/a/x.txt", "/docs/a/sub/y.txt", "/docs/a/bare.txt"}) {
    model::Node n = ByHash(p);
    EXPECT_EQ(n.Path, p);
    EXPECT_EQ(n.StorageKey, p);
    EXPECT_FALSE(n.DeletedAt);
    EXPECT_FALSE(n.DeletedBy);
  }
}

TEST_F(NodesTest, TheTrashListsATrashedFolderOnce) {
  // A file trashed on its own before the folder stays an entry of its own.
  model::Node alone = MakeNode(docs.ID, "/docs/a/alone.txt", "file", a.ID);
  constexpr std::string_view kAlone = "/.tavmo-trash/100/alone.txt";
  ASSERT_TRUE(store->SoftDeleteAndRetag(ctx, alone.ID, kAlone, pathkey::Hash(docs.ID, kAlone), "/docs/a/alone.txt", std::nullopt));
  Trash();
  auto page = store->ListTrashed(ctx, docs.ID, 50, 0);
  ASSERT_TRUE(page) << page.error().message();
  std::set<int64_t> ids;
  for (const auto& n : page->Items) ids.insert(n.ID);
  EXPECT_EQ(ids, (std::set<int64_t>{a.ID, alone.ID}));
  EXPECT_EQ(page->Total, 2);
  // The rows below the folder are in the trash tree all the same.
  for (int64_t id : {x.ID, sub.ID, y.ID}) {
    auto n = store->GetNode(ctx, id).value();
    EXPECT_TRUE(n.DeletedAt) << n.Path;
    EXPECT_TRUE(n.Path.starts_with(kTrash)) << n.Path;
  }
  EXPECT_EQ(store->GetNode(ctx, y.ID).value().StorageKey, "/docs/a/sub/y.txt");
}

TEST_F(NodesTest, RestoreOfASubtreeIsAllOrNothing) {
  Trash();
  // Meanwhile a new x.txt took the old place.
  model::Node fresh = MakeNode(docs.ID, "/docs/a/x.txt", "file");
  auto st = store->RestoreNodeAt(ctx, a.ID, std::nullopt, "/docs/a");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("x.txt"), std::string::npos) << st.error().message();
  // Nothing came back: the folder and both descendants are still in the trash.
  for (int64_t id : {a.ID, x.ID, y.ID}) {
    auto n = store->GetNode(ctx, id).value();
    EXPECT_TRUE(n.DeletedAt) << n.Path;
    EXPECT_TRUE(n.Path.starts_with(kTrash)) << n.Path;
  }
  EXPECT_EQ(ByHash("/docs/a/x.txt").ID, fresh.ID);
}

TEST_F(NodesTest, AFailedRetagLeavesTheFolderLive) {
  if (OnMySQL()) {
    Exec(
        "CREATE TRIGGER refuse_y BEFORE UPDATE ON nodes FOR EACH ROW BEGIN IF NEW.path LIKE '%/y.txt' THEN"
        " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'; END IF; END");
  } else if (OnPostgres()) {
    Exec(
        "CREATE OR REPLACE FUNCTION refuse_y() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " RAISE EXCEPTION 'refused'; END $$");
    Exec(
        "CREATE TRIGGER refuse_y BEFORE UPDATE OF path ON nodes FOR EACH ROW WHEN (NEW.path LIKE '%/y.txt')"
        " EXECUTE FUNCTION refuse_y()");
  } else
    Exec(
        "CREATE TRIGGER refuse_y BEFORE UPDATE OF path ON nodes WHEN NEW.path LIKE '%/y.txt'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto st = store->SoftDeleteAndRetag(ctx, a.ID, kTrash, pathkey::Hash(docs.ID, kTrash), "/docs/a", std::nullopt);
  ASSERT_FALSE(st);
  for (std::string_view p : {"/docs/a", "/docs/a/x.txt", "/docs/a/sub/y.txt"}) {
    model::Node n = ByHash(p);
    EXPECT_FALSE(n.DeletedAt) << p;
  }
}

TEST_F(NodesTest, RetagJoinsTheCallersTransaction) {
  auto st = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    TRY(store->SoftDeleteAndRetag(tx, a.ID, kTrash, pathkey::Hash(docs.ID, kTrash), "/docs/a", std::nullopt));
    EXPECT_TRUE(store->GetNode(tx, x.ID).value().DeletedAt);
    return base::Fail(std::string("caller gives up"));
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ByHash("/docs/a/x.txt").DeletedAt);
  EXPECT_FALSE(ByHash("/docs/a").DeletedAt);
}

TEST_F(NodesTest, TrashingAFileOrAMissingIdTouchesOnlyThatRow) {
  ASSERT_TRUE(store->SoftDeleteAndRetag(ctx, x.ID, "/.tavmo-trash/1/x.txt", pathkey::Hash(docs.ID, "/.tavmo-trash/1/x.txt"),
                                        "/docs/a/x.txt", std::nullopt));
  EXPECT_EQ(store->GetNode(ctx, x.ID).value().Name, "x.txt");
  EXPECT_FALSE(ByHash("/docs/a").DeletedAt);
  EXPECT_TRUE(store->SoftDeleteAndRetag(ctx, 9999, "/.tavmo-trash/z", "h", "/z", std::nullopt));
}

TEST_F(NodesTest, MoveKeepsTheStorageKeyOfATrashedRow) {
  ASSERT_TRUE(store->MoveNode(ctx, y.ID, a.ID, "y.txt", "/docs/a/y.txt", pathkey::Hash(docs.ID, "/docs/a/y.txt")));
  EXPECT_EQ(ByHash("/docs/a/y.txt").StorageKey, "/docs/a/y.txt");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, y.ID));
  ASSERT_TRUE(store->MoveNode(ctx, y.ID, a.ID, "z.txt", "/docs/a/z.txt", pathkey::Hash(docs.ID, "/docs/a/z.txt")));
  auto n = store->GetNode(ctx, y.ID).value();
  EXPECT_EQ(n.Path, "/docs/a/z.txt");
  EXPECT_EQ(n.StorageKey, "/docs/a/y.txt");
}

TEST_F(NodesTest, PathHashLookupIncludingDeletedPrefersLiveThenNewest) {
  std::string h = pathkey::Hash(docs.ID, "/docs/a/x.txt");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, x.ID));
  model::Node second = MakeNode(docs.ID, "/docs/a/x.txt", "file", a.ID);
  EXPECT_EQ(store->GetNodeByPathIncludingDeleted(ctx, docs.ID, h).value().ID, second.ID);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, second.ID));
  EXPECT_EQ(store->GetNodeByPathIncludingDeleted(ctx, docs.ID, h).value().ID, second.ID);
  EXPECT_FALSE(store->GetNodeByPath(ctx, docs.ID, h));
}

// A folder's listing read: its live rows only, each with its people's
// labels, a file's thumbnail row and the viewer's own star.
TEST_F(NodesTest, FolderEntriesCarryWhatTheListingShows) {
  const int64_t ann = store->CreateUser(ctx, "ann@x", "", "user", "en", "UTC").value().ID;
  const int64_t bob = store->CreateUser(ctx, "bob@x", "", "user", "en", "UTC").value().ID;
  ASSERT_TRUE(store->UpdateUserDisplayName(ctx, ann, "Ann"));
  ASSERT_TRUE(store->SetNodeOwner(ctx, x.ID, ann));
  ASSERT_TRUE(store->SetNodeActor(ctx, x.ID, bob));
  model::Thumbnail t;
  t.NodeID = x.ID;
  t.State = "ready";
  t.StorageKey = "thumbs/x";
  t.Width = 32;
  ASSERT_TRUE(store->UpsertThumbnail(ctx, t));
  t.NodeID = sub.ID;
  ASSERT_TRUE(store->UpsertThumbnail(ctx, t));
  ASSERT_TRUE(store->SetUserNodeMeta(ctx, bob, x.ID, "starred", "1"));
  ASSERT_TRUE(store->SetUserNodeMeta(ctx, ann, sub.ID, "starred", "1"));
  ASSERT_TRUE(store->SetUserNodeMeta(ctx, bob, sub.ID, "opened", "1"));
  model::Node gone = MakeNode(docs.ID, "/docs/a/gone.txt", "file", a.ID, 1);
  ASSERT_TRUE(store->SoftDeleteNode(ctx, gone.ID));

  auto rows = store->ListFolderEntries(ctx, docs.ID, a.ID, bob);
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<std::string, ListedNode> byName;
  for (auto& r : *rows) byName[r.Node.Name] = r;
  ASSERT_EQ(byName.size(), 2u) << "the live rows of the folder, nothing below it";
  const ListedNode& file = byName["x.txt"];
  EXPECT_EQ(file.Node.ID, x.ID);
  EXPECT_EQ(file.Node.Size, 10);
  EXPECT_EQ(file.Node.OwnerName, "Ann");
  EXPECT_EQ(file.Node.LastActorName, store->GetUserDisplayNames(ctx, {bob}).value().at(bob));
  EXPECT_FALSE(file.Node.LastActorName.empty());
  EXPECT_TRUE(file.Starred);
  ASSERT_TRUE(file.Node.Thumb);
  EXPECT_EQ(file.Node.Thumb->StorageKey, "thumbs/x");
  EXPECT_EQ(file.Node.Thumb->Width, 32);
  const ListedNode& dir = byName["sub"];
  EXPECT_FALSE(dir.Starred) << "another account's star, another key";
  EXPECT_FALSE(dir.Node.Thumb) << "folders carry no thumbnail";
  EXPECT_EQ(dir.Node.OwnerName, "") << "no owner, no label";
  // Another viewer sees its own stars; the storage's top level has no parent.
  auto asAnn = store->ListFolderEntries(ctx, docs.ID, a.ID, ann).value();
  for (const auto& r : asAnn) EXPECT_EQ(r.Starred, r.Node.ID == sub.ID) << r.Node.Name;
  auto top = store->ListFolderEntries(ctx, docs.ID, std::nullopt, 0).value();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].Node.ID, a.ID);
}

TEST_F(NodesTest, ListsAndAggregates) {
  model::Node b = MakeNode(docs.ID, "/docs/a/b.txt", "file", a.ID, 10);
  auto kids = store->ListNodesByParent(ctx, docs.ID, a.ID).value();
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].Name, "b.txt");  // files first, each by name
  EXPECT_EQ(kids[1].Name, "x.txt");
  EXPECT_EQ(kids[2].Name, "sub");
  auto top = store->ListNodesByParent(ctx, docs.ID, std::nullopt).value();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].ID, a.ID);

  EXPECT_EQ(store->CountNodesByStorage(ctx, docs.ID).value(), 5);
  MakeNode(docs.ID, "/.tavmo-drafts/7/d.txt", "file", std::nullopt, 1000);
  auto stats = store->StorageStats(ctx, docs.ID).value();
  EXPECT_EQ(stats.Files, 3);
  EXPECT_EQ(stats.Bytes, 40);

  // x.txt and b.txt share size and tag; so does a file of another storage.
  model::Storage other = MakeStorage("other");
  model::Node o = MakeNode(other.ID, "/o.txt", "file", std::nullopt, 10);
  model::Node untagged = MakeNode(docs.ID, "/docs/u.txt", "file", std::nullopt, 10);
  for (int64_t id : {x.ID, b.ID, o.ID}) ASSERT_TRUE(store->UpdateNodeMeta(ctx, id, 10, "text/plain", "e1", std::nullopt));
  ASSERT_TRUE(store->UpdateNodeMeta(ctx, y.ID, 20, "text/plain", "e2", std::nullopt));
  model::Node z = MakeNode(other.ID, "/z.txt", "file", std::nullopt, 20);
  ASSERT_TRUE(store->UpdateNodeMeta(ctx, z.ID, 20, "text/plain", "e2", std::nullopt));
  auto dups = store->ListDuplicateNodes(ctx, 1, {}, 100).value();
  ASSERT_EQ(dups.size(), 5u);
  std::vector<int64_t> want{y.ID, z.ID, x.ID, b.ID, o.ID};  // size descending, then tag, then id
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(dups[i].ID, want[i]) << i;
  // Pages of two continue after the last item and see the same list.
  std::vector<int64_t> paged;
  DuplicateNode after;
  for (;;) {
    auto page = store->ListDuplicateNodes(ctx, 1, after, 2).value();
    if (page.empty()) break;
    ASSERT_LE(page.size(), 2u);
    for (auto& d : page) paged.push_back(d.ID);
    after = page.back();
  }
  EXPECT_EQ(paged, want);
  EXPECT_TRUE(store->ListDuplicateNodes(ctx, 21, {}, 100).value().empty());
  (void)untagged;

  auto agg = store->AggNodes(ctx, docs.ID).value();
  EXPECT_EQ(agg.size(), 7u);
  // Stale: rows seen before a time in the future.
  EXPECT_EQ(store->ListStaleNodes(ctx, docs.ID, base::Now() + std::chrono::hours(1)).value().size(), 7u);
  EXPECT_TRUE(store->ListStaleNodes(ctx, docs.ID, base::Now() - std::chrono::hours(1)).value().empty());
}

TEST_F(NodesTest, LiveNodesInTrashFolder) {
  MakeNode(docs.ID, "/.tavmo-trash", "dir");
  MakeNode(docs.ID, "/.tavmo-trash/1/f", "file");
  MakeNode(docs.ID, "/.tavmo-trashX/f", "file");
  EXPECT_EQ(store->ListLiveNodesInTrash(ctx, docs.ID, "/.tavmo-trash/").value().size(), 2u);
  EXPECT_TRUE(store->ListLiveNodesInTrash(ctx, docs.ID, "/").value().empty());
  // A folder whose name differs only in letter case is not the trash.
  MakeNode(docs.ID, "/.TAVMO-TRASH/g", "file");
  MakeNode(docs.ID, "/.Tavmo-Trash", "dir");
  EXPECT_EQ(store->ListLiveNodesInTrash(ctx, docs.ID, "/.tavmo-trash/").value().size(), 2u);
  // "_" in the folder name is no wildcard.
  MakeNode(docs.ID, "/t_x/f", "file");
  MakeNode(docs.ID, "/tyx/f", "file");
  EXPECT_EQ(store->ListLiveNodesInTrash(ctx, docs.ID, "t_x").value().size(), 1u);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
