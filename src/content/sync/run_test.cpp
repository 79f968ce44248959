// Full passes over a real local folder: the run record, the walk, entry
// judgements, the vanished marks and the tombstone guard.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue/db/store_forwarding.h"
#include "catalogue/db/store.h"
#include "content/sync/sync_fixture.h"

namespace tavmo::sync {
namespace {

// A driver whose Stat cannot answer.
class runTestStatFails : public storage::Driver {
 public:
  explicit runTestStatFails(storage::DriverPtr inner) : inner_(std::move(inner)) {}
  storage::Capabilities Capabilities() const override { return inner_->Capabilities(); }
  base::Status Init(const base::Context& c, const storage::Config& cfg) override { return inner_->Init(c, cfg); }
  base::Result<std::vector<storage::Object>> List(const base::Context& c, std::string_view f) override {
    return inner_->List(c, f);
  }
  std::string Name() const override { return inner_->Name(); }
  base::Result<storage::Reader> Read(const base::Context& c, std::string_view p) override { return inner_->Read(c, p); }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view) override {
    return base::Fail("open: permission denied");
  }

 private:
  storage::DriverPtr inner_;
};

// A store whose batched seen marks fail.
class runTestSeenFails : public db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Result<void> TouchNodesSeen(const base::Context&, const db::IDs&) override {
    return base::Fail("disk I/O error");
  }
};

