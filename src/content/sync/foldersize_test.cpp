#include "content/sync/foldersize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kit/pathkey/pathkey.h"

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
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
  void RecomputeChanged(int64_t storage, const std::set<std::string>& changed) {
    auto st = RecomputeChangedFolderSizes(ctx, *store, storage, changed);
    ASSERT_TRUE(st) << st.error().message();
  }
};

TEST_F(FolderSizeTest, ChangedFoldersAndTheirAncestorsAreRecomputedAndNothingElse) {
  model::Storage s = MakeStorage("docs");
  auto a = MakeNode(s.ID, "/a", "dir");
  auto b = MakeNode(s.ID, "/a/b", "dir", a.ID);
  auto f = MakeNode(s.ID, "/a/b/f", "file", b.ID, 10);
  MakeNode(s.ID, "/a/g", "file", a.ID, 3);
  auto c = MakeNode(s.ID, "/a/c", "dir", a.ID, 20);  // not told: its stored size counts as it is
  auto other = MakeNode(s.ID, "/other", "dir", std::nullopt, 555);
  MakeNode(s.ID, "/other/h", "file", other.ID, 1);
  SetMtime(f.ID, 4000);

  // The changed folder's ancestors follow; a file's path leaves only its
  // ancestors; the root has no row.
  for (const std::set<std::string>& told : std::vector<std::set<std::string>>{
           {"a/b"}, {" /a/b/ "}, {"a/b/f"}, {"a/b/f", ""}}) {
    Exec("UPDATE nodes SET size=0, backend_mtime=NULL WHERE type='dir' AND path<>'/a/c' AND path<>'/other'");
    RecomputeChanged(s.ID, told);
    EXPECT_EQ(Get(b.ID).Size, 10) << *told.begin();
    EXPECT_EQ(Get(a.ID).Size, 33) << *told.begin();
    EXPECT_EQ(Get(a.ID).BackendMtime, base::FromUnixSeconds(4000)) << *told.begin();
    EXPECT_EQ(Get(c.ID).Size, 20) << *told.begin();
    EXPECT_EQ(Get(other.ID).Size, 555) << *told.begin();
  }
  // A folder that is not told about stays as it is, even when wrong.
  RecomputeChanged(s.ID, {"other"});
  EXPECT_EQ(Get(other.ID).Size, 1);
  EXPECT_EQ(Get(c.ID).Size, 20);

  // Past the bound of folders, or with a told path the catalogue no longer
  // holds, the whole storage is recomputed.
  std::set<std::string> many;
  for (size_t i = 0; i < kIncrementalFolders; i++) many.insert("a/b/x" + std::to_string(i));
  for (const std::set<std::string>& told : std::vector<std::set<std::string>>{many, {"a/b/gone"}}) {
    Exec("UPDATE nodes SET size=20 WHERE path='/a/c'");
    RecomputeChanged(s.ID, told);
    EXPECT_EQ(Get(c.ID).Size, 0) << told.size();
    EXPECT_EQ(Get(a.ID).Size, 13) << told.size();
  }
}

// A change told by a folder's path, then the folder moved with it before
// the recompute: the move tells the old and new parents only, so the moved
// folder's own size must come from a recompute that does not trust the
// stored one.
TEST_F(FolderSizeTest, AChangeInAFolderMovedBeforeItsRecomputeIsCounted) {
  model::Storage s = MakeStorage("docs");
  auto from = MakeNode(s.ID, "/from", "dir");
  auto to = MakeNode(s.ID, "/to", "dir");
  auto sub = MakeNode(s.ID, "/from/sub", "dir", from.ID);
  MakeNode(s.ID, "/from/sub/old", "file", sub.ID, 5);
  Recompute(s.ID);
  ASSERT_EQ(Get(sub.ID).Size, 5);
  MakeNode(s.ID, "/from/sub/new", "file", sub.ID, 7);  // told as "from/sub"
  ASSERT_TRUE(store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    TRY(store->MoveNode(tx, sub.ID, to.ID, "sub", "/to/sub", pathkey::Hash(s.ID, "/to/sub")));
    TRY(store->MoveSubtree(tx, s.ID, "/from/sub", "/to/sub"));
    return base::Ok();
  }));  // told as "from" and "to"
  RecomputeChanged(s.ID, {"from/sub", "from", "to"});
  EXPECT_EQ(Get(sub.ID).Size, 12);
  EXPECT_EQ(Get(to.ID).Size, 12);
  EXPECT_EQ(Get(from.ID).Size, 0);
}

