// Store-signed storage plug-in builds through the test tool that installs
// them as the server does (tests/tools/plugtool.cpp, with the server's
// build gate), against the project's test app store: a build the store
// signed and has withdrawn is refused, one it lists installs, a signature
// of the store's key over the digest alone is refused, and a build signed
// by another trusted key that no store published installs.
//
// test-peer: store
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "kit/plugsig/test_keys.h"
#include "support/admin_exe.h"
#include "support/cli_run.h"
#include "support/store_suite.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kDirplug = std::string(TAVMO_SOURCE_DIR) + "/tests/plugins/dirplug.py";

class StoreBuildGate : public testproc::StoreSuite<testproc::AdminExe> {
 protected:
  StoreBuildGate() : StoreSuite("store_build_gate", "root@gate.test", {"TAVMO_PLUGIN_LOOPBACK_SOURCES=1"}) {}
  // The store, and a plain-http one that only serves the builds (the
  // download does not take the store's test CA).
  static void SetUpTestSuite() {
    StoreSuite::SetUpTestSuite();
    files_ = new testproc::StorePeer("gate_files", false);
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
    StoreSuite::TearDownTestSuite();
  }
  json publishedKeys() const override {
    return json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}},
                        {{"id", "a1"}, {"use", "artifact"}, {"status", "active"}}});
  }
  void SetUp() override {
    if (!files_->skip().empty()) GTEST_SKIP() << files_->skip();
    StoreSuite::SetUp();
  }
  testcli::Result plugtool(std::vector<std::string> args, const std::vector<std::string>& env) {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string(), "HOME=" + work.string(),
                                  "SSL_CERT_FILE=" + peer_->bundle(), "TAVMO_PLUGIN_LOOPBACK_SOURCES=1"};
    e.insert(e.end(), env.begin(), env.end());
    return testcli::Run(PLUGTOOL, args, e, "", 120s);
  }
  // The peer's signature of the build's claim, or of its digest alone.
  std::string signature(const std::string& name, const std::string& version, bool legacy = false) {
    json s = peer_->Control("POST", "/_peer/sign-build",
                            {{"key", "a1"}, {"name", name}, {"version", version},
                             {"platform", storageplugin::buildPlatform()}, {"sha256", sha}, {"legacy", legacy}});
    fs::path p = work / (name + version + (legacy ? ".legacy" : "") + ".sig");
    std::ofstream(p) << s["signature"].get<std::string>() << "\n";
    return p.string();
  }
  void publishIndex(const json& versions) {
    json bins = {{storageplugin::buildPlatform(), {{"sha256", sha}}}};
    json list = json::array();
    for (auto v : versions) {
      v["binaries"] = bins;
      v["manifest"] = {{"sha256", std::string(64, 'c')}};
      list.push_back(v);
    }
    json index = {{"schema", 1},
                  {"serial", 1},
                  {"expires_at", base::FormatRFC3339(base::Now() + std::chrono::hours(1))},
                  {"apps", {{{"name", "s3x"}, {"kind", "storage"}, {"versions", list}}}}};
    ASSERT_TRUE(peer_->Control("POST", "/_peer/index", {{"index", index}, {"sign_with", "k1"}}).is_object());
  }

  static inline testproc::StorePeer* files_ = nullptr;
  std::string sha;
};

TEST_F(StoreBuildGate, AStoreSignedBuildInstallsOnlyWhileTheStoreListsIt) {
  // The store trusted by an administrator, as the administration does it;
  // its artifact key is now the store's in the catalogue.
  Start({"SSL_CERT_FILE=" + peer_->bundle()});
  trustStore();
  if (HasFatalFailure()) return;
  proc->Signal(SIGTERM);
  ASSERT_TRUE(proc->Exited(60s)) << proc->Log();

  std::string bytes = testproc::ReadText(kDirplug);
  sha = files_->Control("POST", "/_peer/builds", {{"name", "s3x"}, {"base64", base::Base64Encode(bytes)}})["sha256"];
  const std::string url = files_->origin() + "/builds/s3x";
  const std::string data = (work / "data").string();
  plugsig::TestKeys own("gate-keys", {"a"});
  if (!own.ok()) GTEST_SKIP() << "the openssl command cannot make ed25519 keys here";
  const std::string trustedKeys = "TAVMO_PLUGIN_TRUSTED_KEYS=" + hexOf("a1") + "," + own.PublicHex("a");

  // 1.4.0 is listed yanked.
  publishIndex(json::array({{{"version", "1.4.0"}, {"yanked", "broken"}}}));
  auto withdrawn = plugtool({"install-url", data, "s3x", url, sha, "--sig", signature("s3x", "1.4.0"), "--version", "1.4.0"},
                            {trustedKeys});
  EXPECT_EQ(withdrawn.code, 1) << withdrawn.out;
  EXPECT_NE(withdrawn.err.find("a store signed this build and does not vouch for it here: the store " + O +
                               " has withdrawn s3x 1.4.0"),
            std::string::npos)
      << withdrawn.err;
  EXPECT_FALSE(fs::exists(work / "data/plugins/s3x"));

  // The store's signature over the digest alone.
  auto legacy = plugtool({"install-url", data, "s3x", url, sha, "--sig", signature("s3x", "1.5.0", true)}, {trustedKeys});
  EXPECT_EQ(legacy.code, 1) << legacy.out;
  EXPECT_NE(legacy.err.find("is signed by the store " + O +
                            " over its sha256 alone; a store's signature names the build's name, version and platform "
                            "- install it from the store"),
            std::string::npos)
      << legacy.err;

  // 1.5.0 listed: installed.
  publishIndex(json::array({{{"version", "1.4.0"}, {"yanked", "broken"}}, {{"version", "1.5.0"}}}));
  auto listed = plugtool({"install-url", data, "s3x", url, sha, "--sig", signature("s3x", "1.5.0"), "--version", "1.5.0"},
                         {trustedKeys});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out)["state"], "running") << listed.out;

  // Another trusted key that no store published: the gate lets it be.
  plugsig::BuildClaim claim{"mine", "0.1.0", storageplugin::buildPlatform(), sha};
  std::ofstream(work / "mine.sig") << own.Sign("a", claim.Payload()) << "\n";
  auto mine = plugtool({"install-url", data, "mine", url, sha, "--sig", (work / "mine.sig").string(), "--version", "0.1.0"},
                       {trustedKeys});
  EXPECT_EQ(mine.code, 0) << mine.err;
}

}  // namespace
}  // namespace tavmo