class RunTest : public SyncTest {
 protected:
  void Pass(storageSyncer& s) {
    auto r = s.RunOnce(ctx);
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(RunTest, FirstPassCataloguesAndRecords) {
  Write("docs/a.txt", "hello");
  Write("docs/sub/b.txt", "hello world");
  Mkdir("empty");
  auto s = Syncer(st);
  Pass(*s);

  model::SyncRun run = LastRun(st.ID);
  EXPECT_EQ(run.Status, "ok");
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(run.SeenCount, 5);
  EXPECT_EQ(run.Added, 5);
  EXPECT_EQ(run.Updated, 0);
  EXPECT_EQ(run.Deleted, 0);
  EXPECT_TRUE(run.FinishedAt);
  auto measured = store->LastMeasuredSyncRun(ctx, st.ID);
  ASSERT_TRUE(measured);
  EXPECT_GT(measured->PeakMemBytes, 0);

  auto docs = Row(st.ID, "/docs");
  auto b = Row(st.ID, "/docs/sub/b.txt");
  ASSERT_TRUE(docs && b);
  EXPECT_EQ(docs->Type, "dir");
  EXPECT_FALSE(docs->ParentID);
  EXPECT_EQ(b->Size, 11);
  EXPECT_EQ(b->StorageKey, "/docs/sub/b.txt");
  EXPECT_EQ(b->SyncState, "synced");
  EXPECT_EQ(b->ParentID, Row(st.ID, "/docs/sub")->ID);
  EXPECT_EQ(docs->Size, 16) << "folder sizes are recomputed after the walk";
  auto stored = store->GetStorage(ctx, st.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->LastSyncAt);

  // Nothing changed: nothing is added or updated; a changed file is.
  Age(st.ID);
  Pass(*s);
  run = LastRun(st.ID);
  EXPECT_EQ(run.SeenCount, 5);
  EXPECT_EQ(run.Added + run.Updated + run.Deleted, 0);
  Write("docs/a.txt", "hello again");
  Age(st.ID);
  Pass(*s);
  run = LastRun(st.ID);
  EXPECT_EQ(run.Updated, 1);
  EXPECT_EQ(Row(st.ID, "/docs/a.txt")->Size, 11);
  EXPECT_EQ(Row(st.ID, "/docs/a.txt")->ID, Row(st.ID, "/docs/a.txt")->ID);
}

TEST_F(RunTest, GoneObjectsAreMarkedThenDropped) {
  // More files than one tombstone chunk holds.
  for (int i = 0; i < 70; i++) Write("old/f" + std::to_string(i));
  for (int i = 0; i < 200; i++) Write("keep/k" + std::to_string(i));
  Write("back");
  auto s = Syncer(st);
  Pass(*s);
  const int64_t backID = Row(st.ID, "/back")->ID;

  fs::remove_all(root / "old");
  fs::remove(root / "back");
  Age(st.ID);
  Pass(*s);
  model::SyncRun run = LastRun(st.ID);
  EXPECT_EQ(run.Status, "ok");
  EXPECT_EQ(run.Deleted, 0) << "one pass only marks what is gone";
  auto f0 = Row(st.ID, "/old/f0");
  ASSERT_TRUE(f0);
  EXPECT_EQ(f0->UnavailableReason, kVanishedReason);
  EXPECT_EQ(Row(st.ID, "/back")->UnavailableReason, kVanishedReason);

  // The object comes back before the next pass: its row stays, unmarked.
  Write("back");
  Age(st.ID);
  Pass(*s);
  run = LastRun(st.ID);
  EXPECT_EQ(run.Deleted, 71) << "the folder and its files, confirmed gone twice";
  EXPECT_FALSE(Row(st.ID, "/old"));
  EXPECT_FALSE(Row(st.ID, "/old/f2"));
  auto back = Row(st.ID, "/back");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, backID);
  EXPECT_FALSE(back->Unavailable);
  EXPECT_TRUE(Row(st.ID, "/keep/k0"));
  EXPECT_TRUE(Logged("sync: dropped the row of an object gone from the storage"));
}

// Rows a pass saw but could not mark seen would look gone to its tombstone
// step: the pass fails instead and no row is marked or dropped.
TEST_F(RunTest, UnwrittenSeenMarksFailThePass) {
  for (int i = 0; i < 4; i++) Write("d/f" + std::to_string(i));
  auto s = Syncer(st);
  Pass(*s);
  Age(st.ID);
  s->store = std::make_shared<runTestSeenFails>(store);
  EXPECT_FALSE(s->RunOnce(ctx));
  model::SyncRun run = LastRun(st.ID);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_NE(run.Error.find("sync: seen marks: disk I/O error"), std::string::npos) << run.Error;
  EXPECT_EQ(LiveRows(st.ID), 5);
  EXPECT_TRUE(Row(st.ID, "/d/f0")->UnavailableReason.empty());
  EXPECT_TRUE(Logged("sync: could not record which entries the pass saw"));
}

TEST_F(RunTest, TombstoneGuard) {
  // The previous ok pass saw 10 entries; a pass that sees 7 judges its
  // stale rows, one that sees 6 keeps them all.
  struct Case {
    int removed;
    bool tripped;
  };
  for (Case c : {Case{3, false}, Case{4, true}}) {
    SCOPED_TRACE(c.removed);
    model::Storage s0 = MakeLocal("guard" + std::to_string(c.removed), "");
    fs::remove_all(root);
    for (int i = 0; i < 10; i++) Write("f" + std::to_string(i));
    auto s = Syncer(s0);
    Pass(*s);
    for (int i = 0; i < c.removed; i++) fs::remove(root / ("f" + std::to_string(i)));
    Exec("UPDATE storages SET last_sync_at=NULL WHERE id=?", s0.ID);
    Age(s0.ID);
    Pass(*s);
    model::SyncRun run = LastRun(s0.ID);
    EXPECT_EQ(run.Status, "ok");
    EXPECT_EQ(run.SeenCount, 10 - c.removed);
    EXPECT_EQ(Row(s0.ID, "/f0")->UnavailableReason.empty(), c.tripped);
    EXPECT_TRUE(store->GetStorage(ctx, s0.ID)->LastSyncAt) << "the sync time is recorded either way";
  }
  EXPECT_TRUE(Logged("sync: tombstone guard tripped"));
  EXPECT_TRUE(Logged("seen=6 prev_seen=10"));
}

TEST_F(RunTest, StatStillFindsObjectOrGivesNoAnswer) {
  Write("there");
  auto s = Syncer(st);
  Pass(*s);
  auto row = *Row(st.ID, "/there");
  entryBatch batch;
  ASSERT_TRUE(store->MarkNodeUnavailable(ctx, row.ID, "earlier failure"));
  row = *Row(st.ID, "/there");
  EXPECT_FALSE(s->confirmGone(ctx, row, batch));
  EXPECT_TRUE(Logged("sync: listing missed an object that is still there"));
  EXPECT_FALSE(Row(st.ID, "/there")->Unavailable);
  ASSERT_EQ(batch.states.size(), 1u);
  EXPECT_TRUE(batch.states[0].Changed);

  // A storage that cannot answer marks the row unavailable with its text;
  // the same answer again changes nothing.
  s->driver = std::make_shared<runTestStatFails>(s->driver);
  batch = entryBatch{};
  EXPECT_FALSE(s->confirmGone(ctx, row, batch));
  EXPECT_FALSE(s->confirmGone(ctx, row, batch));
  ASSERT_EQ(batch.states.size(), 2u);
  EXPECT_EQ(batch.states[0].Reason, "open: permission denied");
  EXPECT_TRUE(batch.states[0].Changed);
  EXPECT_FALSE(batch.states[1].Changed);
  EXPECT_EQ(Row(st.ID, "/there")->UnavailableReason, "open: permission denied");
}

TEST_F(RunTest, ScanExclusionsAndBookkeepingFolders) {
  model::Storage ex = MakeLocal("excluding", "node_modules\n/build");
  Write("app/node_modules/lib/x.js");
  Write("app/src/main.js");
  Write("build/out.o");
  Write(".tavmo-trash/123-abcdef__gone.txt");
  Write(".versions/9/1");
  auto s = Syncer(ex);
  Pass(*s);
  EXPECT_TRUE(Row(ex.ID, "/app/src/main.js"));
  EXPECT_FALSE(Row(ex.ID, "/app/node_modules"));
  EXPECT_FALSE(Row(ex.ID, "/app/node_modules/lib/x.js"));
  EXPECT_FALSE(Row(ex.ID, "/build"));
  EXPECT_FALSE(Row(ex.ID, "/.tavmo-trash"));
  EXPECT_FALSE(Row(ex.ID, "/.versions/9/1"));
  EXPECT_EQ(LastRun(ex.ID).SeenCount, 3);

  // A rule that does not compile scans everything.
  model::Storage all = MakeLocal("everything", "*");
  auto s2 = Syncer(all);
  EXPECT_TRUE(Logged("sync: the storage's scan exclusions do not compile; scanning everything"));
  Pass(*s2);
  EXPECT_TRUE(Row(all.ID, "/app/node_modules/lib/x.js"));
}

// Each real folder is walked once, at its own path: links up the tree, to
// the storage's root or around it are not entered; a folder outside the
// storage that links lead to is entered once.
TEST_F(RunTest, FolderLinksNeverWalkAFolderTwice) {
  Write("a/b/f");
  Write("c/g");
  fs::path outside = root.parent_path() / (root.filename().string() + "-outside");
  fs::remove_all(outside);
  fs::create_directories(outside / "o");
  std::ofstream(outside / "o" / "h") << "h";
  std::error_code ec;
  fs::create_directory_symlink(root / "a", root / "a" / "b" / "up", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink("../..", root / "a" / "b" / "top", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink(root, root / "root", ec);
  ASSERT_FALSE(ec) << ec.message();
  // Met before the folder it leads to, in listing and depth order.
  fs::create_directory_symlink(root / "c", root / "a" / "alias", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink(outside, root / "out1", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink(outside, root / "c" / "out2", ec);
  ASSERT_FALSE(ec) << ec.message();
  model::Storage ln = MakeLocal("links", "");
  nlohmann::json cfg = {{"path", root.string()}, {"follow_symlinks", true}};
  ln.ConfigJSON = cfg.dump();
  auto s = Syncer(ln);
  Pass(*s);
  EXPECT_EQ(LastRun(ln.ID).Status, "ok");
  for (const char* real : {"/a/b/f", "/c/g"}) EXPECT_TRUE(Row(ln.ID, real)) << real;
  for (const char* again : {"/a/b/up/b", "/a/b/top/a", "/root/a", "/root/c", "/a/alias/g"})
    EXPECT_FALSE(Row(ln.ID, again)) << again;
  // The outside folder once, through whichever link came first.
  int outsideRows = (Row(ln.ID, "/out1/o/h") ? 1 : 0) + (Row(ln.ID, "/c/out2/o/h") ? 1 : 0);
  EXPECT_EQ(outsideRows, 1);
  fs::remove_all(outside);
}

TEST_F(RunTest, StoppedRunsAreRecordedAsAborted) {
  Write("f");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"deadline", "interrupted: the scan ran past its time limit"},
      {"cancel", "interrupted: the scan was stopped before it finished (server shutdown or storage change)"},
      {"deferred",
       "deferred: a change to the storage (a folder moved or deleted object by object) held its row gate; the next "
       "pass walks it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Storage s0 = MakeLocal(std::string("stop-") + c.name, "");
    auto s = Syncer(s0);
    // A change holds the gate, so the walk waits for its first judgement.
    rowgate::Release change = rowgate::Move(s0.ID);
    base::Context runCtx = ctx;
    base::CancelFunc cancel = [] {};
    std::string what = c.name;
    if (what == "deadline") {
      std::tie(runCtx, cancel) = base::WithTimeout(ctx, base::milliseconds(100));
    } else if (what == "cancel") {
      std::tie(runCtx, cancel) = base::WithCancel(ctx);
      std::thread([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
      }).detach();
    } else {
      s->judgeWait = base::milliseconds(100);
    }
    auto r = s->RunOnce(runCtx);
    change();
    cancel();
    EXPECT_FALSE(r);
    model::SyncRun run = LastRun(s0.ID);
    EXPECT_EQ(run.Status, "aborted");
    EXPECT_EQ(run.Error, c.text);
    EXPECT_TRUE(run.FinishedAt);
    EXPECT_FALSE(store->GetStorage(ctx, s0.ID)->LastSyncAt);
  }
}

TEST_F(RunTest, FencedFolderIsLeftForTheNextPass) {
  Write("moving/a");
  Write("moving/b");
  Write("still");
  for (int i = 0; i < 20; i++) Write("keep/k" + std::to_string(i));
  auto s = Syncer(st);
  Pass(*s);
  fs::remove_all(root / "moving");
  fs::remove(root / "still");
  auto fence = rowgate::FenceCtx(ctx, st.ID, {"/moving"});
  ASSERT_TRUE(fence);
  Age(st.ID);
  Pass(*s);
  (*fence)();
  EXPECT_TRUE(Row(st.ID, "/moving/a")->UnavailableReason.empty()) << "fenced rows are not judged";
  EXPECT_EQ(Row(st.ID, "/still")->UnavailableReason, kVanishedReason);
}

}  // namespace
}  // namespace tavmo::sync
