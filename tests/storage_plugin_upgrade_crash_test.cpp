// A storage plug-in upgrade that the server did not live through, in the
// real executable: the reference plug-in uploaded with a signature, then
// upgraded with curl to a build that never prints its handshake while the
// server kills itself (kill -9) right after the executables were swapped
// (TAVMO_TEST_CRASH_AFTER_PLUGIN_SWAP). The next start finds the new build
// failing and puts the old executable, its signature and its digest back
// within 45 seconds; the plug-in runs and its log says what happened.
//
// test-peer: storageplugin
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/fm_server.h"
#include "support/program.h"

namespace {
namespace storage_plugin_upgrade_crash {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kReferencePlugin = std::string(TAVMO_SOURCE_DIR) + "/tests/plugins/dirplug.py";

struct Answer {
  int status = 0;
  json body;
  std::string text;
};

class UpgradeCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("plugin_upgrade_crash");
    work = srv->root() / "work";
    fs::create_directories(work);
  }
  void TearDown() override { srv.reset(); }

  // curl against /api/admin/plugins, the status after the body; status 0
  // when the server went away without an answer.
  Answer curl(const std::string& method, const std::string& path, const std::string& cookie,
              const std::vector<std::string>& form = {}) {
    std::string cmd = "curl -sS -m 120 -X " + method + " -H '" + cookie + "'";
    for (const std::string& field : form) cmd += " -F '" + field + "'";
    cmd += " -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(srv->port()) + "/api/admin/plugins" + path +
           "' 2>/dev/null";
    std::string out = base::CommandOutput(cmd);
    Answer a;
    auto nl = out.rfind('\n');
    a.text = nl == std::string::npos ? "" : out.substr(0, nl);
    a.status = std::atoi(out.substr(nl == std::string::npos ? 0 : nl + 1).c_str());
    a.body = json::parse(a.text, nullptr, false);
    return a;
  }
  json waitFor(const std::string& cookie, const std::string& id, const std::string& state,
               std::chrono::seconds limit) {
    json last;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      last = curl("GET", "/" + id, cookie).body;
      if (last.is_object() && last.value("state", "") == state) return last;
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }
  std::string sql(const std::string& q) { return testprog::Trimmed(srv->SQL(q)); }

  std::unique_ptr<testproc::FmServer> srv;
  fs::path work;
};

TEST_F(UpgradeCrash, TheNextStartPutsThePreviousBuildBack) {
  srv->Start({}, {"TAVMO_SECRET_KEY=plugin-upgrade-crash-secret-0123456789", "TAVMO_TEST_CRASH_AFTER_PLUGIN_SWAP=1"});
  EXPECT_NE(srv->log().find("TAVMO_TEST_CRASH_AFTER_PLUGIN_SWAP is on"), std::string::npos) << srv->log();
  const std::string email = sql("SELECT email FROM users WHERE role='admin' ORDER BY id LIMIT 1");
  std::string cookie = srv->SignIn(email);
  cookie = cookie.substr(0, cookie.find("\r\n"));

  const fs::path exe = work / "s3x";
  fs::copy_file(kReferencePlugin, exe);
  auto in = curl("POST", "/", cookie, {"name=s3x", "version=1.0.0", "signature=old-signature", "file=@" + exe.string()});
  ASSERT_EQ(in.status, 201) << in.text;
  const std::string id = std::to_string(in.body.value("id", 0));
  ASSERT_EQ(waitFor(cookie, id, "running", 120s).value("state", ""), "running") << srv->log();
  const fs::path installed = srv->data() / "plugins" / "s3x" / "s3x";
  const std::string oldSHA = crypto::Sha256Hex(testproc::ReadText(installed));
  const std::string oldSig = testproc::ReadText(installed.string() + ".sig");
  EXPECT_EQ(oldSig, "old-signature\nversion 1.0.0\n");

  // A build that never says where it listens; the server dies as soon as
  // it is in place.
  const fs::path next = work / "s3x-next";
  std::ofstream(next) << "#!/bin/sh\nexit 3\n";
  auto up = curl("POST", "/" + id + "/upgrade", cookie, {"version=1.1.0", "signature=new-signature", "file=@" + next.string()});
  EXPECT_EQ(up.status, 0) << up.text;
  srv->AwaitExit();
  ASSERT_TRUE(fs::exists(installed.string() + ".previous"));
  EXPECT_EQ(testproc::ReadText(installed), "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(testproc::ReadText(installed.string() + ".sig"), "new-signature\nversion 1.1.0\n");
  EXPECT_EQ(sql("SELECT sha256 FROM plugins WHERE id=" + id), crypto::Sha256Hex("#!/bin/sh\nexit 3\n"));

  srv->Relaunch();
  // The settle waits up to 45 s for the new build; a loaded machine gets
  // more to start the old one again.
  json back = waitFor(cookie, id, "running", 180s);
  ASSERT_EQ(back.value("state", ""), "running") << back.dump() << "\n" << srv->log();
  EXPECT_EQ(back.value("sha256", ""), oldSHA);
  EXPECT_EQ(sql("SELECT sha256 FROM plugins WHERE id=" + id), oldSHA);
  EXPECT_EQ(crypto::Sha256Hex(testproc::ReadText(installed)), oldSHA);
  EXPECT_EQ(testproc::ReadText(installed.string() + ".sig"), oldSig);
  EXPECT_FALSE(fs::exists(installed.string() + ".previous"));
  EXPECT_FALSE(fs::exists(installed.string() + ".sig.previous"));

  auto logs = curl("GET", "/" + id + "/logs", cookie);
  ASSERT_EQ(logs.status, 200) << logs.text;
  std::string said;
  for (const auto& line : logs.body["lines"]) {
    std::string msg = line.value("msg", "");
    if (msg.starts_with("the upgraded binary did not come up")) said = line.value("level", "") + " " + msg;
  }
  EXPECT_TRUE(said.starts_with("warn the upgraded binary did not come up (failed: ")) << logs.text;
  EXPECT_TRUE(said.ends_with(") - the previous one was restored")) << logs.text;
  EXPECT_NE(srv->log().find("rolling back to the previous one"), std::string::npos) << srv->log();
}

}  // namespace storage_plugin_upgrade_crash
}  // namespace
