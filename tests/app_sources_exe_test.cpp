// test-peer: wasm
//
// Apps from a code-host repository, as an administrator's tool and the
// running executable see them, against the project's fake code host
// (scripts/codehost-fake-private.sh): an install pinned to a tag fetches
// the manifest and the module and nothing else and records the tag; a
// repository without the asked refs and a malformed pin are refused in
// words; a check finds the newer tag that needs approval, records it and
// rings the bell once; and a server started without a last check asks the
// release list by itself within its first minutes and records when.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "lib/crypto/hash.h"
#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

class AppSourcesExe : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("app_sources_exe");
    host = srv->root() / "codehost";
    script = (fs::path(TAVMO_SOURCE_DIR) / "scripts/codehost-fake-private.sh").string();
    auto started = testcli::Run("/bin/sh", {"-c", script + " start '" + host.string() + "'"}, {"PATH=/usr/bin:/bin"}, "", 60s);
    if (fs::exists(host / "skip")) GTEST_SKIP() << testproc::ReadText(host / "skip");
    ASSERT_EQ(started.code, 0) << started.err;
    port = testprog::Trimmed(testproc::ReadText(host / "port"));
    ASSERT_FALSE(port.empty()) << started.err;
    wasm = testproc::ReadText(fs::path(TAVMO_GUESTS_DIR) / "echo.wasm");
    ASSERT_FALSE(wasm.empty());
    srv->Start({}, sourceEnv());
    ASSERT_FALSE(HasFatalFailure());
    srv->Signal(SIGTERM);
    srv->AwaitExit();
  }
  void TearDown() override {
    // The code host first: its pid file lives in the server's folder,
    // which the server's fixture removes.
    (void)testcli::Run("/bin/sh", {"-c", script + " stop '" + host.string() + "'"}, {"PATH=/usr/bin:/bin"}, "", 60s);
    srv.reset();
  }

  std::vector<std::string> sourceEnv() const {
    const std::string base = "http://127.0.0.1:" + port;
    return {"TAVMO_APP_GITHUB_RAW_BASE=" + base, "TAVMO_APP_GITHUB_API_BASE=" + base, "TAVMO_PLUGIN_LOOPBACK_SOURCES=1"};
  }
  // acme/echo at ref, its manifest asking for permissions.
  void publish(const std::string& ref, const std::string& version, json permissions) {
    const fs::path at = host / "repos" / "acme" / "echo" / ref;
    fs::create_directories(at);
    json m = {{"manifest_version", 1},
              {"name", "echo"},
              {"version", version},
              {"label", {{"en", "echo"}}},
              {"permissions", std::move(permissions)},
              {"wasm", {{"url", "plugin.wasm"}, {"sha256", crypto::Sha256Hex(wasm)}}}};
    std::ofstream(at / "tavmo-app.json") << m.dump();
    std::ofstream(at / "plugin.wasm", std::ios::binary) << wasm;
  }
  testcli::Result apptool(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, srv->data().string());
    std::vector<std::string> env = sourceEnv();
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TAVMO_TEST_TMP=" + srv->root().string());
    return testcli::Run(APPTOOL, args, env, "", 120s);
  }
  // The paths the fake was asked for since the last clear.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    std::ifstream in(host / "log");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j.value("path", ""));
    }
    return out;
  }
  void clearLog() const { std::ofstream(host / "log", std::ios::trunc); }
  std::string sql(const std::string& q) const { return testprog::Trimmed(srv->SQL(q)); }

  std::unique_ptr<testproc::FmServer> srv;
  fs::path host;
  std::string script, port, wasm;
};

