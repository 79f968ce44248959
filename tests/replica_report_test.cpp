// The replication status report on its schedule, through the real
// executable under libfaketime running the clock twenty times as fast: a
// schedule of every minute stamps the report once a minute; a six-field
// schedule is refused at start with a sentence naming the fields and no
// report is made.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

class ReplicaReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFaketime)) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
    work_ = testproc::FreshDir("replica_report");
    fs::create_directories(work_ / "files");
    fs::create_directories(work_ / "replica");
    auto first = start({});
    first->Signal(SIGTERM);
    ASSERT_TRUE(first->Exited(30s));
    ASSERT_EQ(sql("insert into replication_targets(name,driver,config_json,mode,enabled) values('r','local',?,'async',1)",
                  {"{\"path\":\"" + (work_ / "replica").string() + "\"}"}),
              "");
    ASSERT_EQ(sql("update storages set replica_target_id=1 where id=1"), "");
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }
  std::unique_ptr<testproc::Process> start(std::vector<std::string> env) {
    env.push_back("TAVMO_ADMIN_PASSWORD=replica-report-pw-1");
    env.push_back("TAVMO_DEFAULT_STORAGE_DRIVER=local");
    env.push_back("TAVMO_DEFAULT_STORAGE_PATH=" + (work_ / "files").string());
    auto p = std::make_unique<testproc::Process>(
        TAVMO_BIN, testproc::Options{env, {"serve"}, "replica_report", std::nullopt, work_ / "data"});
    EXPECT_TRUE(p->WaitReady()) << p->Log();
    return p;
  }
  std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    return testproc::CatalogueSQL(work_ / "data" / "instance.sqlite", q, args);
  }
  fs::path work_;
};

TEST_F(ReplicaReport, EveryMinuteStampsTheReportOnceAMinute) {
  ASSERT_EQ(sql("insert into replica_settings(id,report_cron,report_enabled) values(1,'* * * * *',1)"), "");
  auto proc = start({std::string("LD_PRELOAD=") + kFaketime, "FAKETIME=+0 x20", "FAKETIME_NO_CACHE=1"});
  // Twenty seconds are nearly seven minutes on the server's clock. The
  // store stamps a report when it is written, a moment after its minute
  // began, and that moment runs twenty times as fast too: each stamp lies
  // early in a minute, and no minute is stamped twice.
  std::set<std::string> stamps;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    std::string at = sql("select generated_at from replica_status_reports");
    if (!at.empty()) stamps.insert(at);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(stamps.size(), 4u) << proc->Log();
  std::set<std::string> minutes;
  for (const auto& s : stamps) {
    ASSERT_GE(s.size(), 19u) << s;
    minutes.insert(s.substr(0, s.size() - 3));
    EXPECT_LT(std::stoi(s.substr(s.size() - 2)), 40) << s << " is not early in its minute";
  }
  EXPECT_EQ(minutes.size(), stamps.size()) << "a minute was stamped twice";
  EXPECT_EQ(sql("select failed_count||'|'||repaired_count from replica_status_reports"), "0|0");
}

TEST_F(ReplicaReport, ASixFieldScheduleIsRefused) {
  ASSERT_EQ(sql("insert into replica_settings(id,report_cron,report_enabled) values(1,'0 3 * * * *',1)"), "");
  auto proc = start({});
  EXPECT_TRUE(proc->WaitForLog("replica cron: invalid spec \\\"0 3 * * * *\\\": a schedule has five fields (minute, "
                               "hour, day of month, month, day of week); this one has 6"))
      << proc->Log();
  EXPECT_EQ(sql("select count(*) from replica_status_reports"), "0");
}

}  // namespace
}  // namespace tavmo
