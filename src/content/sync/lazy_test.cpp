// The lazy catalogue: configuration, the request queue, folder reconciles
// with their delete guard and absorption, announcements, the filler and
// coverage.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "content/writepath/writepath.h"
#include "catalogue/db/store.h"
#include "content/search/index.h"
#include "content/sync/lazy.h"
#include "content/sync/sync_fixture.h"

namespace tavmo::sync {
namespace {

using namespace std::chrono_literals;

// Watches in memory: add places an unconfirmed watch, confirm marks the
// row watched as the real set does.
class memWatch final : public watchSet {
 public:
  explicit memWatch(watchOwner o) : owner(std::move(o)) {}
  base::Status start() override { return base::Ok(); }
  void close() override {}
  std::pair<std::string, std::string> offReason() const override { return {"", ""}; }
  void setOff(std::string, std::string) override {}
  void add(std::string_view f) override {
    std::lock_guard lock(mu);
    entries.try_emplace(std::string(f), false);
    added.emplace_back(f);
  }
  void confirm(const base::Context& ctx, std::string_view f) override {
    std::lock_guard lock(mu);
    auto it = entries.find(std::string(f));
    if (it == entries.end()) return;
    it->second = true;
    std::string p(f);
    (void)owner.store->SetCatalogueFolderWatch(ctx, owner.storageID,
                                               pathkey::Hash(owner.storageID, p == "/" ? "" : p), base::Now(), false);
  }
  bool has(std::string_view f) const override {
    std::lock_guard lock(mu);
    auto it = entries.find(std::string(f));
    return it != entries.end() && it->second;
  }
  void touch(std::string_view f) override {
    std::lock_guard lock(mu);
    touched.emplace_back(f);
  }
  int64_t count() const override {
    std::lock_guard lock(mu);
    return static_cast<int64_t>(entries.size());
  }
  std::vector<std::string> within(std::string_view) const override { return {}; }
  void remove(std::string_view f) override {
    std::lock_guard lock(mu);
    entries.erase(std::string(f));
  }
  void removeUnder(std::string_view f) override {
    std::lock_guard lock(mu);
    removedUnder.emplace_back(f);
  }
  void loop(const base::Context& ctx) override { ctx.Wait(); }

  watchOwner owner;
  mutable std::mutex mu;
  std::map<std::string, bool> entries;
  std::vector<std::string> added, touched, removedUnder;
};

// The local driver, with a hook run before every listing.
class hookedDriver final : public storage::Driver {
 public:
  hookedDriver(storage::DriverPtr d, std::string name = "local") : inner(std::move(d)), name_(std::move(name)) {}
  storage::Capabilities Capabilities() const override { return inner->Capabilities(); }
  base::Status Init(const base::Context& ctx, const storage::Config& c) override { return inner->Init(ctx, c); }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view folder) override {
    lists++;
    if (onList) onList(folder);
    return inner->List(ctx, folder);
  }
  std::string Name() const override { return name_; }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view p) override { return inner->Read(ctx, p); }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view p) override { return inner->Stat(ctx, p); }

  storage::DriverPtr inner;
  std::string name_;
  std::atomic<int> lists{0};
  std::function<void(std::string_view)> onList;
};

