// The loops that follow change events: the local file system's and a
// driver's own stream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "content/sync/sync_fixture.h"
#include "content/sync/watchset.h"
#include "kit/netfs/netfs.h"

namespace tavmo::sync {
namespace {

using namespace std::chrono_literals;

class WatchLoopTest : public SyncTest {
 protected:
  void TearDown() override {
    stopLoop();
    netfs::SetProbeForTest(nullptr);
    SyncTest::TearDown();
  }
  // Runs fn (a loop of s) on a task with a loop context of its own.
  void startLoop(std::shared_ptr<storageSyncer> s, std::function<void(storageSyncer&)> fn) {
    auto [c, cancel] = base::WithCancel(ctx);
    s->ctx = c;
    cancel_ = cancel;
    loop_ = std::thread([s, fn] { fn(*s); });
  }
  void stopLoop() {
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
    cancel_ = nullptr;
  }
  // Waits (bounded) until the storage has at least n finished runs.
  bool waitRuns(int64_t storage_id, int64_t n, base::Duration most = base::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + most;
    while (std::chrono::steady_clock::now() < end) {
      if (FinishedRuns(storage_id) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool waitLogged(const std::string& text) {
    for (int i = 0; i < 500 && !Logged(text); i++) std::this_thread::sleep_for(10ms);
    return Logged(text);
  }
  std::shared_ptr<storageSyncer> fsSyncer(const std::string& exclude = "") {
    model::Storage s = exclude.empty() ? st : MakeLocal("excl", exclude, "fsnotify");
    auto sy = Syncer(s);
    sy->debounce = 400ms;
    return sy;
  }

  base::CancelFunc cancel_;
  std::thread loop_;
};

TEST_F(WatchLoopTest, ABurstOfChangesGivesOnePassAfterTheDebounce) {
  Mkdir("a/b");
  auto s = fsSyncer();
  s->debounce = 1s;
  startLoop(s, [](storageSyncer& x) { x.loopFSNotify(); });
  ASSERT_TRUE(waitRuns(st.ID, 1)) << "the first pass runs at once";

  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) Write("a/b/f" + std::to_string(i));
  auto burst = std::chrono::steady_clock::now() - first;
  ASSERT_TRUE(waitRuns(st.ID, 2));
  auto took = std::chrono::steady_clock::now() - first;
  EXPECT_GE(took, 1s) << "the pass waits for the debounce";
  // The window does not slide: a burst within one window is one pass, and a
  // burst that outlasts it (a busy machine writes 1,000 files slowly) is one
  // pass per window it spans, never more.
  std::this_thread::sleep_for(1500ms);
  int64_t windows = 1 + std::chrono::duration_cast<std::chrono::seconds>(burst).count();
  if (burst < 1s) {
    EXPECT_EQ(FinishedRuns(st.ID), 2);
  } else {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(burst).count();
    EXPECT_LE(FinishedRuns(st.ID), 1 + windows) << "the burst took " << ms << " ms";
  }
  EXPECT_TRUE(Row(st.ID, "/a/b/f999"));

  // A folder made after start is watched from its creation on.
  int64_t runs = FinishedRuns(st.ID);
  Mkdir("later");
  ASSERT_TRUE(waitRuns(st.ID, runs + 1));
  Write("later/inner.txt");
  ASSERT_TRUE(waitRuns(st.ID, runs + 2));
  EXPECT_TRUE(Row(st.ID, "/later/inner.txt"));

  // A tree moved in is watched all the way down.
  fs::path outside = fs::path(dir_) / "outside";
  fs::create_directories(outside / "x" / "y");
  fs::rename(outside, root / "moved");
  ASSERT_TRUE(waitRuns(st.ID, runs + 3));
  Write("moved/x/y/deep.txt");
  ASSERT_TRUE(waitRuns(st.ID, runs + 4));
  EXPECT_TRUE(Row(st.ID, "/moved/x/y/deep.txt"));
}

TEST_F(WatchLoopTest, BookkeepingAndExcludedChangesStartNoPassTheRootDoes) {
  Mkdir(".versions/3");
  Mkdir("cache/tmp");
  Mkdir("docs");
  auto s = fsSyncer("cache/");
  startLoop(s, [](storageSyncer& x) { x.loopFSNotify(); });
  ASSERT_TRUE(waitRuns(s->storage.ID, 1));
  Write(".versions/3/v1");
  Write(".versions/new");
  Write("cache/tmp/t");
  Write("cache/c");
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(FinishedRuns(s->storage.ID), 1);

  fs::permissions(root, fs::perms::others_read, fs::perm_options::remove);
  ASSERT_TRUE(waitRuns(s->storage.ID, 2)) << "a change of the root folder itself counts";
}

TEST_F(WatchLoopTest, ARefusedPassIsASkippedTickUntilTheNextEvent) {
  auto s = fsSyncer();
  startLoop(s, [](storageSyncer& x) { x.loopFSNotify(); });
  ASSERT_TRUE(waitRuns(st.ID, 1));
  // The first pass's row is written before it lets go of the storage.
  bool held = false;
  for (int i = 0; i < 500 && !(held = s->tryRun()); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(held) << "a manual scan holds the storage";
  Write("x");
  EXPECT_TRUE(waitLogged("sync: tick skipped, the previous run is still in progress"));
  s->releaseRun();
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(FinishedRuns(st.ID), 1) << "not retried";
  EXPECT_EQ(s->failures, 0);
  Write("y");
  ASSERT_TRUE(waitRuns(st.ID, 2));
}

TEST_F(WatchLoopTest, UntrustedFileSystemsArePolled) {
  struct Case {
    std::function<base::Result<netfs::Probed>(const std::string&)> probe;
    std::string line;
  } cases[] = {
      {[](const std::string&) -> base::Result<netfs::Probed> { return netfs::Probed{"nfs4", false}; },
       "reason=network_fs fs_type=NFS"},
      {[](const std::string&) -> base::Result<netfs::Probed> { return base::Fail("statfs: no answer"); },
       "reason=unknown_fs"},
  };
  for (const auto& c : cases) {
    netfs::SetProbeForTest(c.probe);
    auto s = fsSyncer();
    int64_t before = FinishedRuns(st.ID);
    startLoop(s, [](storageSyncer& x) { x.loopFSNotify(); });
    ASSERT_TRUE(waitRuns(st.ID, before + 1)) << "the poll loop's first pass";
    stopLoop();
    EXPECT_TRUE(Logged("sync: fsnotify mode on a filesystem a watch cannot be trusted on; scanning at the "
                       "storage's interval instead"));
    EXPECT_TRUE(Logged(c.line)) << log.Text();
  }
  // A probe slower than its limit cannot tell.
  netfs::SetProbeForTest([](const std::string&) -> base::Result<netfs::Probed> {
    std::this_thread::sleep_for(300ms);
    return netfs::Probed{"ext4", true};
  });
  EXPECT_EQ(watchUntrusted(root.string(), 50ms).first, kWatchUnknownFS);
  netfs::SetProbeForTest(nullptr);
  EXPECT_EQ(watchUntrusted(root.string()), std::make_pair(std::string(), std::string()));
}

// A driver that is not the local one; with a stream, its events are
// pushed by the test.
class streamDriver : public forwardingDriver, public storage::Watcher {
 public:
  explicit streamDriver(storage::DriverPtr inner, bool failSubscribe = false)
      : forwardingDriver(std::move(inner)), failSubscribe_(failSubscribe) {}

  struct queue : storage::EventQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<storage::Event> evs;
    bool closed = false;
    base::CancelRegistration reg;
    bool Next(storage::Event& ev) override {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return closed || !evs.empty(); });
      if (evs.empty()) return false;
      ev = evs.front();
      evs.pop_front();
      return true;
    }
    void push(storage::Event ev) {
      std::lock_guard l(mu);
      evs.push_back(std::move(ev));
      cv.notify_all();
    }
    void close() {
      std::lock_guard l(mu);
      closed = true;
      cv.notify_all();
    }
  };
  base::Result<std::shared_ptr<storage::EventQueue>> Subscribe(const base::Context& c) override {
    if (failSubscribe_) return base::Fail("stream: refused");
    auto q = std::make_shared<queue>();
    q->reg = c.OnCancel([q] { q->close(); });
    std::lock_guard l(mu_);
    q_ = q;
    return std::shared_ptr<storage::EventQueue>(q);
  }
  std::shared_ptr<queue> subscribed() {
    std::lock_guard l(mu_);
    return q_;
  }

