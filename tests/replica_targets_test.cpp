// Replication to every kind of remote target the project has, each its
// real peer on a loopback port with its own temporary folder (Apache
// WebDAV, OpenSSH SFTP, Samba, vsftpd, s3rver): changes made through
// WebDAV with curl reach the storage's folder on the peer's disk, after the
// initial copy has put the storage's tree of folders there (files copied
// side by side, no folder made twice at once). vsftpd
// cannot copy, so there a move is the peer's rename; Samba refuses
// reserved device names, which the storage's folder name avoids. A peer
// that cannot start skips its part with the reason.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/storage_peers.h"
#include "support/tavmo_proc.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTargetsPassword = "replica-targets-pw-1";

// Whether a file whose name contains name lies below folder (s3rver keeps
// an object under a name of its own making).
bool landed(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(name) != std::string::npos) return true;
  }
  return false;
}

bool targetsEventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ReplicaTargets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("replica_targets"));
    peers_ = new std::map<std::string, testpeers::Peer>(testpeers::StartPeers(*work_ / "peers"));
  }
  static void TearDownTestSuite() {
    if (peers_) testpeers::StopPeers(*peers_);
    delete peers_;
    peers_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
    work_ = nullptr;
  }
  void SetUp() override {
    if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
  }

  int curl(int port, std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                     std::string("admin:") + kTargetsPassword};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::atoi(testcmd::Run(argv, "", 60s).out.c_str());
  }

  static inline fs::path* work_ = nullptr;
  static inline std::map<std::string, testpeers::Peer>* peers_ = nullptr;
};

TEST_F(ReplicaTargets, ChangesReachTheStoragesFolderOnEveryPeer) {
  for (const auto& [name, peer] : *peers_) {
    SCOPED_TRACE(name);
    if (!peer.skip.empty()) {
      std::cout << "[ SKIPPED  ] " << name << ": " << peer.skip << "\n";
      continue;
    }
    fs::path run = *work_ / ("run-" + name);
    fs::create_directories(run / "files");
    // The tree the initial copy puts on the peer: nested folders, several
    // files in each, and one folder four levels down.
    std::vector<std::string> tree;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b)
        for (int f = 0; f < 6; ++f)
          tree.push_back("a" + std::to_string(a) + "/b" + std::to_string(b) + "/f" + std::to_string(f) + "-" + name + ".txt");
    tree.push_back("a0/b0/c/d/deep-" + name + ".txt");
    for (const auto& rel : tree) {
      fs::create_directories((run / "files" / rel).parent_path());
      std::ofstream(run / "files" / rel) << "initial " << rel;
    }
    // A storage named CON: Windows shares refuse the device name, so its
    // folder on every target is CON-1.
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kTargetsPassword,
                                    "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_PATH=" + (run / "files").string()};
    auto proc = std::make_unique<testproc::Process>(
        TAVMO_BIN, testproc::Options{env, {"serve"}, "replica_targets", std::nullopt, run / "data"});
    ASSERT_TRUE(proc->WaitReady()) << proc->Log();
    proc->Signal(SIGTERM);
    ASSERT_TRUE(proc->Exited(30s));
    fs::path db = run / "data" / "instance.sqlite";
    ASSERT_EQ(testproc::CatalogueSQL(db, "update storages set name='CON' where id=1"), "");
    ASSERT_EQ(testproc::CatalogueSQL(db,
                                     "insert into replication_targets(name,driver,config_json,mode,enabled) "
                                     "values('peer',?,?,'async',1)",
                                     {peer.driver, peer.config.dump()}),
              "");
    ASSERT_EQ(testproc::CatalogueSQL(db, "update storages set replica_target_id=1 where id=1"), "");
    proc = std::make_unique<testproc::Process>(
        TAVMO_BIN, testproc::Options{env, {"serve"}, "replica_targets", std::nullopt, run / "data"});
    ASSERT_TRUE(proc->WaitReady()) << proc->Log();
    auto progress = [&] {
      return testproc::CatalogueSQL(db, "select phase||'|'||copied_files||'|'||failed_files from replica_initial_copies");
    };
    EXPECT_TRUE(targetsEventually([&] { return progress().rfind("done|", 0) == 0; }, 120s)) << progress() << proc->Log();
    EXPECT_EQ(progress(), "done|" + std::to_string(tree.size()) + "|0")
        << testproc::CatalogueSQL(db, "select group_concat(path||' '||error_code||' '||error_msg, '; ') from replica_failures");
    std::string base = "http://127.0.0.1:" + std::to_string(proc->port()) + "/dav/CON/";
    fs::path body = run / "body.txt";
    std::ofstream(body) << "replicated to " << name;

    ASSERT_EQ(curl(proc->port(), {"-T", body.string(), base + "top-" + name + ".txt"}), 201);
    ASSERT_EQ(curl(proc->port(), {"-X", "MKCOL", base + "sub/"}), 201);
    ASSERT_EQ(curl(proc->port(), {"-T", body.string(), base + "sub/first-" + name + ".txt"}), 201);
    ASSERT_EQ(curl(proc->port(), {"-X", "MOVE", "-H", "Destination: " + base + "sub/moved-" + name + ".txt",
                                  base + "sub/first-" + name + ".txt"}),
              201);
    ASSERT_EQ(curl(proc->port(), {"-T", body.string(), base + "gone-" + name + ".txt"}), 201);
    ASSERT_EQ(curl(proc->port(), {"-X", "DELETE", base + "gone-" + name + ".txt"}), 204);

    EXPECT_EQ(testproc::CatalogueSQL(db, "select folder from replica_links where storage_id=1"), "CON-1");
    fs::path folder = peer.landing / "CON-1";
    if (name == "s3") folder = peer.landing;  // s3rver's own layout: names are searched for
    EXPECT_TRUE(targetsEventually([&] { return landed(folder, "moved-" + name); })) << proc->Log();
    EXPECT_TRUE(landed(folder, "top-" + name));
    EXPECT_TRUE(targetsEventually([&] { return !landed(folder, "first-" + name); })) << "the move left its source";
    EXPECT_TRUE(targetsEventually([&] { return !landed(folder, "gone-" + name); })) << "the delete did not reach";
    if (name != "s3") {
      EXPECT_EQ(testpeers::ReadTrimmed(folder / "sub" / ("moved-" + name + ".txt")), "replicated to " + name);
      for (const auto& rel : tree) EXPECT_EQ(testpeers::ReadTrimmed(folder / rel), "initial " + rel);
    } else {
      for (const auto& rel : tree) EXPECT_TRUE(landed(folder, fs::path(rel).filename().string())) << rel;
    }
    EXPECT_EQ(testproc::CatalogueSQL(db, "select count(*) from replica_failures where resolved_at is null"), "0")
        << testproc::CatalogueSQL(db, "select group_concat(op||' '||path||' '||error_code||' '||error_msg, '; ') "
                                      "from replica_failures")
        << proc->Log();
    proc.reset();
    std::cout << "[ REPLICATED ] " << name << "\n";
  }
}

}  // namespace
}  // namespace tavmo
