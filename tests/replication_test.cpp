// A storage replicated to a local folder target, driven through WebDAV by
// curl: what reaches the target's folder, what a rule keeps, what a
// blocked replica leaves as a failure row, and how a burst of uploads is
// replicated with a fixed number of threads and in order per path.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/tavmo_proc.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kReplicationPassword = "replica-admin-pw-1";

class Replication : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
    work_ = testproc::FreshDir("replication");
    files_ = work_ / "files";
    replica_ = work_ / "replica";
    data_ = work_ / "data";
    fs::create_directories(files_);
    fs::create_directories(replica_);
    start();
    stop();
    sql("insert into replication_targets(name,driver,config_json,mode,enabled) values('r','local',?,'async',1)",
        {nlohmann_path(replica_)});
    sql("update storages set replica_target_id=(select id from replication_targets where name='r') where id=1");
    start();
  }
  void TearDown() override {
    proc_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  static std::string nlohmann_path(const fs::path& p) { return "{\"path\":\"" + p.string() + "\"}"; }

  void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kReplicationPassword,
                                    "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_PATH=" + files_.string()};
    proc_ = std::make_unique<testproc::Process>(TAVMO_BIN, testproc::Options{env, {"serve"}, "replication",
                                                                             std::nullopt, data_});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  void stop() {
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(30s)) << "the server did not stop";
    proc_.reset();
  }
  void restart() {
    stop();
    start();
  }
  std::string sql(const std::string& stmt, const std::vector<std::string>& args = {}) {
    std::string out = testproc::CatalogueSQL(data_ / "instance.sqlite", stmt, args);
    EXPECT_EQ(out.rfind("error:", 0), std::string::npos) << stmt << ": " << out;
    return out;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(proc_->port()) + "/dav/Files/" + path;
  }
  // curl's status code for one request.
  int curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                     std::string("admin:") + kReplicationPassword};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testcmd::Run(argv, "", 60s);
    return std::atoi(r.out.c_str());
  }
  int put(const std::string& path, const std::string& body) {
    fs::path f = work_ / "body.tmp";
    std::ofstream(f, std::ios::binary) << body;
    return curl({"-T", f.string(), url(path)});
  }
  static std::optional<std::string> read(const fs::path& p) {
    if (!fs::is_regular_file(p)) return std::nullopt;
    return testproc::ReadText(p);
  }
  // Waits up to limit for pred.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  int threads() {
    std::ifstream in("/proc/" + std::to_string(proc_->Pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
  }

  fs::path work_, files_, replica_, data_;
  std::unique_ptr<testproc::Process> proc_;
};

TEST_F(Replication, ChangesReachTheStoragesFolderOnTheTargetAndRulesDecide) {
  ASSERT_EQ(put("a.txt", "first body"), 201);
  fs::path onReplica = replica_ / "Files";
  ASSERT_TRUE(eventually([&] { return read(onReplica / "a.txt") == "first body"; })) << proc_->Log();
  EXPECT_EQ(sql("select folder||'|'||folder_key from replica_links where storage_id=1"), "Files|files");

  // An overwrite, a move and a delete follow; the trash stays behind.
  ASSERT_EQ(put("a.txt", "second body"), 204);
  ASSERT_EQ(curl({"-X", "MOVE", "-H", "Destination: " + url("moved/b.txt"), url("a.txt")}), 409);
  ASSERT_EQ(curl({"-X", "MKCOL", url("moved/")}), 201);
  ASSERT_EQ(curl({"-X", "MOVE", "-H", "Destination: " + url("moved/b.txt"), url("a.txt")}), 201);
  ASSERT_TRUE(eventually([&] { return read(onReplica / "moved/b.txt") == "second body"; })) << proc_->Log();
  EXPECT_FALSE(fs::exists(onReplica / "a.txt"));
  ASSERT_EQ(curl({"-X", "DELETE", url("moved/b.txt")}), 204);
  ASSERT_TRUE(eventually([&] { return !fs::exists(onReplica / "moved/b.txt"); })) << proc_->Log();

  // keep/** is append only: a delete there leaves the replica's copy.
  sql("insert into replica_rules(path_pattern,mode,priority,enabled,description) values('keep/**','append_only',1,1,'')");
  restart();
  ASSERT_EQ(curl({"-X", "MKCOL", url("keep/")}), 201);
  ASSERT_EQ(put("keep/k.txt", "kept"), 201);
  ASSERT_TRUE(eventually([&] { return read(onReplica / "keep/k.txt") == "kept"; })) << proc_->Log();
  ASSERT_EQ(curl({"-X", "DELETE", url("keep/k.txt")}), 204);
  ASSERT_EQ(put("plain.txt", "after the delete"), 201);
  ASSERT_TRUE(eventually([&] { return read(onReplica / "plain.txt") == "after the delete"; }));
  EXPECT_EQ(read(onReplica / "keep/k.txt"), "kept") << "an append-only delete reached the replica";
  EXPECT_FALSE(fs::exists(files_ / "keep/k.txt"));

  // Nothing of the server's own folders is on the replica, though the
  // primary holds a trash.
  EXPECT_TRUE(fs::exists(files_ / ".tavmo-trash"));
  for (const auto& e : fs::recursive_directory_iterator(replica_)) {
    std::string p = e.path().string();
    for (auto reserved : {".tavmo-trash", ".versions", ".thumbs", ".tavmo-drafts", ".tavmo-open"})
      EXPECT_EQ(p.find(reserved), std::string::npos) << p;
  }
  EXPECT_EQ(sql("select count(*) from replica_failures where resolved_at is null"), "0");
}

