// The initial copy of a storage linked to a local folder target, through
// the real executable: a storage of 2,000 files ends "done" with the
// replica's folder equal to the primary (the server's own folders left
// out); a server killed during the copy resumes it at its cursor without
// copying a file twice; a target that cannot be opened leaves the copy
// "waiting" with a sentence, and once it is back the next slice finishes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/tavmo_proc.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReplicaCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testproc::FreshDir("replica_copy");
    files_ = work_ / "files";
    replica_ = work_ / "replica";
    data_ = work_ / "data";
    fs::create_directories(replica_);
    std::string body(16 << 10, 'c');
    for (int i = 0; i < kFiles; ++i) {
      fs::path p = files_ / ("d" + std::to_string(i % 25)) / ("f" + std::to_string(i) + ".bin");
      fs::create_directories(p.parent_path());
      body[0] = static_cast<char>('a' + i % 26);
      std::ofstream(p, std::ios::binary) << body;
    }
    fs::create_directories(files_ / ".tavmo-trash/1");
    std::ofstream(files_ / ".tavmo-trash/1/old.txt") << "in the trash";
    fs::create_directories(files_ / "d0/.versions");
    std::ofstream(files_ / "d0/.versions/v1") << "a version";
    start();
    stop(SIGTERM);
  }
  void TearDown() override {
    proc_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }
  void start() {
    std::vector<std::string> env = {"TAVMO_ADMIN_PASSWORD=replica-copy-pw-1", "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_PATH=" + files_.string()};
    proc_ = std::make_unique<testproc::Process>(TAVMO_BIN, testproc::Options{env, {"serve"}, "replica_copy",
                                                                             std::nullopt, data_});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  void stop(int sig) {
    proc_->Signal(sig);
    ASSERT_TRUE(proc_->Exited(30s));
    proc_.reset();
  }
  std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    return testproc::CatalogueSQL(data_ / "instance.sqlite", q, args);
  }
  void link(const fs::path& root) {
    ASSERT_EQ(sql("insert into replication_targets(name,driver,config_json,mode,enabled) values('r','local',?,'async',1)",
                  {"{\"path\":\"" + root.string() + "\"}"}),
              "");
    ASSERT_EQ(sql("update storages set replica_target_id=1 where id=1"), "");
  }
  std::string progress() { return sql("select phase||'|'||copied_files||'|'||failed_files from replica_initial_copies"); }
  bool waitPhase(const std::string& phase, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (sql("select phase from replica_initial_copies") == phase) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int onReplica() {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(replica_ / "Files", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) ++n;
    return n;
  }

  static constexpr int kFiles = 2000;
  fs::path work_, files_, replica_, data_;
  std::unique_ptr<testproc::Process> proc_;
};

TEST_F(ReplicaCopy, ALinkedStorageIsCopiedWholeAndResumesAfterAKill) {
  if (!testcmd::Have("diff")) GTEST_SKIP() << "diff is not installed";
  link(replica_);
  start();
  // Killed once part of the tree is on the replica.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (onReplica() < 300 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  stop(SIGKILL);
  int before = onReplica();
  std::map<fs::path, fs::file_time_type> stamps;
  for (const auto& e : fs::recursive_directory_iterator(replica_ / "Files"))
    if (e.is_regular_file()) stamps[e.path()] = e.last_write_time();
  start();
  ASSERT_TRUE(waitPhase("done", 120s)) << progress() << proc_->Log();
  std::string row = sql("select (copied_files+present_files)||'|'||failed_files||'|'||total_files from replica_initial_copies");
  EXPECT_EQ(row, "2000|0|2000");
  if (before < kFiles) {
    EXPECT_NE(sql("select present_files from replica_initial_copies"), "0") << "the resumed copy started from zero";
  }
  // Four files are copied side by side and many more may have ended past
  // the saved cursor: only the files in flight at the kill (their time not
  // yet set) may be written again; the others are found present.
  int again = 0;
  for (const auto& [p, t] : stamps)
    if (fs::last_write_time(p) != t) ++again;
  EXPECT_LE(again, 4) << again << " files that were on the replica at the kill were copied again";
  auto d = testcmd::Run({"diff", "-r", "-x", ".tavmo-trash", "-x", ".versions", files_.string(),
                         (replica_ / "Files").string()});
  EXPECT_EQ(d.code, 0) << d.out;
  EXPECT_FALSE(fs::exists(replica_ / "Files/.tavmo-trash"));
  EXPECT_FALSE(fs::exists(replica_ / "Files/d0/.versions"));
}

TEST_F(ReplicaCopy, AnUnreachableTargetWaitsAndIsUsedOnceItIsBack) {
  // A regular file where the target's folder should be: the target cannot
  // be opened (a permission bit would not stop a test run as root).
  fs::path root = work_ / "gone";
  std::ofstream(root) << "not a folder";
  link(root);
  start();
  ASSERT_TRUE(waitPhase("waiting", 60s)) << progress() << proc_->Log();
  std::string err = sql("select last_error from replica_initial_copies");
  EXPECT_EQ(err.rfind("replication target unreachable: ", 0), 0u) << err;
  EXPECT_EQ(sql("select failed_files from replica_initial_copies"), "0");
  // The folder is back; the next slice (its time brought forward here)
  // finishes the copy.
  fs::remove(root);
  fs::create_directories(root);
  stop(SIGTERM);
  ASSERT_EQ(sql("update ops_queue set not_before=null where type='replica_initial_copy'"), "");
  start();
  ASSERT_TRUE(waitPhase("done", 120s)) << progress() << proc_->Log();
  EXPECT_EQ(progress(), "done|2000|0");
}

}  // namespace
}  // namespace tavmo
