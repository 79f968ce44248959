// Storage plug-in executables through the real executable and the test
// tool that installs them on a stopped server's data folder: an install
// pinned by its digest and started, the refusals of a taken name, a bad
// name and a digest that is not the expected one; trusted keys that refuse
// an unsigned plug-in at the server's start, a signed reinstall that runs,
// a signature over the digest alone that runs with its notice, and a
// tampered signature that is refused; the private verified copy the child
// runs and a file changed on disk refused; an upgrade that does not come
// up rolled back, and one cut short by kill -9 settled at the next start;
// and the one-shot check of the reference plug-in and its faults.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storageplugin/manager.h"
#include "kit/plugsig/plugsig.h"
#include "kit/plugsig/test_keys.h"
#include "lib/crypto/hash.h"
#include "support/admin_exe.h"
#include "support/within.h"
#include "support/cli_run.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

const std::string kDirplug = std::string(TAVMO_SOURCE_DIR) + "/tests/plugins/dirplug.py";

std::string digestOf(const fs::path& p) { return base::HexEncode(crypto::Sha256(testproc::ReadText(p))); }

int modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class StoragePluginInstalls : public testproc::AdminExe {
 protected:
  StoragePluginInstalls()
      : AdminExe("plugin_installs", "root@installs.test", {"TAVMO_SECRET_KEY=plugin-installs-test-secret-0123456789"}) {}

  void SetUp() override {
    data = work / "data";
    plugins = data / "plugins";
    // The catalogue of a first start.
    Start();
    if (HasFatalFailure()) return;
    halt();
    exe = work / "dirplug";
    fs::copy_file(kDirplug, exe);
  }
  // A server still running is stopped as an operator stops it: one that
  // is killed leaves its plug-in children behind.
  void TearDown() override {
    if (proc && !proc->Exited(0ms)) {
      proc->Signal(SIGTERM);
      EXPECT_TRUE(proc->Exited(60s)) << proc->Log();
    }
    AdminExe::TearDown();
  }
  void halt() {
    proc->Signal(SIGTERM);
    ASSERT_TRUE(proc->Exited(60s)) << proc->Log();
  }
  testcli::Result plugtool(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()};
    e.insert(e.end(), env.begin(), env.end());
    return testcli::Run(PLUGTOOL, args, e, "", 120s);
  }
  std::vector<std::string> drivers() {
    std::vector<std::string> out;
    for (const auto& d : call("GET", "/api/admin/storage-drivers").body) out.push_back(d.value("driver", ""));
    return out;
  }
  bool listed(const std::string& driver) {
    auto d = drivers();
    return std::find(d.begin(), d.end(), driver) != d.end();
  }
  std::string lastError(const std::string& name) {
    return sql("SELECT last_error FROM plugins WHERE name='" + name + "'");
  }
  // Removes a plug-in as an administrator would until the administration
  // does: its row and its folder.
  void remove(const std::string& name) {
    ASSERT_EQ(sql("DELETE FROM plugins WHERE name='" + name + "'"), "");
    fs::remove_all(plugins / name);
  }
  std::string file(const std::string& name, const std::string& content) {
    fs::path p = work / name;
    std::ofstream(p, std::ios::trunc) << content;
    fs::permissions(p, fs::perms(0755));
    return p.string();
  }

  fs::path data, plugins, exe;
};

