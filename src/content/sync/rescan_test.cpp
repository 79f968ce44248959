// Targeted folder rescans and changes reported from outside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "content/sync/agents.h"
#include "content/sync/lazy.h"
#include "content/sync/sync_fixture.h"
#include "content/sync/watchset.h"

namespace tavmo::sync {
namespace {

using namespace std::chrono_literals;

TEST(ScopePath, CleansAndRefuses) {
  struct Case {
    std::string in;
    std::string out;  // or the error's text
    bool ok;
  } cases[] = {
      {"", "", true},
      {"/", "", true},
      {".", "", true},
      {"a//b/./c", "/a/b/c", true},
      {"a\\b", "/a\\b", true},
      {".tavmo-open/x", "/.tavmo-open/x", true},
      {"a/..", "sync: not a folder that can be rescanned: \"a/..\" climbs out with \"..\"", false},
      {"x/../y", "sync: not a folder that can be rescanned: \"x/../y\" climbs out with \"..\"", false},
      {"x\\..\\y", "sync: not a folder that can be rescanned: \"x\\\\..\\\\y\" climbs out with \"..\"", false},
      {std::string("a\0b", 3), "sync: not a folder that can be rescanned: the path contains a NUL byte", false},
      {".versions/3",
       "sync: not a folder that can be rescanned: /.versions/3 is tavmo's own bookkeeping, not a folder of the storage",
       false},
      {"/a/.tavmo-trash",
       "sync: not a folder that can be rescanned: /a/.tavmo-trash is tavmo's own bookkeeping, not a folder of the "
       "storage",
       false},
      {".thumbs\\x",
       "sync: not a folder that can be rescanned: /.thumbs\\x is tavmo's own bookkeeping, not a folder of the storage",
       false},
  };
  for (const auto& c : cases) {
    auto r = ScopePath(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_EQ(r.error().message(), c.out);
      EXPECT_TRUE(base::Is(r.error(), kErrNotAFolder));
    }
  }
}

TEST(ScopePath, OutermostFoldersAndParents) {
  EXPECT_EQ(outermostFolders({"/ab", "/a/b", "/a"}), (std::vector<std::string>{"/a", "/ab"}));
  EXPECT_EQ(outermostFolders({"/x", "/", "/a"}), (std::vector<std::string>{"/"}));
  EXPECT_EQ(outermostFolders({"/a", "/a"}), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(parentFolder("/a"), "/");
  EXPECT_EQ(parentFolder("/a/b/c"), "/a/b");
  FolderRescan r{"/a", 3, 1, 0, 0, 0, ""};
  EXPECT_EQ(nlohmann::json(r).dump(), R"({"added":1,"path":"/a","reconciled":0,"removed":0,"scanned":3,"updated":0})");
  r.RemovalSkipped = "why";
  EXPECT_EQ(nlohmann::json(r)["removal_skipped"], "why");
}

class RescanTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    od = MakeLocal("od", "", "ondemand");
  }
  void TearDown() override {
    if (w) w->Stop();
    w.reset();
    SyncTest::TearDown();
  }
  void startWorker() {
    w = std::make_unique<Worker>(store, base::seconds(900), nullptr, log.TextLogger());
    ASSERT_TRUE(w->Start(ctx));
  }
  void files(const std::string& folder, int n, const std::string& ext = "") {
    for (int i = 0; i < n; i++) Write(folder + "/f" + std::to_string(i) + ext);
  }
  void drop(const std::string& folder, int from, int to) {
    for (int i = from; i < to; i++) fs::remove(root / folder / ("f" + std::to_string(i)));
  }
  model::Storage od;
  std::unique_ptr<Worker> w;
};

TEST_F(RescanTest, TheRemovalGuardCountsWhatTheCatalogueHolds) {
  files("g", 100);
  startWorker();
  ASSERT_TRUE(w->Trigger(ctx, od.ID));
  ASSERT_EQ(LiveRows(od.ID), 101);

  // Each rescan below starts in a later second than the rows were seen.
  drop("g", 0, 31);
  Age(od.ID);
  auto [seen69, st] = w->RescanFolder(ctx, od.ID, "g");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen69.Scanned, 69);
  EXPECT_EQ(seen69.Removed, 0);
  EXPECT_EQ(seen69.RemovalSkipped,
            "the listing saw 69 of the 100 entries the catalogue holds below this folder, under 70%; nothing was "
            "removed");
  EXPECT_TRUE(Logged("sync: folder rescan removed nothing"));