class recordingEmitter final : public ChangeEmitter {
 public:
  void EmitChange(int64_t, const std::string& folder, const realtime::ChangeEvent& ev) override {
    std::lock_guard lock(mu);
    seen.push_back(folder + (ev.Derived ? " derived " : " ") + ev.Action);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class LazyTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    lst = MakeLocal("lazy", "", "lazy");
  }
  // A catalogue over lst; watching with an in-memory set.
  std::shared_ptr<lazyCatalogue> Lazy(bool watching = true, const std::string& config = "") {
    if (!config.empty()) {
      auto cfg = nlohmann::json::parse(lst.ConfigJSON.text);
      cfg.update(nlohmann::json::parse(config));
      lst.ConfigJSON = cfg.dump();
    }
    sy = Syncer(lst);
    sy->makeWatch = nullptr;
    if (watching) {
      sy->makeWatch = [this](watchOwner o, std::string) {
        auto w = std::make_unique<memWatch>(std::move(o));
        mem = w.get();
        return w;
      };
    }
    auto lc = newLazyCatalogue(sy.get(), [this] { return emitter; }, base::seconds(900));
    sy->lazy.store(lc);
    return lc;
  }
  std::optional<model::CatalogueFolder> Folder(const std::string& p) {
    auto f = store->GetCatalogueFolder(ctx, lst.ID, pathkey::Hash(lst.ID, p == "/" ? "" : p));
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : std::nullopt;
  }
  std::string State(const std::string& p) {
    auto f = Folder(p);
    return f ? f->State : "none";
  }
  folderResult Reconcile(lazyCatalogue& lc, const std::string& p, std::string_view why) {
    auto r = lc.reconcile(ctx, p, why);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(folderResult{});
  }
  // n files "f0".."f(n-1)" in folder, catalogued by one reconcile.
  void Files(lazyCatalogue& lc, const std::string& folder, int n) {
    for (int i = 0; i < n; i++) Write(folder + "/f" + std::to_string(i));
    Reconcile(lc, "/" + folder, kReasonFill);
  }
  void MoveAway(const std::string& folder, int n) {
    fs::create_directories(fs::path(dir_) / "away");
    for (int i = 0; i < n; i++) {
      std::string name = "f" + std::to_string(i);
      fs::rename(root / folder / name, fs::path(dir_) / "away" / (folder + name));
    }
  }
  int64_t LiveUnder(const std::string& folder) {
    auto rows = store->ListNodesUnder(ctx, lst.ID, folder, false);
    EXPECT_TRUE(rows);
    return rows ? static_cast<int64_t>(rows->size()) - 1 : -1;
  }

  model::Storage lst;
  std::shared_ptr<storageSyncer> sy;
  memWatch* mem = nullptr;
  std::shared_ptr<recordingEmitter> emitter = std::make_shared<recordingEmitter>();
};

TEST(LazyConfig, KeysAndDefaults) {
  model::Storage st;
  st.SyncIntervalS = 900;
  struct Case {
    std::string config;
    std::string fill;
    int64_t maxWatches;
    base::Duration ttl;
  } cases[] = {
      {R"({})", "background", 1024, 60min},
      {R"({"lazy_fill":"on_open","lazy_max_watches":2,"lazy_watch_ttl":1})", "on_open", 2, 1min},
      {R"({"lazy_fill":"ON_OPEN","lazy_max_watches":0})", "background", 1024, 60min},
      {R"({"lazy_fill":"","lazy_max_watches":-5})", "background", 1024, 60min},
      {R"({"lazy_max_watches":"many","lazy_watch_ttl":" 15 "})", "background", 1024, 15min},
      {R"({"lazy_max_watches":7.9,"lazy_watch_ttl":"15m"})", "background", 7, 60min},
  };
  for (const auto& c : cases) {
    lazyConfig got = lazyConfigOf(st, nlohmann::json::parse(c.config), base::seconds(60));
    EXPECT_EQ(got.fill, c.fill) << c.config;
    EXPECT_EQ(got.maxWatches, c.maxWatches) << c.config;
    EXPECT_EQ(got.watchTTL, c.ttl) << c.config;
    EXPECT_EQ(got.refreshAge, base::seconds(900)) << c.config;
  }
  st.SyncIntervalS = 4;
  EXPECT_EQ(lazyConfigOf(st, {}, base::Duration::zero()).refreshAge, base::seconds(900));
  EXPECT_EQ(lazyConfigOf(st, {}, base::seconds(120)).refreshAge, base::seconds(120));
  st.SyncIntervalS = 5;
  EXPECT_EQ(lazyConfigOf(st, {}, base::seconds(120)).refreshAge, base::seconds(5));
}

TEST_F(LazyTest, QueueKeepsOneEntryPerFolderAndServesByPriority) {
  auto lc = Lazy();
  lc->request("/x", kReasonFill);
  lc->request("x/", kReasonFill);
  lc->request("/y", kReasonFill);
  lc->request("/x", kReasonOpen);
  lc->request("/x", kReasonWatch);  // lower: kept as "open"
  ASSERT_EQ(lc->queue.size(), 2u);
  EXPECT_EQ(lc->queue[0].dir, "/x");
  EXPECT_EQ(lc->queue[0].why, "open");
  lc->queue.clear();
  lc->queued.clear();

  lc->request("/a", kReasonFill);
  lc->request("/b", kReasonWatch);
  lc->request("/c", kReasonOpen);
  lc->request("/d", kReasonOpen);
  std::vector<std::string> order;
  while (auto item = lc->next()) order.push_back(item->dir);
  EXPECT_EQ(order, (std::vector<std::string>{"/c", "/d", "/b", "/a"}));
  EXPECT_FALSE(lc->pending());
}