// Writers add, delete and move files and move folders from several threads
// while the changed folders are recomputed as the refresher does (each
// writer names its folders once its change is stored); once the writers
// are done and the last changes recomputed, every folder holds what a
// recompute of the whole storage finds.
TEST_F(FolderSizeTest, ChangedFolderRecomputesStayRightUnderConcurrentWrites) {
  model::Storage s = MakeStorage("docs");
  std::vector<int64_t> folders, subfolders;
  for (int t = 0; t < 3; t++) {
    auto top = MakeNode(s.ID, "/d" + std::to_string(t), "dir");
    folders.push_back(top.ID);
    for (int k = 0; k < 2; k++) {
      auto sub = MakeNode(s.ID, top.Path + "/s" + std::to_string(t * 2 + k), "dir", top.ID);
      folders.push_back(sub.ID);
      subfolders.push_back(sub.ID);
    }
  }
  std::mutex mu;
  std::vector<int64_t> files;          // live files no writer holds
  std::vector<int64_t> movable = subfolders;
  std::set<std::string> changed;       // told once stored
  std::shared_mutex treeMoves;         // a folder move has the tree to itself
  auto dirOf = [](const std::string& path) {
    std::string p = path.substr(1);
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
  };
  auto take = [&](std::vector<int64_t>& from, std::mt19937& rng) -> int64_t {
    std::lock_guard lk(mu);
    if (from.empty()) return 0;
    size_t i = rng() % from.size();
    int64_t id = from[i];
    from[i] = from.back();
    from.pop_back();
    return id;
  };
  auto tell = [&](std::initializer_list<std::string> dirs) {
    std::lock_guard lk(mu);
    changed.insert(dirs);
  };
  std::atomic<bool> failed{false};
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      failed = true;
      ADD_FAILURE() << what;
    }
  };

  std::atomic<int> writing{3};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; w++) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(w + 7);
      for (int i = 0; i < 120 && !failed; i++) {
        const int op = rng() % 10;
        if (op < 5) {  // a new file
          std::shared_lock tree(treeMoves);
          auto dir = store->GetNode(ctx, folders[rng() % folders.size()]);
          if (!dir) continue;
          model::Node n;
          n.StorageID = s.ID;
          n.ParentID = dir->ID;
          n.Name = "f" + std::to_string(w) + "_" + std::to_string(i);
          n.Path = dir->Path + "/" + n.Name;
          n.PathHash = pathkey::Hash(s.ID, n.Path);
          n.StorageKey = n.Path;
          n.Type = std::string(model::NodeTypeFile);
          n.Size = 1 + rng() % 1000;
          n.BackendMtime = base::FromUnixSeconds(1000 + rng() % 100000);
          auto made = store->CreateNode(ctx, n);
          check(bool(made), "create");
          if (!made) continue;
          tell({dirOf(n.Path)});
          std::lock_guard lk(mu);
          files.push_back(made->ID);
        } else if (op < 7) {  // a file deleted
          std::shared_lock tree(treeMoves);
          int64_t id = take(files, rng);
          if (!id) continue;
          auto n = store->GetNode(ctx, id);
          check(bool(n) && bool(store->SoftDeleteNode(ctx, id)), "delete");
          if (n) tell({dirOf(n->Path)});
        } else if (op < 9) {  // a file moved to another folder
          std::shared_lock tree(treeMoves);
          int64_t id = take(files, rng);
          if (!id) continue;
          auto n = store->GetNode(ctx, id);
          auto dir = store->GetNode(ctx, folders[rng() % folders.size()]);
          check(bool(n) && bool(dir), "read");
          if (!n || !dir) continue;
          std::string to = dir->Path + "/" + n->Name;
          check(bool(store->MoveNode(ctx, id, dir->ID, n->Name, to, pathkey::Hash(s.ID, to))), "move file");
          tell({dirOf(n->Path), dirOf(to)});
          std::lock_guard lk(mu);
          files.push_back(id);
        } else {  // a subfolder moved, with what it holds, under another top folder
          std::unique_lock tree(treeMoves);
          int64_t id = take(movable, rng);
          if (!id) continue;
          auto n = store->GetNode(ctx, id);
          auto top = store->GetNode(ctx, folders[(rng() % 3) * 3]);
          check(bool(n) && bool(top), "read");
          if (!n || !top) continue;
          std::string to = top->Path + "/" + n->Name;
          if (to != n->Path) {
            auto st = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
              TRY(store->MoveNode(tx, id, top->ID, n->Name, to, pathkey::Hash(s.ID, to)));
              TRY(store->MoveSubtree(tx, s.ID, n->Path, to));
              return base::Ok();
            });
            check(bool(st), "move folder");
            tell({dirOf(n->Path), dirOf(to)});
          }
          std::lock_guard lk(mu);
          movable.push_back(id);
        }
      }
      writing--;
    });
  }
  int passes = 0;
  auto recomputeTold = [&] {
    std::set<std::string> now;
    {
      std::lock_guard lk(mu);
      now.swap(changed);
    }
    if (now.empty()) return;
    passes++;
    auto st = RecomputeChangedFolderSizes(ctx, *store, s.ID, now);
    check(bool(st), "recompute");
  };
  while (writing > 0) {
    recomputeTold();
    std::this_thread::yield();
  }
  for (auto& t : writers) t.join();
  recomputeTold();
  ASSERT_FALSE(failed);
  EXPECT_GT(passes, 1);

  std::map<int64_t, std::pair<int64_t, std::optional<base::Time>>> incremental;
  for (int64_t id : folders) incremental[id] = {Get(id).Size, Get(id).BackendMtime};
  Recompute(s.ID);
  int64_t total = 0;
  for (int64_t id : folders) {
    auto n = Get(id);
    EXPECT_EQ(incremental[id].first, n.Size) << n.Path;
    EXPECT_EQ(incremental[id].second, n.BackendMtime) << n.Path;
    if (!n.ParentID) total += n.Size;
  }
  // And that is every live file's bytes.
  int64_t bytes = 0;
  {
    std::lock_guard lk(mu);
    for (int64_t id : files) bytes += Get(id).Size;
  }
  EXPECT_EQ(total, bytes);
}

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