  Write("g/f30");
  Age(od.ID);
  auto [seen70, st70] = w->RescanFolder(ctx, od.ID, "/g/");
  ASSERT_TRUE(st70);
  EXPECT_EQ(seen70.Scanned, 70);
  EXPECT_TRUE(seen70.RemovalSkipped.empty());
  // Gone rows are marked on their first confirmation and dropped on the
  // next.
  Age(od.ID);
  auto [again, st2] = w->RescanFolder(ctx, od.ID, "g");
  ASSERT_TRUE(st2);
  EXPECT_EQ(again.Removed, 30);
  EXPECT_EQ(LiveRows(od.ID), 71);
  EXPECT_TRUE(Logged("sync: folder rescanned"));

  Write("g/new");
  auto [added, st3] = w->RescanFolder(ctx, od.ID, "g");
  ASSERT_TRUE(st3);
  EXPECT_EQ(added.Added, 1);
  EXPECT_TRUE(Row(od.ID, "/g/new"));
  EXPECT_EQ(Row(od.ID, "/g/new")->OwnerID.value_or(0), 0) << "rows a rescan adds are nobody's";
}

TEST_F(RescanTest, StaleRowsTheRuleSkipsLeaveTheCount) {
  files("s", 10);
  files("s", 10, ".tmp");
  startWorker();
  ASSERT_TRUE(w->Trigger(ctx, od.ID));
  // The storage now excludes the .tmp files its catalogue still holds.
  auto cfg = nlohmann::json::parse(od.ConfigJSON.text);
  cfg["scan_exclude"] = "*.tmp";
  od.ConfigJSON = cfg.dump();
  w->RemoveStorage(od.ID);
  ASSERT_TRUE(w->AddStorage(ctx, od));
  drop("s", 0, 3);
  Age(od.ID);
  auto [res, st] = w->RescanFolder(ctx, od.ID, "/s");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.Scanned, 7);
  EXPECT_TRUE(res.RemovalSkipped.empty()) << res.RemovalSkipped << ": 7 of 10, not of 20";
}

TEST_F(RescanTest, AFolderPartlyListedRemovesNothing) {
  files("p", 5);
  Mkdir("p/sub");
  Write("p/sub/x");
  auto s = Syncer(od);
  ASSERT_TRUE(s->RunOnce(ctx));
  drop("p", 0, 5);
  // A driver that cannot list one subfolder.
  struct failing : forwardingDriver {
    using forwardingDriver::forwardingDriver;
    base::Result<std::vector<storage::Object>> List(const base::Context& c, std::string_view f) override {
      if (f == "/p/sub") return base::Fail("list: i/o error");
      return forwardingDriver::List(c, f);
    }
  };
  s->driver = std::make_shared<failing>(s->driver);
  Age(od.ID);
  auto [res, st] = s->rescanFolder(ctx, "/p");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.Removed, 0);
  EXPECT_EQ(res.RemovalSkipped, "part of the folder could not be listed; nothing was removed");
  EXPECT_TRUE(Row(od.ID, "/p/f0"));
}