TEST_F(LazyTest, ReconcileCataloguesAFolderAndDiscoversItsChildren) {
  Write("docs/a.txt");
  Write("docs/sub/deep/b.txt");
  Mkdir("empty");
  Write("top.txt");
  auto lc = Lazy();
  folderResult r = Reconcile(*lc, "docs", kReasonFill);
  EXPECT_TRUE(r.First);
  EXPECT_EQ(r.Entries, 2);
  EXPECT_EQ(r.Added, 2);
  EXPECT_EQ(r.ChildDirs, (std::vector<std::string>{"/docs/sub"}));
  EXPECT_TRUE(Row(lst.ID, "/docs")) << "the folder's chain of rows is made";
  EXPECT_TRUE(Row(lst.ID, "/docs/a.txt"));
  EXPECT_FALSE(Row(lst.ID, "/docs/sub/deep")) << "one folder at a time";
  EXPECT_EQ(State("/docs"), "catalogued");
  EXPECT_EQ(State("/docs/sub"), "uncatalogued");
  EXPECT_EQ(Folder("/docs")->Entries, 2);
  EXPECT_EQ(Folder("/docs")->Depth, 1);

  folderResult again = Reconcile(*lc, "/docs", kReasonRefresh);
  EXPECT_FALSE(again.First);
  EXPECT_EQ(again.Added + again.Updated + again.Removed, 0);

  folderResult e = Reconcile(*lc, "/empty", kReasonFill);
  EXPECT_EQ(e.Entries, 0);
  EXPECT_EQ(State("/empty"), "catalogued");

  folderResult rt = Reconcile(*lc, "/", kReasonFill);
  EXPECT_EQ(rt.Entries, 3);
  EXPECT_TRUE(Row(lst.ID, "/top.txt"));
  EXPECT_EQ(State("/"), "catalogued");
  EXPECT_EQ(State("/docs"), "catalogued") << "discovery never downgrades a row";

  folderResult gone = Reconcile(*lc, "/nowhere", kReasonFill);
  EXPECT_TRUE(gone.Gone);
  EXPECT_EQ(State("/nowhere"), "none");
}

TEST_F(LazyTest, ExcludedFoldersAreRefusedButTheRootNever) {
  lst = MakeLocal("lazyx", "skipme/**", "lazy");
  Write("skipme/a");
  auto lc = Lazy();
  auto r = lc->reconcile(ctx, "/skipme", kReasonFill);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrFolderExcluded));
  EXPECT_TRUE(lc->reconcile(ctx, "/", kReasonFill));
  lc->subtree(ctx, "/skipme");
  lc->wg.Wait();
  EXPECT_FALSE(Logged("a sync pair's folder is fully catalogued")) << "an excluded pair root is not walked";
  EXPECT_EQ(State("/skipme"), "none") << "the root listing leaves excluded folders out";
}

TEST_F(LazyTest, OpenedFolderIsWatchedThenCostsNothing) {
  Write("docs/a.txt");
  auto lc = Lazy();
  lc->opened(ctx, "docs");
  EXPECT_TRUE(lc->active());
  auto item = lc->next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->why, "open");
  Reconcile(*lc, item->dir, item->why);
  EXPECT_EQ(mem->added, (std::vector<std::string>{"/docs"})) << "watched before its listing";
  EXPECT_EQ(State("/docs"), "watched");
  EXPECT_TRUE(Folder("/docs")->VisitedAt);
  EXPECT_TRUE(lc->current("/docs"));

  lc->opened(ctx, "/docs");
  lc->opened(ctx, "/docs");
  EXPECT_FALSE(lc->pending()) << "a current folder queues nothing";
  EXPECT_EQ(mem->touched.size(), 2u);
  {
    std::lock_guard lock(lc->mu);
    EXPECT_EQ(lc->visits.size(), 1u);
  }
  // A later reconcile keeps the watched state.
  Write("docs/b.txt");
  Reconcile(*lc, "/docs", kReasonWatch);
  EXPECT_EQ(State("/docs"), "watched");

  // Held back: no longer current, each open asks again (merged).
  lc->setHeldBack("/docs", true);
  lc->opened(ctx, "/docs");
  lc->opened(ctx, "/docs");
  EXPECT_EQ(lc->queue.size(), 1u);

  // Without a watch set every open asks for a reconcile.
  auto plain = Lazy(false);
  Reconcile(*plain, "/docs", kReasonOpen);
  EXPECT_FALSE(plain->current("/docs"));
  plain->opened(ctx, "/docs");
  EXPECT_TRUE(plain->pending());
}