TEST_F(AppSourcesExe, InstallFromATagCheckForUpdatesAndTheDailyBeat) {
  if (HasFatalFailure() || IsSkipped()) return;
  publish("v1.0.0", "1.0.0", {"settings"});
  publish("v1.1.0", "1.1.0", {"settings", "http:api.example.org"});
  std::ofstream(host / "repos" / "acme" / "echo" / "releases.json")
      << json::array({{{"tag_name", "v1.1.0"}, {"body", "calls the api"}}, {{"tag_name", "v1.0.0"}}}).dump();

  // Pinned to a tag: the manifest, the module, nothing else; the tag is
  // what the row keeps.
  clearLog();
  auto in = apptool({"install-repo", "acme/echo", "--ref", "v1.0.0", "--grant", "settings"});
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  EXPECT_EQ(json::parse(in.out).value("state", ""), "running") << in.out;
  EXPECT_EQ(sql("SELECT source || '|' || source_url FROM app_plugins WHERE name='echo'"),
            "github|https://github.com/acme/echo@v1.0.0");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/acme/echo/v1.0.0/tavmo-app.json", "/acme/echo/v1.0.0/plugin.wasm"}));

  // Refusals in words: no main and no master, a commit pin not in the
  // object id's form, a repository name with a third part.
  struct Refusal {
    std::vector<std::string> args;
    std::string error, reason, message;
  };
  const std::vector<Refusal> refusals = {
      {{"install-repo", "acme/none"}, "fetch_failed", "manifest_not_found", "No tavmo-app.json was found in acme/none"},
      {{"install-repo", "acme/echo", "--ref", "v1.0.0", "--commit", std::string(40, 'A')},
       "fetch_failed",
       "bad_repo",
       "a commit is a full lower-case git object id, beside the tag it is for"},
      {{"install-repo", "acme/echo/extra"}, "fetch_failed", "bad_repo", "github_repo must be owner/name"},
  };
  for (const Refusal& r : refusals) {
    auto got = apptool(r.args);
    EXPECT_EQ(got.code, 1) << got.out << got.err;
    json j = json::parse(got.out, nullptr, false);
    EXPECT_EQ(j.value("error", ""), r.error) << got.out;
    EXPECT_EQ(j.value("reason", ""), r.reason) << got.out;
    EXPECT_NE(got.out.find(r.message), std::string::npos) << got.out;
    if (r.reason == "manifest_not_found") {
      EXPECT_EQ(j["refs"], json({"main", "master"})) << got.out;
      EXPECT_EQ(j.value("status", 0), 404) << got.out;
    }
  }

  // The newer tag adds a permission: it waits for approval, told once.
  auto check = apptool({"check-updates"});
  ASSERT_EQ(check.code, 0) << check.out << check.err;
  json report = json::parse(check.out);
  EXPECT_EQ(report["checked"], 1);
  EXPECT_EQ(report["needs_approval"], json({"echo"}));
  json update = json::parse(sql("SELECT update_json FROM app_plugins WHERE name='echo'"), nullptr, false);
  EXPECT_EQ(update.value("status", ""), "needs_approval") << update;
  EXPECT_EQ(update.value("version", ""), "1.1.0");
  EXPECT_EQ(update["added"], json({"http:api.example.org"}));
  const std::string notices = "SELECT count(*) FROM notifications WHERE event='app_update_needs_approval'";
  EXPECT_EQ(sql(notices), "1");
  ASSERT_EQ(apptool({"check-updates"}).code, 0);
  EXPECT_EQ(sql(notices), "1") << "the same offer is not told twice";

  // A server with no last check asks the release list by itself.
  (void)sql("DELETE FROM settings WHERE setting_key='app_plugins.updates_checked_at'");
  clearLog();
  srv->Restart();
  ASSERT_FALSE(HasFatalFailure());
  std::string at;
  for (auto until = std::chrono::steady_clock::now() + 240s; std::chrono::steady_clock::now() < until;) {
    at = sql("SELECT value FROM settings WHERE setting_key='app_plugins.updates_checked_at'");
    if (!at.empty()) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_FALSE(at.empty()) << srv->log();
  EXPECT_TRUE(base::ParseRFC3339(at)) << at;
  bool listed = false;
  for (const std::string& p : asked()) listed = listed || p.starts_with("/repos/acme/echo/releases");
  EXPECT_TRUE(listed) << "the release list was asked for";
}

}  // namespace
