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

// Installs from an address served on loopback, remote plug-ins, and the
// administration through plugtool on the stopped server's data folder;
// then the server runs what they left.
TEST_F(StoragePluginInstalls, FromAnAddressRemoteAndAdministered) {
  fs::path served = work / "served";
  fs::create_directories(served);
  fs::copy_file(kDirplug, served / "dirplug-linux");
  std::ofstream(served / "empty");
  const std::string h = digestOf(served / "dirplug-linux");
  const int port = testproc::FreePort();
  testcli::Background web("/usr/bin/python3",
                          {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                           served.string()},
                          {"PATH=/usr/bin:/bin"}, work.string());
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(testproc::Within(20s, [&] {
    return testcli::Run("/usr/bin/curl", {"-sf", "-o", "/dev/null", base + "empty"}, {"PATH=/usr/bin:/bin"}, "", 5s)
               .code == 0;
  }));
  const std::string loop = "TAVMO_PLUGIN_LOOPBACK_SOURCES=1";
  const std::string key = "TAVMO_SECRET_KEY=plugin-installs-test-secret-0123456789";

  // 1. Refused without the loopback allowance, installed with it.
  auto refused = plugtool({"install-url", data.string(), "dirplug", base + "dirplug-linux", h});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.ends_with(
      "plugtool: 127.0.0.1 resolves to a private or local address; a plugin download must come from a public host\n"))
      << refused.err;
  auto in = plugtool({"install-url", data.string(), "dirplug", base + "dirplug-linux", h}, {loop});
  ASSERT_EQ(in.code, 0) << in.err;
  auto st = nlohmann::json::parse(in.out);
  EXPECT_EQ(st["state"], "running") << in.out;
  EXPECT_EQ(st["binary"], "dirplug-linux");
  EXPECT_EQ(modeOf(plugins / "dirplug" / "dirplug-linux"), 0755);
  EXPECT_TRUE(fs::is_directory(plugins / "dirplug" / "run"));
  for (const auto& e : fs::directory_iterator(plugins / "dirplug")) {
    std::string n = e.path().filename().string();
    EXPECT_FALSE(n.ends_with(".partial") || n.ends_with(".staged")) << n;
  }

  // 2. The pin in upper case; the refusals, which leave no folder.
  auto upper = plugtool({"install-url", data.string(), "upper", base + "dirplug-linux", base::ToUpper(h)}, {loop});
  EXPECT_EQ(upper.code, 0) << upper.err;
  struct refusal {
    std::string name, url, pin, want;
  };
  for (const auto& c : std::vector<refusal>{
           {"ftp", "ftp://x/y", h, "url must be http(s)://host/…"},
           {"empty", base + "empty", h, "empty file"},
           {"wrong", base + "dirplug-linux", std::string(64, 'a'),
            "sha256 mismatch: downloaded " + h.substr(0, 12) + ", expected aaaaaaaaaaaa"},
       }) {
    auto r = plugtool({"install-url", data.string(), c.name, c.url, c.pin}, {loop});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_TRUE(r.err.ends_with("plugtool: " + c.want + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(plugins / c.name)) << c.name;
  }

  // 3. Remote plug-ins: a private plain-http address with its token sealed.
  const std::string token = "remote-token-never-shown-42";
  auto r1 = plugtool({"remote", data.string(), "r1", "http://10.0.0.5:9000", token}, {key});
  EXPECT_EQ(r1.code, 0) << r1.err;
  EXPECT_EQ(sql("SELECT kind||'|'||address||'|'||(token_sealed LIKE 'enc:v1:%') FROM plugins WHERE name='r1'"),
            "remote|http://10.0.0.5:9000|1");
  const std::string seal = sql("SELECT token_sealed FROM plugins WHERE name='r1'");
  auto pub = plugtool({"remote", data.string(), "r2", "http://8.8.8.8", token}, {key});
  EXPECT_EQ(pub.code, 1);
  EXPECT_TRUE(pub.err.ends_with("plugtool: 8.8.8.8: remote plugins outside the private network must use https://\n"))
      << pub.err;
  auto nokey = plugtool({"remote", data.string(), "r3", "http://10.0.0.5:9000", token});
  EXPECT_EQ(nokey.code, 1);
  EXPECT_TRUE(nokey.err.ends_with("plugtool: TAVMO_SECRET_KEY is not set: the remote plugin's token cannot be stored "
                                  "(tavmo does not store secrets in plaintext)\n"))
      << nokey.err;

  // 4. Listed by name; a storage on the plug-in's driver is counted.
  ASSERT_EQ(sql("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('P', 'plugin:dirplug', '/P', "
                "'{}')"),
            "");
  auto list = plugtool({"list", data.string()}, {key});
  ASSERT_EQ(list.code, 0) << list.err;
  std::vector<std::string> names;
  for (const auto& line : base::Split(std::string(base::TrimSpace(list.out)), "\n")) {
    auto j = nlohmann::json::parse(line);
    names.push_back(j["name"]);
    if (j["name"] == "dirplug") {
      EXPECT_EQ(j["in_use"], 1) << line;
    }
    if (j["name"] == "r1") {
      EXPECT_EQ(j["in_use"], 0);
      EXPECT_FALSE(j.contains("capabilities"));
      EXPECT_EQ(j["field_count"], 0);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dirplug", "r1", "upper"}));
  ASSERT_EQ(sql("DELETE FROM storages WHERE name='P'"), "");

  // 6. Disabled and enabled again; restarted; the remote row removed alone.
  const std::string id = sql("SELECT id FROM plugins WHERE name='upper'");
  auto off = plugtool({"enable", data.string(), id, "off"});
  EXPECT_EQ(nlohmann::json::parse(off.out)["state"], "disabled") << off.out << off.err;
  EXPECT_EQ(sql("SELECT enabled FROM plugins WHERE name='upper'"), "0");
  auto on = plugtool({"enable", data.string(), id, "on"});
  EXPECT_EQ(nlohmann::json::parse(on.out)["state"], "running") << on.out << on.err;
  auto again = plugtool({"restart", data.string(), id});
  auto aj = nlohmann::json::parse(again.out);
  EXPECT_EQ(aj["state"], "running") << again.out;
  EXPECT_EQ(aj["restarts"], 0);
  const std::string rid = sql("SELECT id FROM plugins WHERE name='r1'");
  EXPECT_EQ(plugtool({"remove", data.string(), rid}, {key}).code, 0);
  EXPECT_EQ(sql("SELECT count(*) FROM plugins WHERE name='r1'"), "0");
  EXPECT_TRUE(fs::exists(plugins / "dirplug" / "dirplug-linux"));
  auto missing = plugtool({"get", data.string(), rid});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(plugtool({"remove", data.string(), id}).code, 0);
  EXPECT_FALSE(fs::exists(plugins / "upper"));

  // 7. The server runs what was installed; nothing shows the token or its seal.
  Start();
  ASSERT_TRUE(proc->WaitForLog("plugin up")) << proc->Log();
  EXPECT_TRUE(testproc::Within(30s, [&] { return listed("plugin:dirplug"); })) << proc->Log();
  for (const auto& text : {proc->Log(), r1.out, r1.err, list.out, list.err}) {
    EXPECT_FALSE(base::Contains(text, token)) << text;
    EXPECT_FALSE(base::Contains(text, seal)) << text;
  }
  halt();
}

}  // namespace