TEST_F(LazyTest, DeletePassGuard) {
  // (catalogued children, moved away, held back, rows left).
  struct Case {
    int files;
    int away;
    int64_t held;
    int64_t left;
  } cases[] = {{100, 40, 40, 100}, {100, 30, 0, 70}, {10, 9, 0, 1}};
  for (const auto& c : cases) {
    std::string folder = "d" + std::to_string(c.files) + "_" + std::to_string(c.away);
    auto lc = Lazy();
    Files(*lc, folder, c.files);
    MoveAway(folder, c.away);
    folderResult r = Reconcile(*lc, "/" + folder, kReasonWatch);
    EXPECT_EQ(r.HeldBack, c.held) << folder;
    EXPECT_EQ(r.Removed, c.files - c.left) << folder;
    EXPECT_EQ(LiveUnder("/" + folder), c.left) << folder;
    EXPECT_EQ(Folder("/" + folder)->HeldBack, c.held) << folder;
    EXPECT_EQ(lc->isHeldBack("/" + folder), c.held > 0) << folder;
  }
  EXPECT_TRUE(Logged("sync: lazy: deletions held back, the listing saw too little of this folder"));

  // A root that lists nothing while children are catalogued deletes nothing.
  auto lc = Lazy();
  Reconcile(*lc, "/", kReasonFill);
  int64_t before = LiveRows(lst.ID);
  for (const auto& e : std::vector<fs::directory_entry>(fs::directory_iterator(root), {})) fs::remove_all(e.path());
  folderResult r = Reconcile(*lc, "/", kReasonWatch);
  EXPECT_GT(r.HeldBack, 0);
  EXPECT_EQ(LiveRows(lst.ID), before);
}

TEST_F(LazyTest, VanishedSubfolderTakesItsRowsAndFolderRows) {
  Write("p/q/r/x.txt");
  auto lc = Lazy();
  Reconcile(*lc, "/p", kReasonFill);
  Reconcile(*lc, "/p/q", kReasonFill);
  Reconcile(*lc, "/p/q/r", kReasonFill);
  fs::remove_all(root / "p" / "q");
  folderResult r = Reconcile(*lc, "/p", kReasonWatch);
  EXPECT_EQ(r.Removed, 3);
  EXPECT_FALSE(Row(lst.ID, "/p/q/r/x.txt"));
  EXPECT_EQ(State("/p/q"), "none");
  EXPECT_EQ(State("/p/q/r"), "none");
  EXPECT_EQ(mem->removedUnder, (std::vector<std::string>{"/p/q"}));
}

TEST_F(LazyTest, RequestsDuringAReconcileAreAbsorbedIntoAtMostThreePasses) {
  Write("busy/a");
  auto lc = Lazy();
  auto hooked = std::make_shared<hookedDriver>(sy->driver);
  sy->driver = hooked;
  std::vector<bool> absorbed;
  int during = 1;
  hooked->onList = [&](std::string_view) {
    if (during-- <= 0) return;
    auto r = lc->reconcile(ctx, "/busy", kReasonWatch);
    absorbed.push_back(r && r->Deduped);
  };
  Reconcile(*lc, "/busy", kReasonFill);
  EXPECT_EQ(hooked->lists.load(), 2) << "one more pass for one absorbed request";
  EXPECT_EQ(absorbed, (std::vector<bool>{true}));

  hooked->lists = 0;
  during = 5;
  absorbed.clear();
  Reconcile(*lc, "/busy", kReasonFill);
  EXPECT_EQ(hooked->lists.load(), 3) << "three passes at most";
  EXPECT_EQ(lc->reconciles.load(), 2) << "absorbed requests are not counted";
  EXPECT_TRUE(lc->running.empty());

  // An open absorbed into a fill still confirms the watch.
  hooked->lists = 0;
  during = 1;
  hooked->onList = [&](std::string_view) {
    if (during-- > 0) (void)lc->reconcile(ctx, "/busy", kReasonOpen);
  };
  Reconcile(*lc, "/busy", kReasonFill);
  EXPECT_EQ(State("/busy"), "watched");
}