TEST_F(RescanTest, RefusalsOfARescan) {
  model::Storage ex = MakeLocal("ex", "skip/", "ondemand");
  Write("a/file");
  Mkdir("skip/x");
  startWorker();
  ASSERT_TRUE(w->Trigger(ctx, od.ID));
  struct Case {
    int64_t storage;
    std::string path;
    const base::Sentinel* is;
    std::string text;
    std::string resultPath;
  } cases[] = {
      {od.ID, "/", &kErrNotAFolder, "sync: not a folder that can be rescanned: the storage root is a full scan", "/"},
      {od.ID, "a/../..", &kErrNotAFolder, "sync: not a folder that can be rescanned: \"a/../..\" climbs out with \"..\"",
       "a/../.."},
      {ex.ID, "skip/x", &kErrNotAFolder,
       "sync: not a folder that can be rescanned: /skip/x is excluded from scanning on this storage", "/skip/x"},
      {od.ID, "/a/file", &kErrPathIsFile, "sync: the path is a file, not a folder: /a/file", "/a/file"},
      {od.ID, "/nope", &kErrFolderNotCatalogued, "sync: the folder is not in the catalogue: /nope", "/nope"},
      {9999, "/a", &kErrNoSyncer, "sync: no syncer for storage", "/a"},
  };
  for (const auto& c : cases) {
    auto [res, st] = w->RescanFolder(ctx, c.storage, c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_TRUE(base::Is(st.error(), *c.is)) << c.path;
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_EQ(res.Path, c.resultPath);
  }
}

TEST_F(RescanTest, ReportedChangesRescanTheNearestCataloguedFolder) {
  Write("a/old");
  Write("ab/old");
  startWorker();
  ASSERT_TRUE(w->Trigger(ctx, od.ID));
  Write("a/b/c/new");
  Write("ab/more");
  auto out = w->ExternalChanges(ctx, od.ID, {"/a/b/c", "/a/b", "ab", "/.versions/1", "../x"});
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.LeftOver.empty());
  EXPECT_TRUE(Row(od.ID, "/a/b/c/new")) << "rescanned from /a, the nearest catalogued folder";
  EXPECT_TRUE(Row(od.ID, "/ab/more"));
  EXPECT_EQ(FinishedRuns(od.ID), 1) << "no full scan";

  // A folder below nothing catalogued but the root starts a full scan.
  model::Storage empty = MakeLocal("empty", "", "ondemand");
  ASSERT_TRUE(w->AddStorage(ctx, empty));
  out = w->ExternalResync(ctx, empty.ID, {"/new"});
  ASSERT_TRUE(out.Err);
  for (int i = 0; i < 500 && FinishedRuns(empty.ID) == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FinishedRuns(empty.ID), 1);

  auto none = w->ExternalChanges(ctx, 9999, {"/a"});
  ASSERT_FALSE(none.Err);
  EXPECT_TRUE(AgentStorageGone(none.Err.error()));
}

TEST_F(RescanTest, ABusyStorageHandsEveryFolderBack) {
  Write("a/x");
  startWorker();
  ASSERT_TRUE(w->Trigger(ctx, od.ID));
  // A manual scan waits behind a held row gate, holding the storage.
  rowgate::Release change = rowgate::Move(od.ID);
  ASSERT_TRUE(w->StartScan(od.ID, base::seconds(60)).value());
  auto agents = AgentRescanner(w.get());
  auto h = agents->ExternalChanges(ctx, od.ID, {"/c", "/a", "/b"});
  EXPECT_FALSE(h.Err);
  EXPECT_EQ(h.LeftOver, (std::vector<std::string>{"/a", "/b", "/c"}));
  change();
}

TEST_F(RescanTest, ALazyCatalogueRefreshesInsteadOfRescanning) {
  model::Storage lz = MakeLocal("lz", "", "lazy");
  for (const char* f : {"a", "a/b", "ab", "c"}) Mkdir(f);
  auto s = Syncer(lz);
  s->makeWatch = newWatchSet;
  auto lc = newLazyCatalogue(s.get(), [] { return std::shared_ptr<ChangeEmitter>(); }, base::seconds(900));
  ASSERT_TRUE(lc->watch);
  ASSERT_TRUE(lc->watch->start());
  for (const char* f : {"/a", "/a/b", "/ab", "/c"}) lc->watch->add(f);
  auto queued = [&] {
    std::vector<std::string> out;
    while (auto it = lc->next()) {
      EXPECT_EQ(it->why, kReasonWatch);
      out.push_back(it->dir);
    }
    return out;
  };
  refreshExternal(*lc, {"/a", "/a/b"}, true);
  EXPECT_EQ(queued(), (std::vector<std::string>{"/a", "/a/b"}));
  refreshExternal(*lc, {"/x", "/ab"}, false);
  EXPECT_EQ(queued(), (std::vector<std::string>{"/x", "/ab"}));
  refreshExternal(*lc, {"/"}, true);
  EXPECT_EQ(queued().size(), 4u);
  lc->watch->close();
}

}  // namespace
}  // namespace tavmo::sync