TEST_F(Replication, ABlockedReplicaLeavesAFailureRowAndThePrimaryAnswers) {
  // A regular file stands where the replica needs the folder blocked/; a
  // permission bit would not stop a test run as root.
  fs::create_directories(replica_ / "Files");
  std::ofstream(replica_ / "Files" / "blocked") << "in the way";
  ASSERT_EQ(curl({"-X", "MKCOL", url("blocked/")}), 201);
  ASSERT_EQ(put("blocked/b.txt", "primary only"), 201);
  EXPECT_EQ(read(files_ / "blocked/b.txt"), "primary only");
  ASSERT_TRUE(eventually([&] {
    return testproc::CatalogueSQL(data_ / "instance.sqlite",
                                  "select op||'|'||error_code from replica_failures where path='blocked/b.txt'") ==
           "write|REPLICA_WRITE_FAIL";
  })) << proc_->Log();
  EXPECT_NE(proc_->Log().find("replica fan-out failed"), std::string::npos);
}

TEST_F(Replication, ABurstUsesTheTargetsPoolAndEveryPathKeepsItsOrder) {
  fs::path body = work_ / "body.bin";
  std::ofstream(body, std::ios::binary) << std::string(4096, 'b');
  constexpr int kStreams = 20, kEach = 100;
  // 20 curl processes, each uploading 100 files over one connection; the
  // growth of the server's threads over their count before the burst.
  auto burst = [&](const std::string& folder) {
    EXPECT_EQ(curl({"-X", "MKCOL", url(folder + "/")}), 201);
    std::this_thread::sleep_for(300ms);
    int idle = threads();
    std::atomic<bool> done{false};
    std::atomic<int> peak{idle};
    std::thread sampler([&] {
      while (!done) {
        int n = threads();
        if (n > peak) peak = n;
        std::this_thread::sleep_for(2ms);
      }
    });
    std::vector<std::thread> streams;
    std::atomic<int> failed{0};
    for (int s = 0; s < kStreams; ++s) {
      streams.emplace_back([&, s] {
        std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\\n", "-u",
                                         std::string("admin:") + kReplicationPassword};
        for (int i = 0; i < kEach; ++i) {
          argv.push_back("-T");
          argv.push_back(body.string());
          argv.push_back(url(folder + "/s" + std::to_string(s) + "-" + std::to_string(i) + ".bin"));
        }
        auto r = testcmd::Run(argv, "", 300s);
        if (r.code != 0) ++failed;
        std::istringstream codes(r.out);
        std::string c;
        while (codes >> c)
          if (c != "201") ++failed;
      });
    }
    for (auto& t : streams) t.join();
    done = true;
    sampler.join();
    EXPECT_EQ(failed.load(), 0);
    return peak.load() - idle;
  };
  // The same burst on the storage unlinked gives what the HTTP side alone
  // needs (it may hold a thread per connection).
  stop();
  sql("update storages set replica_target_id=NULL where id=1");
  start();
  int unreplicated = burst("plain");
  stop();
  sql("update storages set replica_target_id=(select id from replication_targets where name='r') where id=1");
  start();
  int replicated = burst("burst");
  // The replication adds no thread per change: its pool was made at start.
  EXPECT_LE(replicated, unreplicated + 8 + 15) << "unreplicated +" << unreplicated << ", replicated +" << replicated;
  // Every file reaches the replica or has a failure row.
  auto settled = [&] {
    int missing = 0;
    for (int s = 0; s < kStreams; ++s)
      for (int i = 0; i < kEach; ++i) {
        std::string name = "burst/s" + std::to_string(s) + "-" + std::to_string(i) + ".bin";
        if (!fs::exists(replica_ / "Files" / name)) ++missing;
      }
    int rows = std::atoi(testproc::CatalogueSQL(data_ / "instance.sqlite",
                                                "select count(*) from replica_failures where resolved_at is null")
                             .c_str());
    return missing <= rows;
  };
  EXPECT_TRUE(eventually(settled, 60s)) << proc_->Log();
  // What was written while the storage was unlinked arrives with the
  // initial copy of the new link.
  EXPECT_TRUE(eventually([&] { return fs::exists(replica_ / "Files/plain/s19-99.bin"); }, 60s)) << proc_->Log();

  // A PUT followed at once by a DELETE of the same path, 200 times: the
  // replica ends without the file.
  fs::path one = work_ / "one.txt";
  std::ofstream(one) << "short lived";
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\\n", "-u",
                                   std::string("admin:") + kReplicationPassword};
  for (int i = 0; i < 200; ++i) {
    for (auto a : {"-T", one.c_str()}) argv.push_back(a);
    argv.push_back(url("pingpong.txt"));
    argv.push_back("--next");
    for (auto a : {"-s", "-o", "/dev/null", "-w", "%{http_code}\\n", "-u"}) argv.push_back(a);
    argv.push_back(std::string("admin:") + kReplicationPassword);
    argv.push_back("-X");
    argv.push_back("DELETE");
    argv.push_back(url("pingpong.txt"));
    if (i + 1 < 200) {
      argv.push_back("--next");
      for (auto a : {"-s", "-o", "/dev/null", "-w", "%{http_code}\\n", "-u"}) argv.push_back(a);
      argv.push_back(std::string("admin:") + kReplicationPassword);
    }
  }
  auto r = testcmd::Run(argv, "", 300s);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("500"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(files_ / "pingpong.txt"));
  // The fan-outs drain: a marker written last arrives after them.
  ASSERT_EQ(put("marker.txt", "m"), 201);
  ASSERT_TRUE(eventually([&] { return fs::exists(replica_ / "Files/marker.txt"); }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(replica_ / "Files/pingpong.txt")) << "a late write of a deleted file reached the replica";
}

}  // namespace
}  // namespace tavmo