TEST_F(LazyTest, ConcurrentReconcilesStampUnchangedRowsSeenAndKeepNoMarks) {
  auto lc = Lazy();
  const int folders = 4, files = 30;
  for (int d = 0; d < folders; d++) Files(*lc, "d" + std::to_string(d), files);
  Reconcile(*lc, "/", kReasonFill);
  ASSERT_EQ(sy->seenWaiting(), 0u);
  Age(lst.ID);
  const base::Time before = base::Now() - base::seconds(600);
  ASSERT_TRUE(store->ListStaleNodes(ctx, lst.ID, before).value_or(std::vector<model::Node>{}).size() >
              static_cast<size_t>(folders * files));

  // Serving, filling and pair walks reconcile at once; every row is unchanged.
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; t++) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        std::string p = (t + i) % (folders + 1) == folders ? "/" : "/d" + std::to_string((t + i) % (folders + 1));
        auto r = lc->reconcile(ctx, p, t % 2 ? kReasonPair : kReasonFill);
        EXPECT_TRUE(r) << r.error().message();
      }
    });
  }
  for (auto& t : tasks) t.join();

  EXPECT_EQ(sy->seenWaiting(), 0u) << "every reconcile writes its marks";
  auto stale = store->ListStaleNodes(ctx, lst.ID, before);
  ASSERT_TRUE(stale) << stale.error().message();
  for (const auto& n : *stale) ADD_FAILURE() << n.Path << " was listed unchanged but not stamped seen";
}

TEST_F(LazyTest, Announcements) {
  Write("shown/a");
  Write("quiet/a");
  auto lc = Lazy();
  Reconcile(*lc, "/shown", kReasonOpen);
  EXPECT_EQ(emitter->take(), (std::vector<std::string>{"shown derived modify"}));
  Reconcile(*lc, "/quiet", kReasonFill);
  EXPECT_TRUE(emitter->take().empty()) << "a first fill nobody looks at";
  Reconcile(*lc, "/quiet", kReasonRefresh);
  EXPECT_TRUE(emitter->take().empty()) << "nothing changed";
  Write("quiet/b");
  Reconcile(*lc, "/quiet", kReasonRefresh);
  EXPECT_EQ(emitter->take(), (std::vector<std::string>{"quiet modify"}));
  Reconcile(*lc, "/", kReasonPair);
  EXPECT_EQ(emitter->take(), (std::vector<std::string>{" derived modify"})) << "the root is the empty path";
}

TEST_F(LazyTest, FenceDefersTheFolderAndHidesFencedChildren) {
  Write("f/keep");
  Write("f/moving/x");
  auto lc = Lazy();
  Reconcile(*lc, "/f", kReasonFill);
  {
    auto fence = rowgate::FenceCtx(ctx, lst.ID, {"/f/moving"});
    ASSERT_TRUE(fence);
    fs::remove_all(root / "f" / "moving");
    folderResult r = Reconcile(*lc, "/f", kReasonWatch);
    EXPECT_EQ(r.Removed, 0);
    EXPECT_TRUE(Row(lst.ID, "/f/moving")) << "a fenced child is never judged missing";
    auto deferred = lc->reconcile(ctx, "/f/moving", kReasonWatch);
    ASSERT_FALSE(deferred);
    EXPECT_TRUE(base::Is(deferred.error(), rowgate::kErrDeferred));
    (*fence)();
  }
}

TEST_F(LazyTest, FillerCataloguesEverythingAndConvergesOnce) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 2; j++) Write("t" + std::to_string(i) + "/u" + std::to_string(j) + "/file");
  auto lc = Lazy(false);
  auto [c, cancel] = base::WithCancel(ctx);
  std::thread filler([&, c = c] { lc->fillLoop(c); });
  bool done = false;
  for (int i = 0; i < 500 && !done; i++) {
    std::this_thread::sleep_for(10ms);
    done = lc->converged.load();
  }
  cancel();
  filler.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(lc->fillerState(), "converged");
  auto counts = store->CountCatalogueFolders(ctx, lst.ID);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Catalogued, 10);
  EXPECT_EQ(counts->Uncatalogued, 0);
  EXPECT_TRUE(Row(lst.ID, "/t2/u1/file"));
  EXPECT_TRUE(store->GetStorage(ctx, lst.ID).value().LastSyncAt) << "convergence records the last sync";
  EXPECT_EQ(log.Text().find("sync: lazy: the whole storage is catalogued"),
            log.Text().rfind("sync: lazy: the whole storage is catalogued"));
  EXPECT_TRUE(Logged("folders=10"));
  EXPECT_FALSE(lc->checkConverged(ctx)) << "once per catalogue";
  // Convergence recomputed folder sizes.
  EXPECT_EQ(Row(lst.ID, "/t0").value().Size, 2);
}