TEST_F(StoragePluginInstalls, InstalledPinnedAndRefused) {
  // 1. Installed and started.
  auto in = plugtool({"install", data.string(), "dirplug", exe.string()});
  ASSERT_EQ(in.code, 0) << in.err;
  auto status = nlohmann::json::parse(in.out);
  EXPECT_EQ(status["state"], "running") << in.out;
  EXPECT_EQ(status["sha256"], digestOf(exe));
  EXPECT_EQ(modeOf(plugins / "dirplug" / "dirplug"), 0755);
  for (const auto& f : fs::directory_iterator(plugins / "dirplug")) {
    EXPECT_EQ(f.path().filename().string().find(".staged"), std::string::npos) << f.path();
  }
  EXPECT_EQ(sql("SELECT sha256 FROM plugins"), digestOf(exe));
  const std::string installed = digestOf(plugins / "dirplug" / "dirplug");

  // 2. The refusals, each a sentence on standard error and exit 1.
  struct refusal {
    std::vector<std::string> args;
    std::string err, noFolder;
  };
  const std::string other = file("other", "#!/bin/sh\necho other\n");
  const std::vector<refusal> cases = {
      {{"install", data.string(), "dirplug", other}, "plugtool: plugin \"dirplug\" already exists\n", ""},
      {{"install", data.string(), "Bad", other}, "plugtool: plugin name must match [a-z0-9][a-z0-9_-]{0,31}\n", "Bad"},
      {{"install", data.string(), "pinned", other, "--sha256", std::string(64, 'e')},
       "plugtool: sha256 mismatch: downloaded " + digestOf(other).substr(0, 12) + ", expected eeeeeeeeeeee\n",
       "pinned"},
  };
  for (const auto& c : cases) {
    auto r = plugtool(c.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, c.err);
    if (!c.noFolder.empty()) {
      EXPECT_FALSE(fs::exists(plugins / c.noFolder));
    }
  }
  EXPECT_EQ(digestOf(plugins / "dirplug" / "dirplug"), installed);

  // The server starts what the tool installed; its child runs a private
  // verified copy.
  Start();
  ASSERT_TRUE(testproc::Within(30s, [&] { return listed("plugin:dirplug"); })) << proc->Log();
  std::vector<fs::path> copies;
  for (const auto& f : fs::directory_iterator(plugins / ".verified")) copies.push_back(f.path());
  ASSERT_EQ(copies.size(), 1u);
  std::string folder = copies[0].filename().string();
  EXPECT_TRUE(folder.starts_with("dirplug-") && folder.size() == 8 + 16) << folder;
  EXPECT_EQ(modeOf(copies[0]), 0700);
  EXPECT_EQ(digestOf(copies[0] / "dirplug"), installed);
  halt();

  // 5. Changed on disk: refused at the next start.
  std::ofstream(plugins / "dirplug" / "dirplug", std::ios::app) << "\n";
  const std::string changed = digestOf(plugins / "dirplug" / "dirplug");
  Start();
  ASSERT_TRUE(testproc::Within(30s, [&] { return !lastError("dirplug").empty(); })) << proc->Log();
  EXPECT_EQ(lastError("dirplug"), "binary changed on disk since it was installed (sha256 " + changed.substr(0, 12) +
                                      "…, expected " + installed.substr(0, 12) + "…) - reinstall it");
  EXPECT_FALSE(listed("plugin:dirplug"));
}

TEST_F(StoragePluginInstalls, TrustedKeysAndSignatures) {
  plugsig::TestKeys keys("install-keys", {"a"});
  if (!keys.ok()) GTEST_SKIP() << "the openssl command cannot make ed25519 keys here";
  const std::string trusted = "TAVMO_PLUGIN_TRUSTED_KEYS=" + keys.PublicHex("a");
  ASSERT_EQ(plugtool({"install", data.string(), "dirplug", exe.string()}).code, 0);

  // 3. Installed before the keys were set: refused at the start.
  Start({trusted});
  ASSERT_TRUE(testproc::Within(30s, [&] { return !lastError("dirplug").empty(); })) << proc->Log();
  EXPECT_EQ(lastError("dirplug"), "signature required (installed before trusted keys were set - reinstall)");
  EXPECT_FALSE(listed("plugin:dirplug"));
  halt();

  // 4. Reinstalled with a signature over its name, version and platform.
  remove("dirplug");
  const std::string digest = digestOf(exe);
  plugsig::BuildClaim claim{"dirplug", "0.1.0", storageplugin::buildPlatform(), digest};
  std::ofstream(work / "v1.sig") << keys.Sign("a", claim.Payload()) << "\n";
  std::ofstream(work / "legacy.sig") << keys.Sign("a", digest) << "\n";
  auto unsignedInstall = plugtool({"install", data.string(), "dirplug", exe.string()}, {trusted});
  EXPECT_EQ(unsignedInstall.code, 1);
  EXPECT_TRUE(unsignedInstall.err.starts_with("plugtool: this instance only accepts signed plugins")) << unsignedInstall.err;
  EXPECT_FALSE(fs::exists(plugins / "dirplug"));
  auto signedInstall = plugtool(
      {"install", data.string(), "dirplug", exe.string(), "--sig", (work / "v1.sig").string(), "--version", "0.1.0"},
      {trusted});
  ASSERT_EQ(signedInstall.code, 0) << signedInstall.err;
  EXPECT_EQ(testproc::ReadText(plugins / "dirplug" / "dirplug.sig"),
            std::string(base::TrimSpace(testproc::ReadText(work / "v1.sig"))) + "\nversion 0.1.0\n");
  EXPECT_EQ(modeOf(plugins / "dirplug" / "dirplug.sig"), 0600);
  ASSERT_EQ(plugtool({"install", data.string(), "legacy", exe.string(), "--sig", (work / "legacy.sig").string()},
                     {trusted})
                .code,
            0);
  Start({trusted});
  ASSERT_TRUE(testproc::Within(30s, [&] { return listed("plugin:dirplug") && listed("plugin:legacy"); })) << proc->Log();
  const std::string notice =
      "signature over the sha256 alone: still accepted, at least until tavmo 0.61 and 2027-10-09, whichever comes "
      "later - install a build signed over its name, version and platform";
  EXPECT_NE(proc->Log().find("plugin: " + notice), std::string::npos) << proc->Log();
  halt();

  // A signature file with one hex digit flipped is refused.
  std::string sig = testproc::ReadText(plugins / "dirplug" / "dirplug.sig");
  sig[0] = sig[0] == 'a' ? 'b' : 'a';
  std::ofstream(plugins / "dirplug" / "dirplug.sig", std::ios::trunc) << sig;
  Start({trusted});
  ASSERT_TRUE(testproc::Within(30s, [&] { return !lastError("dirplug").empty(); })) << proc->Log();
  EXPECT_TRUE(lastError("dirplug").starts_with("stored signature does not verify - reinstall the plugin: "))
      << lastError("dirplug");
  EXPECT_FALSE(listed("plugin:dirplug"));
  EXPECT_TRUE(listed("plugin:legacy"));
}

