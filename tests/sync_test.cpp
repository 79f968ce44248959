// The real executable following a real folder: first pass, removals with
// their vanished marks, the tombstone guard, scan exclusions and a run cut
// short by SIGKILL.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunRow {
  int64_t id = 0;
  std::string status;
  std::string error;
  int64_t seen = 0, added = 0, deleted = 0;
  bool finished = false;
};

class SyncExe : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testproc::FreshDir(std::string("sync_exe_") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(files());
    fs::create_directories(data());
  }
  void TearDown() override {
    proc_.reset();
    fs::remove_all(work_);
  }
  fs::path files() const { return work_ / "files"; }
  fs::path data() const { return work_ / "data"; }
  fs::path db() const { return data() / "instance.sqlite"; }

  // Starts the server on the shared data folder; the first start seeds the
  // storage on files() with the given extra configuration.
  void Start(const std::string& extra_config = "", const std::vector<std::string>& extra_env = {}) {
    proc_.reset();
    std::string cfg = "{\"path\":\"" + files().string() + "\"" + extra_config + "}";
    std::vector<std::string> env = {"TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_CONFIG=" + cfg,
                                    "TAVMO_ADMIN_PASSWORD=sync-test-password-1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    testproc::Options o{env, {"serve"}, "sync", std::nullopt, data()};
    proc_ = std::make_unique<testproc::Process>(TAVMO_BIN, std::move(o));
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  // The first start makes the storage; the second follows it in fsnotify
  // mode.
  void StartFSNotify(const std::vector<std::string>& extra_env = {}) {
    Start();
    ASSERT_TRUE(Eventually([&] { return Scalar("SELECT COUNT(*) FROM storages") >= 1; })) << proc_->Log();
    Stop();
    Execute("UPDATE storages SET sync_mode='fsnotify'");
    Start("", extra_env);
  }
  void Stop() {
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    // Rows seen by the next pass get a later second than this one's.
    std::this_thread::sleep_for(1100ms);
  }
  // The first start seeds the storage (lazily catalogued) on the empty
  // files(); from the next start on it is polled.
  void Seed(const std::string& extra_config = "") {
    Start(extra_config);
    Stop();
    Execute("UPDATE storages SET sync_mode='poll'");
  }

  int64_t Scalar(const std::string& q) {
    sqlite3* h = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(h, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
  }
  void Execute(const std::string& q) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    char* err = nullptr;
    int rc = sqlite3_exec(h, q.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }
  std::optional<RunRow> Run(int64_t id) {
    sqlite3* h = nullptr;
    std::optional<RunRow> out;
    if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    std::string q =
        "SELECT id, status, COALESCE(error,''), seen_count, added, deleted, finished_at IS NOT NULL FROM sync_runs "
        "WHERE id=" + std::to_string(id);
    if (sqlite3_prepare_v2(h, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      RunRow r;
      r.id = sqlite3_column_int64(st, 0);
      r.status = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      r.error = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      r.seen = sqlite3_column_int64(st, 3);
      r.added = sqlite3_column_int64(st, 4);
      r.deleted = sqlite3_column_int64(st, 5);
      r.finished = sqlite3_column_int(st, 6) != 0;
      out = r;
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  int64_t MaxRun() { return std::max<int64_t>(0, Scalar("SELECT COALESCE(MAX(id),0) FROM sync_runs")); }
  // The first run after `after` once it has finished.
  RunRow NextRun(int64_t after) {
    for (int i = 0; i < 6000; i++) {
      auto r = Run(after + 1);
      if (r && r->finished) return *r;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no finished run after " << after << "\n" << proc_->Log();
    return {};
  }
  int64_t LiveRows() { return Scalar("SELECT COUNT(*) FROM nodes WHERE deleted_at IS NULL"); }
  std::string Text(const std::string& q) {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(h, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
          sqlite3_column_text(st, 0) != nullptr)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
  }
  // The lazy catalogue state of a folder ("" without a row).
  std::string FolderState(const std::string& path) {
    return Text("SELECT state FROM catalogue_folders WHERE path='" + path + "'");
  }
  // Whether cond comes to hold, looked at every 20 ms. The limit only
  // catches a hang: on a loaded machine the server takes what it takes.
  static bool Eventually(const std::function<bool()>& cond) { return Within(60s, cond); }
  // Whether cond holds within limit, looked at every 20 ms.
  static bool Within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
  static std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
  }
  void SignIn() {
    auto a = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", "admin"}, {"password", "sync-test-password-1"}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    cookie_ = "Cookie: tavmo_session=" + nlohmann::json::parse(a.body).value("token", "") + "\r\n";
  }
  testproc::Answer Open(const std::string& folder) {
    return testproc::Send(proc_->port(), "GET", "/api/files/manager?q=index&path=Files://" + folder, cookie_);
  }

  // folders × per files, named d<i>/f<j>.
  void Tree(int folders, int per) {
    for (int i = 0; i < folders; i++) {
      fs::path d = files() / ("d" + std::to_string(i));
      fs::create_directories(d);
      for (int j = 0; j < per; j++) std::ofstream(d / ("f" + std::to_string(j))) << i << "-" << j;
    }
  }

  fs::path work_;
  std::unique_ptr<testproc::Process> proc_;
  std::string cookie_;
};

TEST_F(SyncExe, FollowsRemovalsAndGuardsAgainstPartialListings) {
  Seed();
  Tree(100, 100);
  Start();
  RunRow first = NextRun(0);
  EXPECT_EQ(first.status, "ok") << first.error;
  EXPECT_EQ(first.seen, 10100);
  EXPECT_EQ(first.added, 10100);
  EXPECT_EQ(LiveRows(), 10100);
  Stop();

  // 20% gone: the next pass marks the 2,020 rows, the one after drops them.
  for (int i = 0; i < 20; i++) fs::remove_all(files() / ("d" + std::to_string(i)));
  Start();
  RunRow marked = NextRun(first.id);
  EXPECT_EQ(marked.status, "ok");
  EXPECT_EQ(marked.seen, 8080);
  EXPECT_EQ(marked.deleted, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE unavailable_reason LIKE 'vanished:%'"), 2020);
  Stop();
  Start();
  RunRow dropped = NextRun(marked.id);
  EXPECT_EQ(dropped.status, "ok");
  EXPECT_EQ(dropped.deleted, 2020);
  EXPECT_EQ(LiveRows(), 8080);
  Stop();

  // 40% of the rest gone at once: the guard keeps every row.
  for (int i = 20; i < 60; i++) fs::remove_all(files() / ("d" + std::to_string(i)));
  Start();
  RunRow guarded = NextRun(dropped.id);
  EXPECT_EQ(guarded.status, "ok");
  EXPECT_EQ(guarded.seen, 4040);
  EXPECT_EQ(guarded.deleted, 0);
  EXPECT_EQ(LiveRows(), 8080);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE unavailable_reason IS NOT NULL"), 0);
  Stop();
  EXPECT_NE(proc_->Log().find("sync: tombstone guard tripped"), std::string::npos) << proc_->Log();
}

// An entry that changes kind is a removal plus a new entry; a folder link
// up the tree or to the root walks nothing twice; an upload temporary a
// killed process left is removed at the next start and never catalogued.
TEST_F(SyncExe, KindChangesFolderLinksAndLeftUploads) {
  Seed();
  fs::create_directories(files() / "a" / "b");
  std::ofstream(files() / "a" / "b" / "f.txt") << "f";
  fs::create_directory_symlink("../..", files() / "a" / "b" / "up");
  fs::create_directory_symlink(files(), files() / "top");
  std::ofstream(files() / "k") << "a file first";
  fs::create_directories(files() / "g");
  std::ofstream(files() / "g" / "inner.txt") << "i";
  fs::path left = files() / "a" / ".tavmo-upload-0123abcd.part";
  std::ofstream(left) << "half an upload";
  fs::last_write_time(left, fs::file_time_type::clock::now() - 1h);
  Start();
  RunRow first = NextRun(0);
  ASSERT_EQ(first.status, "ok") << first.error;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE name='f.txt' AND deleted_at IS NULL"), 1) << proc_->Log();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path LIKE '/a/b/up/%' OR path LIKE '/top/%'"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE name LIKE '.tavmo-upload-%'"), 0);
  EXPECT_FALSE(fs::exists(left));
  Stop();

  fs::remove(files() / "k");
  fs::create_directories(files() / "k");
  std::ofstream(files() / "k" / "child") << "c";
  fs::remove_all(files() / "g");
  std::ofstream(files() / "g") << "a file now";
  Start();
  RunRow second = NextRun(first.id);
  ASSERT_EQ(second.status, "ok") << second.error;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path='/k' AND type='dir' AND deleted_at IS NULL"), 1)
      << proc_->Log();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path='/k/child' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path='/g' AND type='file' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path='/g/inner.txt'"), 0);
  Stop();
}

TEST_F(SyncExe, ScanExclusions) {
  Seed(",\"scan_exclude\":\"node_modules\"");
  fs::create_directories(files() / "app" / "node_modules" / "lib");
  std::ofstream(files() / "app" / "node_modules" / "lib" / "x.js") << "x";
  std::ofstream(files() / "app" / "main.js") << "m";
  Start();
  RunRow r = NextRun(0);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.seen, 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path LIKE '%node_modules%'"), 0);
  Stop();

  // A pattern that would exclude everything is refused; the storage is
  // scanned in full.
  Execute("UPDATE storages SET config_json=json_set(config_json, '$.scan_exclude', '*')");
  Start();
  RunRow all = NextRun(r.id);
  EXPECT_EQ(all.status, "ok");
  EXPECT_EQ(all.seen, 5);
  Stop();
  EXPECT_NE(proc_->Log().find("sync: the storage's scan exclusions do not compile; scanning everything"),
            std::string::npos)
      << proc_->Log();
}

// A storage in fsnotify mode: a burst of changes gives one pass about 2 s
// after its first event (one a window, when writing it outlasts one); folders made later are followed; the server's
// own bookkeeping starts nothing.
TEST_F(SyncExe, WatchedStorageFollowsChangeEvents) {
  Tree(2, 3);
  StartFSNotify();
  RunRow watching = NextRun(0);
  EXPECT_EQ(watching.status, "ok");
  std::this_thread::sleep_for(500ms);

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) std::ofstream(files() / "d0" / ("burst" + std::to_string(i))) << i;
  auto wrote = std::chrono::steady_clock::now() - t0;
  bool started = false;
  for (int i = 0; i < 3000 && !(started = Run(watching.id + 1).has_value()); i++) std::this_thread::sleep_for(20ms);
  auto after = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(started) << proc_->Log();
  EXPECT_GE(after, 1900ms) << "the pass waits for the quiet time";
  // The events are gathered: a burst written within one window is one
  // pass, and one that outlasts it (a busy machine writes 1,000 files
  // slowly) is one pass a window. How the burst splits depends on how fast
  // the machine writes and reads it, so this judges what every split has in
  // common: the passes add the whole burst, and each waits its window after
  // the first event, so there are no more of them than windows in the time
  // they took (a pass an event would be hundreds). A window is 2 s; the
  // bound counts 1.5 s, room for the clocks.
  RunRow burst = NextRun(watching.id);
  EXPECT_EQ(burst.status, "ok");
  int64_t added = burst.added, passes = 1;
  while (added < 1000 && passes < 1000) {
    burst = NextRun(burst.id);
    if (!burst.finished) break;
    EXPECT_EQ(burst.status, "ok");
    added += burst.added;
    passes++;
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(added, 1000);
  EXPECT_LE(passes, 1 + std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 1500)
      << "the burst took " << std::chrono::duration_cast<std::chrono::milliseconds>(wrote).count()
      << " ms to write and its passes " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms from its first file";
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(MaxRun(), burst.id) << "no pass once the burst is catalogued";

  fs::create_directories(files() / "later");
  RunRow made = NextRun(burst.id);
  std::ofstream(files() / "later" / "inside.txt") << "x";
  RunRow inside = NextRun(made.id);
  EXPECT_EQ(inside.added, 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path='/later/inside.txt' AND deleted_at IS NULL"), 1);

  fs::create_directories(files() / ".versions" / "7");
  std::ofstream(files() / ".versions" / "7" / "v1") << "old";
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(MaxRun(), inside.id) << "a change under .versions starts no run";
  Stop();
}

// On a path the probe takes for a network file system (a mount table
// given to the server), fsnotify mode polls and says why.
TEST_F(SyncExe, WatchedStorageOnANetworkFileSystemPolls) {
  struct stat st {};
  ASSERT_EQ(::stat(files().c_str(), &st), 0);
  fs::path table = work_ / "mountinfo";
  std::ofstream(table) << "36 25 " << major(st.st_dev) << ":" << minor(st.st_dev) << " / " << files().string()
                       << " rw,relatime shared:1 - nfs4 filer:/export rw,vers=4.2\n";
  StartFSNotify({"TAVMO_MOUNTINFO=" + table.string()});
  RunRow polled = NextRun(0);
  EXPECT_EQ(polled.status, "ok");
  Stop();
  const std::string log = proc_->Log();
  EXPECT_NE(log.find("sync: fsnotify mode on a filesystem a watch cannot be trusted on; scanning at the storage's "
                     "interval instead"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("network_fs"), std::string::npos);
  EXPECT_NE(log.find("NFS"), std::string::npos);
}

TEST_F(SyncExe, KilledScanIsClosedAsAbortedAtTheNextStart) {
  Seed();
  Tree(40, 1000);
  Start();
  // Catch the first pass while it runs, then kill the process.
  bool caught = false;
  for (int i = 0; i < 20000 && !caught; i++) {
    auto r = Run(1);
    if (r && r->finished) break;
    if (r && r->status == "running" && Scalar("SELECT COUNT(*) FROM nodes") > 0) caught = true;
    else std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(caught) << "the first pass finished before it could be interrupted";
  proc_->Signal(SIGKILL);
  ASSERT_TRUE(proc_->Exited(30s));
  Start();
  RunRow killed = NextRun(0);
  EXPECT_EQ(killed.status, "aborted");
  EXPECT_EQ(killed.error, "interrupted: the server stopped during the scan");
  RunRow next = NextRun(killed.id);
  EXPECT_EQ(next.status, "ok");
  EXPECT_EQ(next.seen, 40040);
  Stop();
  EXPECT_NE(proc_->Log().find("sync: closed runs a previous process left open as aborted"), std::string::npos);
}

// A queued delete moves the file into the trash and mirrors the catalogue
// row; a queued restore of that row puts the file back in its place.
TEST_F(SyncExe, QueuedDeleteAndRestoreGoThroughTheTrash) {
  Seed();
  std::ofstream(files() / "keep.txt") << "kept words";
  Start();
  RunRow first = NextRun(0);
  ASSERT_EQ(first.status, "ok") << first.error;
  int64_t sid = Scalar("SELECT id FROM storages ORDER BY id LIMIT 1");
  int64_t node = Scalar("SELECT id FROM nodes WHERE path='/keep.txt' AND deleted_at IS NULL");
  ASSERT_GT(node, 0) << proc_->Log();

  auto queue = [&](const std::string& kind, const std::string& source) {
    Execute("INSERT INTO pending_ops (kind, storage_id, sources_json, dest, total) VALUES ('" + kind + "', " +
            std::to_string(sid) + ", '[\"" + source + "\"]', '', 1)");
    int64_t id = Scalar("SELECT MAX(id) FROM pending_ops");
    std::string status;
    for (int i = 0; i < 3000; i++) {
      sqlite3* h = nullptr;
      sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_busy_timeout(h, 5000);
      sqlite3_stmt* st = nullptr;
      std::string q = "SELECT status || ' ' || COALESCE(error,'') FROM pending_ops WHERE id=" + std::to_string(id);
      if (sqlite3_prepare_v2(h, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
      sqlite3_close(h);
      if (status.rfind("pending", 0) != 0 && status.rfind("running", 0) != 0) break;
      std::this_thread::sleep_for(20ms);
    }
    return status;
  };

  EXPECT_EQ(queue("delete", "keep.txt"), "ok ") << proc_->Log();
  EXPECT_FALSE(fs::exists(files() / "keep.txt"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE id=" + std::to_string(node) + " AND deleted_at IS NULL"), 0);

  EXPECT_EQ(queue("restore", std::to_string(node)), "ok ") << proc_->Log();
  EXPECT_EQ(testproc::ReadText(files() / "keep.txt"), "kept words");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE id=" + std::to_string(node) + " AND deleted_at IS NULL"), 1);
  Stop();
}

// A lazy storage filled only on open, with room for two watches: an opened
// folder answers, is watched and follows changes made beside the server;
// opening two more releases it; listings carry the coverage.
TEST_F(SyncExe, LazyStorageCataloguesOpenedFoldersAndWatchesTheLatest) {
  Tree(300, 10);
  Start(",\"lazy_fill\":\"on_open\",\"lazy_max_watches\":2");
  SignIn();
  auto root = Open("");
  ASSERT_EQ(root.status, 200) << root.body;
  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT COUNT(*) FROM catalogue_folders WHERE state='uncatalogued'") == 300; }))
      << proc_->Log();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path LIKE '/d%/f%'"), 0) << "nothing is filled in the background";

  // The opened folder: answered at once, reconciled, then watched.
  auto first = Open("d1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(nlohmann::json::parse(first.body)["files"].size(), 10u) << "listed live before it is catalogued";
  auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return FolderState("/d1") == "watched"; })) << FolderState("/d1") << proc_->Log();
  std::cout << "opened folder watched after " << Since(opened).count() << " ms\n";
  auto listed = Open("d1");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(nlohmann::json::parse(listed.body)["files"].size(), 10u);

  // A file made beside the server is catalogued through the watch.
  std::ofstream(files() / "d1" / "new.txt") << "new";
  auto made = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return Scalar("SELECT COUNT(*) FROM nodes WHERE path='/d1/new.txt'") == 1; }))
      << proc_->Log();
  std::cout << "new file catalogued after " << Since(made).count() << " ms\n";

  // Two more opened folders: the budget of two releases d1.
  Open("d2");
  ASSERT_TRUE(Eventually([&] { return FolderState("/d2") == "watched"; })) << proc_->Log();
  Open("d3");
  ASSERT_TRUE(Eventually([&] { return FolderState("/d3") == "watched"; })) << proc_->Log();
  EXPECT_TRUE(Eventually([&] { return FolderState("/d1") == "catalogued"; })) << FolderState("/d1");
  EXPECT_EQ(Scalar("SELECT reconcile_on_open FROM catalogue_folders WHERE path='/d1'"), 1);

  // The listing's storage entry says how much is covered.
  nlohmann::json coverage;
  ASSERT_TRUE(Eventually([&] {
    auto a = Open("");
    if (a.status != 200) return false;
    nlohmann::json page = nlohmann::json::parse(a.body);
    for (const auto& s : page["storage_info"])
      if (s.value("name", "") == "Files" && s.contains("coverage")) coverage = s["coverage"];
    return coverage.is_object() && coverage.value("pending_folders", -1) == 297;
  })) << coverage.dump();
  EXPECT_EQ(coverage["complete"], false);
  EXPECT_EQ(coverage["reason"], "lazy_on_open");
  EXPECT_EQ(coverage["mode"], "lazy");
  EXPECT_EQ(coverage["catalogued_folders"], 4);
  EXPECT_EQ(coverage["max_watches"], 2);
  EXPECT_EQ(coverage["filler"], "off");
  Stop();
}

// On a network mount (an injected mount table) a lazy storage watches
// nothing: every open reconciles, and the coverage says why.
TEST_F(SyncExe, LazyStorageOnANetworkMountReconcilesEveryOpen) {
  Tree(3, 2);
  struct stat st {};
  ASSERT_EQ(::stat(files().c_str(), &st), 0);
  fs::path table = work_ / "mountinfo";
  std::ofstream(table) << "36 25 " << major(st.st_dev) << ":" << minor(st.st_dev) << " / " << files().string()
                       << " rw,relatime shared:1 - nfs4 filer:/export rw,vers=4.2\n";
  Start(",\"lazy_fill\":\"on_open\"", {"TAVMO_MOUNTINFO=" + table.string()});
  SignIn();
  auto coverage = [&] {
    auto a = Open("");
    nlohmann::json page = nlohmann::json::parse(a.body, nullptr, false);
    if (page.is_object())
      for (const auto& s : page["storage_info"])
        if (s.contains("coverage")) return s["coverage"];
    return nlohmann::json();
  };
  Open("d1");
  ASSERT_TRUE(Eventually([&] { return FolderState("/d1") == "catalogued"; })) << proc_->Log();
  nlohmann::json c;
  ASSERT_TRUE(Eventually([&] { c = coverage(); return c.is_object() && c.value("reconciles", 0) >= 2; })) << c.dump();
  EXPECT_EQ(c["watch_off"], "network_fs");
  EXPECT_EQ(c["fs_type"], "NFS");
  EXPECT_EQ(c.value("watched_folders", 0), 0);
  // Nothing follows the folder: a file made there is catalogued by the
  // next open alone.
  std::ofstream(files() / "d1" / "later.txt") << "later";
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path='/d1/later.txt'"), 0);
  Open("d1");
  EXPECT_TRUE(Eventually([&] { return Scalar("SELECT COUNT(*) FROM nodes WHERE path='/d1/later.txt'") == 1; }));
  EXPECT_EQ(FolderState("/d1"), "catalogued");
  Stop();
  EXPECT_NE(proc_->Log().find("sync: lazy: no fsnotify watcher; visited folders are reconciled on every open instead"),
            std::string::npos);
}

// Background fill catalogues the whole storage and says so; a folder that
// loses 40 of its 100 files at once keeps their rows until a listing sees
// enough of it.
TEST_F(SyncExe, LazyFillConvergesAndHoldsBackDeletionsOnAThinListing) {
  Tree(300, 10);
  for (int j = 10; j < 100; j++) std::ofstream(files() / "d0" / ("f" + std::to_string(j))) << j;
  Start();
  ASSERT_TRUE(Within(120s, [&] {
    return proc_->Log().find("sync: lazy: the whole storage is catalogued") != std::string::npos;
  })) << proc_->Log();
  std::string log = proc_->Log();
  std::string line = log.substr(log.find("sync: lazy: the whole storage is catalogued"));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find("folders=301"), std::string::npos) << line;
  EXPECT_EQ(LiveRows(), 300 + 300 * 10 + 90);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM catalogue_folders WHERE state='uncatalogued'"), 0);
  EXPECT_NE(Text("SELECT last_sync_at FROM storages ORDER BY id LIMIT 1"), "");

  fs::create_directories(work_ / "away");
  for (int j = 0; j < 40; j++) fs::rename(files() / "d0" / ("f" + std::to_string(j)), work_ / "away" / ("f" + std::to_string(j)));
  SignIn();
  Open("d0");
  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT held_back FROM catalogue_folders WHERE path='/d0'") == 40; }))
      << proc_->Log();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE path LIKE '/d0/%' AND deleted_at IS NULL"), 100);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nodes WHERE unavailable_reason IS NOT NULL"), 0);
  Stop();
  EXPECT_NE(proc_->Log().find("sync: lazy: deletions held back, the listing saw too little of this folder"),
            std::string::npos);
}

}  // namespace