// Records, for every node handed to it, whether another connection could
// read the node's row by then (whether its transaction had committed).
class committedIndex final : public search::Index {
 public:
  explicit committedIndex(std::shared_ptr<db::Store> s) : store(std::move(s)) {}
  base::Status IndexNodes(const base::Context&, const std::vector<model::Node>& nodes) override {
    for (const auto& n : nodes) {
      auto row = store->GetNode(base::Background(), n.ID);
      std::lock_guard lock(mu);
      (row ? committed : uncommitted).push_back(n.Path);
    }
    return base::Ok();
  }
  base::Status DeleteNode(const base::Context&, int64_t) override { return base::Ok(); }
  std::shared_ptr<db::Store> store;
  std::mutex mu;
  std::vector<std::string> committed, uncommitted;
};

TEST_F(LazyTest, TheFillersGroupsHandOffOnlyCommittedRowsAndServeOpensAfterwards) {
  for (int i = 0; i < 6; i++) Write("d" + std::to_string(i) + "/file");
  auto lc = Lazy();
  auto index = std::make_shared<committedIndex>(store);
  sy->index = index;
  auto hooked = std::make_shared<hookedDriver>(sy->driver);
  sy->driver = hooked;
  // An open of /d2 arrives while the filler lists it: absorbed by the
  // running reconcile, it is queued again instead of being served inside
  // the filler's open transaction.
  std::atomic<bool> absorbed{false};
  hooked->onList = [&](std::string_view folder) {
    if (rowgate::Clean(folder) != "/d2" || absorbed.exchange(true)) return;
    auto r = lc->reconcile(ctx, "/d2", kReasonOpen);
    EXPECT_TRUE(r && r->Deduped);
  };
  auto [c, cancel] = base::WithCancel(ctx);
  std::thread filler([&, c = c] { lc->fillLoop(c); });
  std::optional<lazyItem> queued;
  std::vector<std::string> addedBefore;
  for (int i = 0; i < 1000 && !lc->converged.load(); i++) {
    if (!queued && (queued = lc->next())) {
      std::lock_guard lock(mem->mu);
      addedBefore = mem->added;
    }
    std::this_thread::sleep_for(5ms);
  }
  cancel();
  filler.join();
  ASSERT_TRUE(lc->converged.load());
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->dir, "/d2");
  EXPECT_EQ(queued->why, kReasonOpen);
  EXPECT_TRUE(addedBefore.empty()) << "nothing was watched inside the filler's transaction";
  EXPECT_TRUE(index->uncommitted.empty()) << index->uncommitted.front();
  EXPECT_EQ(index->committed.size(), 12u) << "6 folders and their files";
  for (int i = 0; i < 6; i++) EXPECT_EQ(State("/d" + std::to_string(i)), "catalogued");
}

TEST_F(LazyTest, FillerBacksOffARootItCannotList) {
  auto lc = Lazy(false);
  auto hooked = std::make_shared<hookedDriver>(sy->driver);
  sy->driver = hooked;
  fs::remove_all(root);
  auto [c, cancel] = base::WithCancel(ctx);
  std::thread filler([&, c = c] { lc->fillLoop(c); });
  for (int i = 0; i < 500 && hooked->lists.load() == 0; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  cancel();
  filler.join();
  EXPECT_EQ(hooked->lists.load(), 1) << "the next try waits 10 s";
  EXPECT_EQ(lc->fillerState(), "idle");
  EXPECT_FALSE(lc->converged.load());
}

TEST_F(LazyTest, FillBatchesSkipRecentFailuresAndRefreshStaleFolders) {
  auto lc = Lazy(false);
  auto first = lc->nextFillBatch(ctx);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].dir, "/");
  for (int i = 0; i < 300; i++) Mkdir("m" + std::to_string(1000 + i));
  Reconcile(*lc, "/", kReasonFill);
  auto batch = lc->nextFillBatch(ctx);
  ASSERT_EQ(batch.size(), 64u);
  EXPECT_EQ(batch[0].dir, "/m1000");
  {
    std::lock_guard lock(lc->mu);
    for (int i = 0; i < 256; i++) lc->failed["/m" + std::to_string(1000 + i)] = base::Now();
  }
  Exec("UPDATE catalogue_folders SET reconciled_at=datetime('now','-20 minutes') WHERE storage_id=? AND path='/'",
       lst.ID);
  auto stale = lc->nextFillBatch(ctx);
  ASSERT_EQ(stale.size(), 1u) << "the uncatalogued rows read all failed lately";
  EXPECT_EQ(stale[0].dir, "/");
  EXPECT_EQ(stale[0].why, "refresh");
  EXPECT_FALSE(lc->handledSince(ctx, "/", kReasonRefresh));
  EXPECT_TRUE(lc->handledSince(ctx, "/", kReasonFill));
  EXPECT_FALSE(lc->handledSince(ctx, "/m1000", kReasonFill));
}

