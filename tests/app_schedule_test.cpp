// test-peer: wasm
//
// The app schedule on the real executable, with the ticker test guest
// installed by the app tool and the apps' clock a year ahead: the app is
// woken 30 seconds after it loads, its answer is stored in real time
// while the app saw its own, the piece of work due now becomes a job
// nobody queued whose output lands beside the file, and a wake-up cut
// short by kill -9 runs again once after the restart.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/program.h"
#include "support/send_json.h"
#include "support/ticker_app.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::FmServer;

std::string scheduleBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// t as "YYYY-MM-DDTHH:MM:SSZ".
std::string scheduleUTC(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::vector<std::string> scheduleLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

int64_t scheduleUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AppSchedule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("app_schedule");
    srv_->Write("files/docs/a.txt", "tick tock\n");
    srv_->Write("files/docs/b.txt", "slow one\n");
    appNow_ = new std::string(scheduleUTC(std::chrono::system_clock::now() + std::chrono::hours(24 * 365)));
    srv_->Start({}, {"TAVMO_APP_CLOCK=" + *appNow_});
    if (::testing::Test::HasFatalFailure()) return;
    srv_->Signal(SIGTERM);
    srv_->AwaitExit();
    fs::path manifest = srv_->root() / "ticker.json";
    std::ofstream(manifest) << tavmo::testapps::TickerManifest().dump();
    testcli::Result installed = testcli::Run(
        APPTOOL,
        {"install", srv_->data().string(), "--manifest", manifest.string(), "--wasm",
         std::string(TAVMO_GUESTS_DIR) + "/ticker.wasm", "--grant", "files:read", "--grant", "files:write", "--grant",
         "state", "--grant", "schedule"},
        {"PATH=/usr/bin:/bin"}, "", 120s);
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    srv_->Relaunch();
    admin_ = new std::string(srv_->SignIn("admin"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    delete appNow_;
    srv_ = nullptr;
  }

  static json runAndWait(const std::string& action, const json& body) {
    auto a = testproc::SendJSON(srv_->port(), "POST", "/api/files/plugins/actions/ticker/" + action + "/run", *admin_,
                                body);
    EXPECT_EQ(a.status, 202) << a.body;
    return srv_->WaitOp(*admin_, json::parse(a.body, nullptr, false));
  }
  static std::string sql(const std::string& q) { return testprog::Trimmed(srv_->SQL(q)); }
  // Polls the query until it prints want, for at most limit.
  static bool waitFor(const std::string& q, const std::string& want, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (sql(q) == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  static FmServer* srv_;
  static std::string* admin_;
  static std::string* appNow_;
};
FmServer* AppSchedule::srv_ = nullptr;
std::string* AppSchedule::admin_ = nullptr;
std::string* AppSchedule::appNow_ = nullptr;

TEST_F(AppSchedule, TheWakeUpStoresRealTimesAndTheWorkDueNowRunsAsAJobNobodyQueued) {
  // The app keeps state on a.txt: the files its schedule may name.
  json op = runAndWait("mark", {{"items", {{{"path", "Files://docs/a.txt"}}}}});
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump();

  // Woken 30 seconds after it loaded; its first piece of work is due at
  // once and becomes a job.
  ASSERT_TRUE(waitFor("SELECT count(*) FROM app_plugin_jobs WHERE action_id = 'stamp' AND status = 'ok'", "1", 90s))
      << sql("SELECT key, status, error FROM app_plugin_schedule") << "\n"
      << sql("SELECT status, error FROM app_plugin_jobs") << "\n"
      << srv_->log();
  const int64_t now = scheduleUnixNow();

  // The wake-up is due again at the next whole hour of real time; its
  // note echoes the "now" the app saw, a year ahead.
  json wake = json::parse(sql("SELECT error FROM app_plugin_schedule WHERE key = ''"), nullptr, false);
  ASSERT_TRUE(wake.is_object()) << sql("SELECT * FROM app_plugin_schedule WHERE key = ''");
  EXPECT_EQ(wake.value("v", 0), 2);
  std::string said = wake["app"].value("en", "");
  EXPECT_EQ(said.substr(0, 12), "tick at " + appNow_->substr(0, 4)) << said;
  EXPECT_EQ(sql("SELECT status FROM app_plugin_schedule WHERE key = ''"), "due");
  int64_t wakeAt = std::stoll(sql("SELECT CAST(strftime('%s', due_at) AS INTEGER) FROM app_plugin_schedule WHERE key = ''"));
  EXPECT_EQ(wakeAt % 3600, 0);
  EXPECT_GT(wakeAt, now - 60);
  EXPECT_LE(wakeAt, now + 3600);

  // Every piece of work waiting is due in real time, a minute apart (the
  // app's whole minutes) up to that hour, never a year ahead.
  int64_t last = 0;
  for (const std::string& line : scheduleLines(sql("SELECT CAST(strftime('%s', due_at) AS INTEGER) FROM app_plugin_schedule"
                                                   " WHERE key <> '' AND status = 'due' ORDER BY due_at"))) {
    int64_t at = std::stoll(line);
    if (last != 0) {
      EXPECT_NEAR(at - last, 60, 1) << line;
    }
    EXPECT_GT(at, now - 120) << line;
    EXPECT_LE(at, wakeAt) << line;
    last = at;
  }

  // The job ran for nobody, on the file the app named; its output landed
  // beside it with its catalogue row, and the row points at the job.
  std::string job = sql("SELECT id FROM app_plugin_jobs WHERE action_id = 'stamp' AND status = 'ok'");
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugin_jobs WHERE id = '" + job + "' AND actor_id IS NULL"), "1");
  EXPECT_EQ(sql("SELECT label FROM app_plugin_jobs WHERE id = '" + job + "'"), "Stamp");
  EXPECT_EQ(sql("SELECT status FROM app_plugin_schedule WHERE job_id = '" + job + "'"), "queued");
  EXPECT_EQ(scheduleBytes(srv_->root() / "files" / "docs" / "a-stamp.txt"), "TICK TOCK\n");
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE path = '/docs/a-stamp.txt' AND deleted_at IS NULL"), "1");
  EXPECT_EQ(sql("SELECT outputs_json FROM app_plugin_jobs WHERE id = '" + job + "'"), R"([{"path":"docs/a-stamp.txt"}])");
}

TEST_F(AppSchedule, AWakeUpCutShortByKillRunsAgainOnceAfterTheRestart) {
  // b.txt marked "slow": every tick now takes six seconds.
  json op = runAndWait("mark", {{"items", {{{"path", "Files://docs/b.txt"}}}}, {"params", {{"value", "slow"}}}});
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump();
  // A start arms the wake-up 30 seconds ahead.
  srv_->Restart();
  ASSERT_TRUE(waitFor("SELECT status FROM app_plugin_schedule WHERE key = ''", "running", 90s))
      << sql("SELECT * FROM app_plugin_schedule WHERE key = ''");
  EXPECT_EQ(sql("SELECT attempts FROM app_plugin_schedule WHERE key = ''"), "1");
  srv_->Signal(SIGKILL);
  srv_->Relaunch();

  // The restarted server takes back the claim it left and runs the
  // wake-up again, once.
  ASSERT_TRUE(waitFor("SELECT status || ' ' || attempts || ' ' || claimed_by FROM app_plugin_schedule WHERE key = ''",
                      "due 2 ", 60s))
      << sql("SELECT * FROM app_plugin_schedule WHERE key = ''") << "\n"
      << srv_->log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(sql("SELECT status || ' ' || attempts FROM app_plugin_schedule WHERE key = ''"), "due 2");
  EXPECT_NE(srv_->log().find("schedule claims of an ended run released"), std::string::npos) << srv_->log();
  json wake = json::parse(sql("SELECT error FROM app_plugin_schedule WHERE key = ''"), nullptr, false);
  EXPECT_EQ(wake.value("v", 0), 2) << wake.dump();
}

}  // namespace
