// Two real servers on one PostgreSQL catalogue (the private cluster of the
// test run), each with its own data folder and the ticker test guest
// installed by the app tool: both wake the app's schedule, and every piece
// of work that comes due is claimed by one of them only, so it makes one
// job row and one output file.
//
// test-peer: sql
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"
#include "support/cli_run.h"
#include "support/send_json.h"
#include "support/ticker_app.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
namespace testcli = tavmo::testcli;
namespace pgtest = tavmo::sql::postgres::testing;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPgschedPassword = "two schedulers admin password";

std::string pgschedBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AppScheduleTwoServers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pgtest::FindPrivateServer();
    if (server.dsn.empty()) GTEST_SKIP() << server.skip;
    auto scratch = pgtest::ScratchDatabase::Create(server.dsn, "tavmo_appsched");
    ASSERT_TRUE(scratch) << scratch.error().message();
    scratch_ = std::move(*scratch);
    root_ = testproc::FreshDir("app_schedule_two");
    fs::create_directories(root_ / "files" / "docs");
    std::ofstream(root_ / "files" / "docs" / "a.txt") << "tick tock\n";
    dbEnv_ = {"TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN=" + scratch_.DSN()};
    env_ = {"TAVMO_ADMIN_EMAIL=root@example.test", std::string("TAVMO_ADMIN_PASSWORD=") + kPgschedPassword,
            "TAVMO_SECRET_KEY=two schedulers test key 32 bytes!", "TAVMO_DEFAULT_STORAGE_DRIVER=local",
            "TAVMO_DEFAULT_STORAGE_CONFIG=" + json{{"path", (root_ / "files").string()}}.dump()};
    env_.insert(env_.end(), dbEnv_.begin(), dbEnv_.end());

    // One start migrates the catalogue; the app is then installed into it
    // and into the first server's app folder, which the second gets a copy
    // of (each server reads its apps from its own data folder).
    {
      auto first = start("sched_a");
      ASSERT_TRUE(first->WaitReady()) << first->Log();
      first->Signal(SIGTERM);
      ASSERT_TRUE(first->Exited(60s)) << first->Log();
    }
    fs::path manifest = root_ / "ticker.json";
    std::ofstream(manifest) << tavmo::testapps::TickerManifest().dump();
    std::vector<std::string> toolEnv{"PATH=/usr/bin:/bin"};
    toolEnv.insert(toolEnv.end(), dbEnv_.begin(), dbEnv_.end());
    testcli::Result installed = testcli::Run(
        APPTOOL,
        {"install", data("sched_a").string(), "--manifest", manifest.string(), "--wasm",
         std::string(TAVMO_GUESTS_DIR) + "/ticker.wasm", "--grant", "files:read", "--grant", "files:write", "--grant",
         "state", "--grant", "schedule"},
        toolEnv, "", 120s);
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    fs::create_directories(data("sched_b"));
    fs::copy(data("sched_a") / "app-plugins", data("sched_b") / "app-plugins", fs::copy_options::recursive);
    servers_.push_back(start("sched_a"));
    servers_.push_back(start("sched_b"));
    for (auto& s : servers_) ASSERT_TRUE(s->WaitReady()) << s->Log();
  }
  void TearDown() override {
    servers_.clear();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path data(const std::string& name) const { return root_ / name; }
  std::unique_ptr<testproc::Process> start(const std::string& name) {
    testproc::Options o;
    o.env = env_;
    o.name = name;
    o.data_dir = data(name);
    return std::make_unique<testproc::Process>(TAVMO_BIN, o);
  }

  // One text of a query on the shared catalogue; "error: ..." on failure.
  std::string SQL(const std::string& q) {
    auto db = tavmo::sql::Open("postgres", scratch_.DSN());
    if (!db) return "error: " + db.error().message();
    std::string out;
    auto st = db->QueryRow(tavmo::base::Background(), q).Scan(out);
    (void)db->Close();
    return st ? out : "error: " + st.error().message();
  }
  bool waitFor(const std::string& q, const std::string& want, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (SQL(q) == want) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  std::string cookie(testproc::Process& s) {
    auto a = testproc::SendJSON(s.port(), "POST", "/api/auth/login", "",
                                json{{"email", "root@example.test"}, {"password", kPgschedPassword}});
    EXPECT_EQ(a.status, 200) << a.body;
    json j = json::parse(a.body, nullptr, false);
    return "Cookie: tavmo_session=" + (j.is_object() ? j.value("token", "") : "") + "\r\n";
  }
  std::string logs() { return servers_[0]->Log() + "\n---- second server ----\n" + servers_[1]->Log(); }

  pgtest::ScratchDatabase scratch_;
  fs::path root_;
  std::vector<std::string> dbEnv_, env_;
  std::vector<std::unique_ptr<testproc::Process>> servers_;
};

TEST_F(AppScheduleTwoServers, EveryPieceOfWorkDueIsClaimedOnceAndMakesOneJob) {
  // The app keeps state on a.txt (through the second server), the file its
  // schedule names.
  testproc::Process& b = *servers_[1];
  std::string c = cookie(b);
  auto run = testproc::SendJSON(b.port(), "POST", "/api/files/plugins/actions/ticker/mark/run", c,
                                json{{"items", {{{"path", "Files://docs/a.txt"}}}}});
  ASSERT_EQ(run.status, 202) << run.body;
  ASSERT_TRUE(waitFor("SELECT string_agg(status, ',') FROM app_plugin_jobs", "ok", 60s))
      << SQL("SELECT string_agg(status || ' ' || coalesce(error, ''), '; ') FROM app_plugin_jobs");

  // Both servers armed the wake-up 30 seconds after their apps loaded; the
  // one that claims it stores a piece of work due now and one each minute.
  // Wait for the wake-up, the work due now and the next minute's.
  ASSERT_TRUE(waitFor("SELECT count(*)::text FROM app_plugin_jobs WHERE action_id = 'stamp' AND status = 'ok'", "2",
                      150s))
      << SQL("SELECT string_agg(key || ' ' || status || ' ' || coalesce(error, ''), '; ') FROM app_plugin_schedule")
      << "\n"
      << SQL("SELECT string_agg(status || ' ' || coalesce(error, ''), '; ') FROM app_plugin_jobs") << "\n"
      << logs();
  // Every piece of work run has one job, and every stamp job one piece of
  // work: none ran twice.
  EXPECT_EQ(SQL("SELECT count(*)::text FROM app_plugin_schedule WHERE key <> '' AND job_id <> ''"), "2");
  EXPECT_EQ(SQL("SELECT count(DISTINCT job_id)::text FROM app_plugin_schedule WHERE key <> '' AND job_id <> ''"), "2");
  EXPECT_EQ(SQL("SELECT count(*)::text FROM app_plugin_jobs j JOIN app_plugin_schedule s ON s.job_id = j.id"
                " WHERE j.action_id = 'stamp' AND j.actor_id IS NULL"),
            "2");
  EXPECT_EQ(SQL("SELECT count(*)::text FROM app_plugin_jobs WHERE action_id = 'stamp'"), "2");
  // Each job wrote its own output beside the file, the second on a free
  // name; a third file would be a piece of work run twice.
  std::vector<std::string> stamped;
  for (const auto& e : fs::directory_iterator(root_ / "files" / "docs"))
    if (e.path().filename().string().starts_with("a-stamp")) stamped.push_back(e.path().filename().string());
  EXPECT_EQ(stamped.size(), 2u) << logs();
  EXPECT_EQ(pgschedBytes(root_ / "files" / "docs" / "a-stamp.txt"), "TICK TOCK\n");
  // The wake-up ran once per hour's window, by one of the two: it waits for
  // the next whole hour, claimed by no one.
  EXPECT_EQ(SQL("SELECT status || ' ' || claimed_by FROM app_plugin_schedule WHERE key = ''"), "due ");
  // Both servers ran throughout; whether one of them lost a race for a
  // claim (and said so) is up to their timing.
  for (auto& s : servers_) EXPECT_TRUE(s->Alive()) << s->Log();
  RecordProperty("claims_refused",
                 static_cast<int>(logs().find("schedule row claimed by another server") != std::string::npos));
}

}  // namespace