TEST_F(LazyTest, PairWalkListsOnlyWhatIsNotFresh) {
  Write("pair/a/b/file");
  Write("pair/c/file");
  auto lc = Lazy(false);
  auto hooked = std::make_shared<hookedDriver>(sy->driver);
  sy->driver = hooked;
  auto walk = [&] {
    lc->subtree(ctx, "/pair");
    lc->subtree(ctx, "/pair");  // one walk per root at a time
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard lock(lc->mu);
        if (lc->pairs.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    lc->wg.Wait();
  };
  walk();
  EXPECT_EQ(hooked->lists.load(), 4);
  EXPECT_TRUE(Row(lst.ID, "/pair/a/b/file"));
  hooked->lists = 0;
  walk();
  EXPECT_EQ(hooked->lists.load(), 0) << "a tree catalogued within the refresh age is not listed again";
  EXPECT_TRUE(Logged("folders=4"));
}

TEST_F(LazyTest, CoverageAndPartialSizes) {
  Write("a/x/file");
  Write("b/file");
  Mkdir("c");
  auto lc = Lazy(true, R"({"lazy_fill":"on_open"})");
  Reconcile(*lc, "/", kReasonOpen);
  Reconcile(*lc, "/a", kReasonFill);
  CatalogueCoverage cov = lc->coverage(ctx);
  EXPECT_FALSE(cov.Complete);
  EXPECT_EQ(cov.Reason, "lazy_on_open");
  EXPECT_EQ(cov.PendingFolders, 3);  // /a/x, /b, /c
  EXPECT_EQ(cov.CataloguedFolders, 2);
  EXPECT_EQ(cov.WatchedFolders, 1);
  nlohmann::json j = cov;
  EXPECT_EQ(j.dump(),
            R"({"catalogued_folders":2,"complete":false,"fill":"on_open","filler":"off","max_watches":1024,)"
            R"("mode":"lazy","pending_folders":3,"reason":"lazy_on_open","reconciles":2,"watched_folders":1})");

  auto partial = lc->sizePartial(ctx, {"/a", "/b", "a/x", "/"}, 500);
  EXPECT_EQ(partial, (std::map<std::string, bool>{{"/", true}, {"/a", true}, {"/a/x", true}, {"/b", true}}));
  Reconcile(*lc, "/a/x", kReasonFill);
  Reconcile(*lc, "/b", kReasonFill);
  EXPECT_EQ(lc->coverage(ctx).PendingFolders, 3) << "counts are reused for two seconds";
  lc->countsAt.reset();
  partial = lc->sizePartial(ctx, {"/a", "/b"}, 500);
  EXPECT_EQ(partial, (std::map<std::string, bool>{{"/a", false}, {"/b", false}}));
  std::vector<std::string> many(600, "/a");
  for (int i = 0; i < 600; i++) many[i] = "/n" + std::to_string(i);
  many[0] = "/a";
  many[599] = "/b";
  partial = lc->sizePartial(ctx, many, 500);
  EXPECT_FALSE(partial["/a"]);
  EXPECT_TRUE(partial["/b"]) << "past the limit a folder is partial unchecked";

  Reconcile(*lc, "/c", kReasonFill);
  lc->countsAt.reset();
  cov = lc->coverage(ctx);
  EXPECT_TRUE(cov.Complete);
  EXPECT_EQ(cov.Reason, "");
  partial = lc->sizePartial(ctx, many, 500);
  EXPECT_FALSE(partial["/b"]) << "on a complete storage every listed folder is checked";
  EXPECT_TRUE(partial["/n7"]);
}

TEST_F(LazyTest, WorkerServesLazyStoragesAndAnswersForOthers) {
  Write("w/file");
  Worker w(store, base::seconds(900), nullptr, log.TextLogger());
  ASSERT_TRUE(w.Start(ctx));
  EXPECT_EQ(w.CatalogueCurrent(st.ID, "/"), (std::pair<bool, bool>{false, false})) << "a poll storage";
  EXPECT_FALSE(w.CatalogueSizePartial(ctx, st.ID, {"/"}));
  model::Storage fresh = st;
  fresh.LastSyncAt.reset();
  ASSERT_TRUE(w.CatalogueCoverage(ctx, fresh));
  EXPECT_EQ(w.CatalogueCoverage(ctx, fresh)->Reason, "first_scan");
  fresh.LastSyncAt = base::Now();
  EXPECT_FALSE(w.CatalogueCoverage(ctx, fresh));

  for (int i = 0; i < 500 && !w.CatalogueCurrent(lst.ID, "/").first; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(w.CatalogueCurrent(lst.ID, "/").first);
  w.CatalogueOpened(lst.ID, "/w");
  for (int i = 0; i < 500 && State("/w") != "watched"; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(State("/w"), "watched") << "an opened folder is watched";
  EXPECT_TRUE(Row(lst.ID, "/w/file"));
  auto [status, lazy] = w.CatalogueStatus(ctx, lst.ID);
  EXPECT_TRUE(lazy);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Mode, "lazy");
  EXPECT_EQ(status->WatchOff, "") << "the worker's lazy storages watch their opened folders";
  EXPECT_TRUE(Logged("sync: lazy catalogue started"));
  w.Stop();
  EXPECT_FALSE(w.CatalogueCurrent(lst.ID, "/").first) << "unpublished when the loop ends";
}

TEST_F(LazyTest, OpenedFoldersAreWatchedWithinTheBudget) {
  auto cfg = nlohmann::json::parse(lst.ConfigJSON.text);
  cfg["lazy_max_watches"] = 2;
  cfg["lazy_fill"] = "on_open";
  lst.ConfigJSON = cfg.dump();
  Exec("UPDATE storages SET config_json=? WHERE id=?", lst.ConfigJSON.text, lst.ID);
  for (const char* f : {"d1", "d2", "d3"}) Write(std::string(f) + "/old");
  Worker w(store, base::seconds(900), nullptr, log.TextLogger());
  ASSERT_TRUE(w.Start(ctx));
  auto waitState = [&](const std::string& p, const std::string& want) {
    for (int i = 0; i < 300 && State(p) != want; i++) std::this_thread::sleep_for(10ms);
    return State(p);
  };
  for (int i = 0; i < 500 && !w.CatalogueStatus(ctx, lst.ID).second; i++) std::this_thread::sleep_for(10ms);
  w.CatalogueOpened(lst.ID, "/d1");
  EXPECT_EQ(waitState("/d1", "watched"), "watched");
  EXPECT_TRUE(w.CatalogueCurrent(lst.ID, "/d1").second);

  // A file made there by another program is catalogued by the watch.
  Write("d1/new.txt");
  bool seen = false;
  for (int i = 0; i < 300 && !(seen = Row(lst.ID, "/d1/new.txt").has_value()); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(seen) << "within 3 s";

  // Two more folders opened: the first is released.
  w.CatalogueOpened(lst.ID, "/d2");
  EXPECT_EQ(waitState("/d2", "watched"), "watched");
  w.CatalogueOpened(lst.ID, "/d3");
  EXPECT_EQ(waitState("/d3", "watched"), "watched");
  EXPECT_EQ(waitState("/d1", "catalogued"), "catalogued");
  EXPECT_TRUE(Folder("/d1")->ReconcileOnOpen);
  EXPECT_FALSE(w.CatalogueCurrent(lst.ID, "/d1").second);
  w.Stop();
}

TEST_F(LazyTest, OtherDriversArePolledAndScansRecordFolderRows) {
  Write("s/t/file");
  sy = Syncer(lst);
  sy->driver = std::make_shared<hookedDriver>(sy->driver, "webdav");
  sy->recordFolders = true;
  auto [c, cancel] = base::WithCancel(ctx);
  sy->ctx = c;
  std::thread loop([&] { sy->Loop(); });
  for (int i = 0; i < 500 && State("/s/t") != "catalogued"; i++) std::this_thread::sleep_for(10ms);
  cancel();
  loop.join();
  EXPECT_TRUE(Logged("sync: lazy mode is for local storages only; falling back to poll"));
  EXPECT_EQ(State("/"), "catalogued");
  EXPECT_EQ(State("/s/t"), "catalogued");
  EXPECT_EQ(Folder("/s")->Entries, 1);
}

}  // namespace
}  // namespace tavmo::sync
