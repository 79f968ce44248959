// The lazy catalogue's watch set on a real folder tree.
#include "content/sync/watchset.h"
#include "catalogue/db/store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue/db/store_codecs.h"
#include "content/sync/sync_fixture.h"
#include "kit/netfs/netfs.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::sync {
namespace {

using namespace std::chrono_literals;

class WatchSetTest : public SyncTest {
 protected:
  void TearDown() override {
    stopLoop();
    set.reset();
    netfs::SetProbeForTest(nullptr);
    SyncTest::TearDown();
  }
  watchOwner owner(int64_t maxWatches = 8, base::Duration ttl = base::minutes(60)) {
    watchOwner o;
    o.storageID = st.ID;
    o.storageName = st.Name;
    o.label = std::to_string(st.ID);
    o.maxWatches = maxWatches;
    o.watchTTL = ttl;
    o.store = store;
    o.rule = *scanrule::FromConfig(storage::Config{{"scan_exclude", "cache/"}});
    o.request = [this](const std::string& folder) {
      std::lock_guard l(mu);
      requests.push_back({folder, std::chrono::steady_clock::now()});
    };
    o.gauge = [this](const std::string& label, int64_t n) {
      std::lock_guard l(mu);
      gauges.push_back(n);
    };
    o.log = log.TextLogger();
    o.quiet = 200ms;
    o.maxWait = 1s;
    return o;
  }
  void make(watchOwner o) {
    set = newWatchSet(std::move(o), root.string());
    auto st = set->start();
    ASSERT_TRUE(st) << st.error().message();
  }
  void startLoop() {
    auto [c, cancel] = base::WithCancel(ctx);
    cancel_ = cancel;
    loop_ = std::thread([this, c = c] { set->loop(c); });
  }
  void stopLoop() {
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
    cancel_ = nullptr;
  }
  // A folder that was listed, with its row.
  void listed(const std::string& folder) {
    Mkdir(folder.substr(1));
    model::CatalogueFolder f;
    f.StorageID = st.ID;
    f.Path = folder;
    f.PathHash = pathkey::Hash(st.ID, folder == "/" ? "" : folder);
    f.Depth = db::CatalogueFolderDepth(folder);
    f.State = std::string(model::CatalogueFolderCatalogued);
    f.ReconciledAt = base::Now();
    ASSERT_TRUE(store->RecordCatalogueFolder(ctx, f));
  }
  void watchConfirmed(const std::string& folder) {
    set->add(folder);
    set->confirm(ctx, folder);
  }
  model::CatalogueFolder row(const std::string& folder) {
    auto r = store->GetCatalogueFolder(ctx, st.ID, pathkey::Hash(st.ID, folder == "/" ? "" : folder));
    EXPECT_TRUE(r && *r) << folder;
    return r && *r ? **r : model::CatalogueFolder{};
  }
  std::vector<std::string> requested() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [f, at] : requests) out.push_back(f);
    return out;
  }
  bool waitRequested(const std::string& folder, base::Duration most = 3s) {
    auto end = std::chrono::steady_clock::now() + most;
    while (std::chrono::steady_clock::now() < end) {
      auto r = requested();
      if (std::find(r.begin(), r.end(), folder) != r.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<watchSet> set;
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> requests;
  std::vector<int64_t> gauges;
  base::CancelFunc cancel_;
  std::thread loop_;
};

TEST_F(WatchSetTest, TheBudgetReleasesTheFolderUsedLongestAgo) {
  for (const char* f : {"/a", "/b", "/c", "/d"}) listed(f);
  make(owner(2));
  watchConfirmed("/a");
  EXPECT_EQ(row("/a").State, model::CatalogueFolderWatched);
  EXPECT_FALSE(row("/a").ReconcileOnOpen);
  watchConfirmed("/b");
  set->touch("/a");
  watchConfirmed("/c");
  EXPECT_TRUE(set->has("/a"));
  EXPECT_FALSE(set->has("/b")) << "touching a before c releases b";
  EXPECT_EQ(row("/b").State, model::CatalogueFolderCatalogued);
  EXPECT_TRUE(row("/b").ReconcileOnOpen);
  EXPECT_FALSE(row("/b").WatchedAt);

  // A watch placed but never confirmed goes without a row write, and an
  // unconfirmed watch makes no folder current.
  set->add("/d");
  EXPECT_FALSE(set->has("/d"));
  EXPECT_EQ(set->count(), 2);
  EXPECT_FALSE(set->has("/a")) << "a was used longest ago now";
  EXPECT_EQ(row("/a").State, model::CatalogueFolderCatalogued);
  watchConfirmed("/a");
  EXPECT_FALSE(set->has("/c"));
  EXPECT_EQ(row("/d").State, model::CatalogueFolderCatalogued);
  EXPECT_FALSE(row("/d").ReconcileOnOpen) << "an unconfirmed watch leaves its row alone";
  std::lock_guard l(mu);
  ASSERT_FALSE(gauges.empty());
  EXPECT_EQ(gauges.back(), 2);
}

TEST_F(WatchSetTest, WithinRemoveUnderAndLinks) {
  for (const char* f : {"/a", "/a/b", "/ab", "/c"}) listed(f);
  fs::create_directory_symlink(root / "c", root / "lnk");
  make(owner());
  for (const char* f : {"/c", "/ab", "/a/b", "/a"}) watchConfirmed(f);
  EXPECT_EQ(set->within("/a"), (std::vector<std::string>{"/a", "/a/b"}));
  EXPECT_EQ(set->within("/"), (std::vector<std::string>{"/a", "/a/b", "/ab", "/c"}));
  EXPECT_TRUE(set->within("/x").empty());

  set->removeUnder("/a");
  EXPECT_EQ(set->within("/"), (std::vector<std::string>{"/ab", "/c"}));
  EXPECT_EQ(row("/a").State, model::CatalogueFolderWatched) << "rows under a removed folder are not written";
  set->remove("/ab");
  EXPECT_EQ(row("/ab").State, model::CatalogueFolderCatalogued);
  EXPECT_TRUE(row("/ab").ReconcileOnOpen);

  // Never through a link: the folder stays unwatched.
  set->add("/lnk");
  set->add("/lnk/");
  set->add("/missing");
  EXPECT_EQ(set->count(), 1);
  set->close();
  EXPECT_EQ(set->count(), 0);
  set->add("/c");
  EXPECT_EQ(set->count(), 0) << "a closed set ignores adds";
}

TEST_F(WatchSetTest, ChangesMarkTheirWatchedFolderForAReconcile) {
  for (const char* f : {"/a", "/p", "/p/q", "/other"}) listed(f);
  make(owner());
  watchConfirmed("/a");
  watchConfirmed("/p");
  watchConfirmed("/p/q");
  startLoop();

  Write("a/new.txt");
  ASSERT_TRUE(waitRequested("/a"));
  // Bookkeeping, excluded and unwatched changes mark nothing.
  Write("a/.versions/v", "1");
  Write("a/cache/x", "1");
  Write("other/y", "1");
  std::this_thread::sleep_for(700ms);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(requests.size(), 1u);
    requests.clear();
  }
  // A watched folder moved away loses its watch (its row asks for a
  // reconcile on open) and marks its watched parent.
  fs::rename(root / "p" / "q", root / "moved");
  ASSERT_TRUE(waitRequested("/p"));
  for (int i = 0; i < 100 && set->has("/p/q"); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(set->has("/p/q"));
  EXPECT_EQ(row("/p/q").State, model::CatalogueFolderCatalogued);
  EXPECT_TRUE(row("/p/q").ReconcileOnOpen);
  EXPECT_TRUE(set->has("/p"));
}

TEST_F(WatchSetTest, ContinuingChangesAreReconciledAtMostEveryMaxWait) {
  listed("/busy");
  auto o = owner();
  o.quiet = 500ms;
  o.maxWait = 1500ms;
  make(std::move(o));
  watchConfirmed("/busy");
  startLoop();
  auto t0 = std::chrono::steady_clock::now();
  auto lastWrite = t0;
  int writes = 0;
  while (std::chrono::steady_clock::now() - t0 < 3500ms) {
    Write("busy/f", std::to_string(writes++));
    lastWrite = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1500ms);
  // A change every 50 ms never leaves the folder quiet for 500 ms: it is
  // reconciled when its first pending change is 1.5 s old (not once per
  // change, nor never), and once more after the changes stop.
  std::lock_guard l(mu);
  size_t during = 0, after = 0;
  for (const auto& [folder, at] : requests) (at <= lastWrite ? during : after)++;
  EXPECT_GE(during, 1u);
  EXPECT_LE(during, 10u) << writes << " changes";
  EXPECT_EQ(after, 1u);
  EXPECT_GE(requests.back().second - lastWrite, 400ms) << "the last waits for the quiet time";
}

TEST_F(WatchSetTest, IdleWatchesAreSwept) {
  EXPECT_EQ(watchSweepPeriod(base::minutes(1)), 15s);
  EXPECT_EQ(watchSweepPeriod(base::minutes(60)), 60s);
  EXPECT_EQ(watchSweepPeriod(base::seconds(2)), 1s);
  listed("/idle");
  make(owner(8, 300ms));
  watchConfirmed("/idle");
  startLoop();
  for (int i = 0; i < 300 && !row("/idle").ReconcileOnOpen; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(set->count(), 0);
  EXPECT_TRUE(row("/idle").ReconcileOnOpen) << "released once swept";
}

// Whether this process may make a user namespace and set its inotify watch
// limit there (a child tries, so nothing here changes).
bool canLimitWatches() {
  pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a new user namespace, the kernel's room for inotify watches is limit.
bool limitWatches(int limit) {
  if (unshare(CLONE_NEWUSER) != 0) return false;
  auto put = [](const char* file, const std::string& text) {
    int fd = ::open(file, O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  };
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 0 1") &&
         put("/proc/self/gid_map", "0 0 1") && put("/proc/sys/user/max_inotify_watches", std::to_string(limit));
}

TEST_F(WatchSetTest, AKernelOutOfRoomMakesTheBudgetFull) {
  if (!canLimitWatches()) GTEST_SKIP() << "no user namespace can be made here to lower the inotify watch limit";
  for (const char* f : {"a", "b", "c", "d", "e"}) Mkdir(f);
  // A forked child has one thread, as a new user namespace needs.
  pid_t pid = fork();
  if (pid == 0) {
        if (!limitWatches(3)) _exit(2);
        watchOwner o = owner(8);
        o.store = nullptr;  // nothing here is confirmed, so no row is written
        auto ws = newWatchSet(std::move(o), root.string());
        if (!ws->start()) _exit(3);
        for (const char* f : {"/a", "/b", "/c", "/d"}) ws->add(f);
        if (ws->count() != 3 || !ws->within("/d").empty()) _exit(4);
        if (!Logged("sync: lazy: the kernel refused another watch; treating the watch budget as full")) _exit(5);
        // The next open makes room by releasing the folder used longest ago.
        ws->add("/e");
        if (ws->count() != 3 || ws->within("/e").empty() || !ws->within("/a").empty()) _exit(6);
        _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit set, 3: no start, 4: over the room, 5: no warning, 6: no room made";
}

TEST_F(WatchSetTest, WatchingIsOffWhereItCannotBeTrusted) {
  auto none = newWatchSet(owner(), "");
  auto st = none->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the storage has no local root");
  EXPECT_EQ(none->offReason(), std::make_pair(std::string(kWatchUnavailable), std::string()));

  netfs::SetProbeForTest([](const std::string&) -> base::Result<netfs::Probed> { return netfs::Probed{"cifs", false}; });
  auto net = newWatchSet(owner(), root.string());
  st = net->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the storage is on a network filesystem (CIFS): a change made on another machine never reaches a watch");
  EXPECT_EQ(net->offReason(), std::make_pair(std::string(kWatchNetworkFS), std::string("CIFS")));
  listed("/a");
  net->add("/a");
  EXPECT_EQ(net->count(), 0) << "without a watcher adds are ignored";

  netfs::SetProbeForTest([](const std::string&) -> base::Result<netfs::Probed> { return base::Fail("no answer"); });
  auto unknown = newWatchSet(owner(), root.string());
  st = unknown->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "could not tell which filesystem the storage is on, so a watch there cannot be trusted");
  EXPECT_EQ(unknown->offReason().first, kWatchUnknownFS);
}

}  // namespace
}  // namespace tavmo::sync