TEST_F(StoragePluginInstalls, UpgradesRolledBackAndSettled) {
  ASSERT_EQ(plugtool({"install", data.string(), "dirplug", exe.string()}).code, 0);
  const std::string id = sql("SELECT id FROM plugins WHERE name='dirplug'");
  const std::string installed = digestOf(plugins / "dirplug" / "dirplug");
  // It runs in the plug-in's folder and never prints its handshake.
  const std::string silent = file("silent", "#!/bin/sh\necho $$ > silent.pid\nexec sleep 120\n");
  auto endSilent = [&] {
    std::string pid = testproc::ReadText(plugins / "dirplug" / "silent.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    fs::remove(plugins / "dirplug" / "silent.pid");
  };

  // 6. An upgrade that does not come up: the previous one is restored.
  auto up = plugtool({"upgrade", data.string(), id, silent});
  EXPECT_EQ(up.code, 1);
  // Standard error has the plug-in's log lines before the error's.
  EXPECT_NE(up.err.find("\nplugtool: the new binary did not come up (failed: "), std::string::npos) << up.err;
  EXPECT_TRUE(up.err.ends_with("- the previous one was restored\n")) << up.err;
  endSilent();
  EXPECT_EQ(digestOf(plugins / "dirplug" / "dirplug"), installed);
  EXPECT_FALSE(fs::exists(plugins / "dirplug" / "dirplug.previous"));
  EXPECT_EQ(sql("SELECT sha256 FROM plugins"), installed);

  // Killed right after the swap: the next start settles it.
  testcli::Background cut(PLUGTOOL, {"upgrade", data.string(), id, silent},
                          {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, work.string());
  ASSERT_TRUE(testproc::Within(30s, [&] {
    return fs::exists(plugins / "dirplug" / "dirplug.previous") && fs::exists(plugins / "dirplug" / "silent.pid");
  }));
  cut.Signal(SIGKILL);
  cut.Wait();
  endSilent();
  ASSERT_TRUE(fs::exists(plugins / "dirplug" / "dirplug.previous"));
  Start();
  ASSERT_TRUE(testproc::Within(60s, [&] { return listed("plugin:dirplug"); })) << proc->Log();
  EXPECT_FALSE(fs::exists(plugins / "dirplug" / "dirplug.previous"));
  EXPECT_EQ(digestOf(plugins / "dirplug" / "dirplug"), installed);
  EXPECT_EQ(sql("SELECT sha256 FROM plugins"), installed);
  endSilent();
}

TEST_F(StoragePluginInstalls, CheckedOnce) {
  struct checkCase {
    std::string name, code;
    bool describe;
  };
  for (const auto& c : std::vector<checkCase>{{"", "", true},
                                              {"dirplug-nohs", "handshake", false},
                                              {"dirplug-badhs", "refused", false},
                                              {"dirplug-noselftest", "no_selftest", true},
                                              {"dirplug-liemtime", "conformance_failed", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check", exe.string()};
    if (!c.name.empty()) args.insert(args.end(), {"--name", c.name});
    auto r = plugtool(args);
    EXPECT_EQ(r.code, c.code.empty() ? 0 : 1) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["ok"], c.code.empty());
    EXPECT_EQ(j.value("code", ""), c.code);
    EXPECT_EQ(j.contains("describe"), c.describe) << r.out;
    if (c.code.empty()) {
      EXPECT_EQ(j["conformance"]["verified"], true);
    }
  }
}

}  // namespace