 private:
  bool failSubscribe_;
  std::mutex mu_;
  std::shared_ptr<queue> q_;
};

TEST_F(WatchLoopTest, ADriverStreamIsFollowedWithTheDebounceThenPolled) {
  auto s = fsSyncer();
  auto d = std::make_shared<streamDriver>(s->driver);
  s->driver = d;
  startLoop(s, [](storageSyncer& x) { x.loopFSNotify(); });
  ASSERT_TRUE(waitRuns(st.ID, 1));
  EXPECT_TRUE(Logged("sync: driver is not local but streams its own changes - using them"));
  std::shared_ptr<streamDriver::queue> q;
  for (int i = 0; i < 500 && !(q = d->subscribed()); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(q);
  // Not filtered by the scan rule: a bookkeeping path counts too.
  for (int i = 0; i < 50; i++) q->push({"create", "/.versions/f" + std::to_string(i), ""});
  ASSERT_TRUE(waitRuns(st.ID, 2));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(FinishedRuns(st.ID), 2);
  EXPECT_TRUE(Logged("sync: driver event"));

  q->close();
  EXPECT_TRUE(waitLogged("sync: driver watch stream ended, falling back to poll"));
  ASSERT_TRUE(waitRuns(st.ID, 3)) << "the poll loop's first pass";
}

TEST_F(WatchLoopTest, DriversWithoutAStreamOrARefusedOneArePolled) {
  auto s = fsSyncer();
  s->driver = std::make_shared<forwardingDriver>(s->driver);
  startLoop(s, [](storageSyncer& x) { x.loopFSNotify(); });
  ASSERT_TRUE(waitRuns(st.ID, 1));
  stopLoop();
  EXPECT_TRUE(Logged("sync: fsnotify mode requested but the driver is not local and streams no changes - falling "
                     "back to poll"));

  auto r = fsSyncer();
  r->driver = std::make_shared<streamDriver>(r->driver, true);
  startLoop(r, [](storageSyncer& x) { x.loopFSNotify(); });
  ASSERT_TRUE(waitRuns(st.ID, 3)) << "the stream loop's first pass, then the poll loop's";
  EXPECT_TRUE(Logged("sync: driver watch failed, falling back to poll"));
}

TEST(WatchedPaths, RelevanceInsideTheRoot) {
  auto rule = scanrule::FromConfig(storage::Config{{"scan_exclude", "cache/\n*.tmp"}});
  ASSERT_TRUE(rule);
  struct Case {
    std::string path;
    bool relevant;
  } cases[] = {
      {"/srv/files", true},          {"/srv/files/", true},           {"/srv/files/a/b.txt", true},
      {"/srv/files/.versions/3", false}, {"/srv/files/a/.thumbs", false}, {"/srv/files/cache/x", false},
      {"/srv/files/a/b.tmp", false}, {"/srv/other/a", false},        {"/srv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(watched("/srv/files", c.path, *rule), c.relevant) << c.path;
}

}  // namespace
}  // namespace tavmo::sync
