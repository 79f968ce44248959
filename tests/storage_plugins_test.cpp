// Storage plug-ins through the real executable: the reference plug-in put
// in the data folder's plugins folder with its catalogue row is started at
// boot, adopted and registered as "plugin:dirplug"; a storage on it is
// saved with its probe report, listed and uploaded to through the file
// manager; a killed child comes back and serves again; a second row that
// claims the same driver and one that lies about set_mtime are refused
// with their reasons (the latter registered under
// TAVMO_PLUGIN_CONFORMANCE=warn); storages on a plug-in that has no
// self-test are probed when saved, refused under "enforce" with nothing
// saved, saved with the report under "warn"; with plug-ins off the old
// refusal stands; and a stopped server, or one killed with SIGKILL, leaves
// no child behind.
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

#include "lib/crypto/hash.h"
#include "support/admin_exe.h"
#include "support/within.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

const std::string kPluginsDirplug = std::string(TAVMO_SOURCE_DIR) + "/tests/plugins/dirplug.py";

std::string hexDigest(const fs::path& p) {
  std::string data = testproc::ReadText(p);
  std::string raw = crypto::Sha256(data);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The processes whose parent is pid.
std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    std::string stat = testproc::ReadText(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != "Z") out.push_back(std::stoi(n));
  }
  return out;
}

bool gone(int pid) {
  std::string stat = testproc::ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StoragePluginsExe : public testproc::AdminExe {
 protected:
  StoragePluginsExe()
      : AdminExe("storage_plugins", "root@plugins.test", {"TAVMO_SECRET_KEY=storage-plugins-test-secret-0123456789"}) {}

  void SetUp() override {
    root = work / "served";
    fs::create_directories(root);
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) std::ofstream(root / f) << f;
    // The catalogue of a first start.
    Start();
    if (HasFatalFailure()) return;
    halt();
  }
  void halt() {
    proc->Signal(SIGTERM);
    ASSERT_TRUE(proc->Exited(60s)) << proc->Log();
  }
  // The reference plug-in installed under name, with its row.
  void install(const std::string& name) {
    fs::path folder = work / "data" / "plugins" / name;
    fs::create_directories(folder);
    fs::copy_file(kPluginsDirplug, folder / "dirplug", fs::copy_options::overwrite_existing);
    fs::permissions(folder / "dirplug", fs::perms(0755));
    ASSERT_EQ(sql("INSERT INTO plugins(name, kind, binary_path, sha256, enabled) VALUES('" + name +
                  "', 'binary', 'dirplug', '" + hexDigest(folder / "dirplug") + "', 1)"),
              "");
  }
  std::string metrics() {
    return testproc::Send(proc->port(), "GET", "/metrics", jar).body;
  }
  std::vector<std::string> listing(const std::string& storage) {
    auto a = call("GET", "/api/files/manager?q=index&adapter=" + storage + "&path=" + storage + "://");
    std::vector<std::string> out;
    if (a.body.is_object() && a.body["files"].is_array())
      for (const auto& f : a.body["files"]) out.push_back(f.value("basename", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The status of an upload of one file into P's root.
  int upload(const std::string& name, const std::string& data) {
    std::string form = "--plB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nP://\r\n"
                       "--plB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       name + "\"\r\n\r\n" + data + "\r\n--plB--\r\n";
    auto a = testproc::Send(proc->port(), "POST", "/api/files/manager?q=upload&adapter=P&path=P://",
                            jar + "Origin: http://127.0.0.1:" + std::to_string(proc->port()) +
                                "\r\nContent-Type: multipart/form-data; boundary=plB\r\n",
                            form);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status;
  }
  std::vector<std::string> drivers() {
    std::vector<std::string> out;
    auto a = call("GET", "/api/admin/storage-drivers");
    for (const auto& d : a.body) out.push_back(d.value("driver", ""));
    return out;
  }
  reply addStorage(const std::string& name, const std::string& driver) {
    return call("POST", "/api/admin/storages",
                {{"name", name}, {"driver", driver}, {"config", {{"root", root.string()}}}});
  }

  fs::path root;
};

TEST_F(StoragePluginsExe, StartedAdoptedServedAndStopped) {
  install("dirplug");
  Start();
  // 1. Up and registered.
  ASSERT_TRUE(proc->WaitForLog("plugin up")) << proc->Log();
  EXPECT_NE(proc->Log().find("driver=plugin:dirplug"), std::string::npos);
  auto list = call("GET", "/api/admin/storage-drivers");
  nlohmann::json plug;
  for (const auto& d : list.body)
    if (d.value("driver", "") == "plugin:dirplug") plug = d;
  ASSERT_TRUE(plug.is_object()) << list.text;
  EXPECT_EQ(plug["label"], "Folder on the plug-in's machine");
  EXPECT_EQ(plug["i18n_key"], "plugin.dirplug.label");
  ASSERT_EQ(plug["fields"].size(), 2u);
  EXPECT_EQ(plug["fields"][0]["key"], "root");
  EXPECT_EQ(plug["fields"][0]["i18n_key"], "plugin.dirplug.root");
  ASSERT_TRUE(testproc::Within(10s, [&] { return sql("SELECT driver||'|'||version||'|'||last_error FROM plugins") == "dirplug|1.4.0|"; }))
      << sql("SELECT driver||'|'||version||'|'||last_error FROM plugins");
  EXPECT_NE(metrics().find("tavmo_plugin_up{plugin=\"dirplug\"} 1"), std::string::npos);

  // 2. A storage on it, listed and uploaded to.
  auto saved = addStorage("P", "plugin:dirplug");
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body["conformance"]["verified"], true) << saved.text;
  EXPECT_EQ(listing("P"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  ASSERT_EQ(upload("d.txt", "fourth file"), 200);
  EXPECT_EQ(testproc::ReadText(root / "d.txt"), "fourth file");
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tavmo-conformance-")) << "the probe folder is removed";
  }

  // 3. The child killed: restarted, counted, serving again.
  auto kids = childrenOf(proc->Pid());
  ASSERT_EQ(kids.size(), 1u);
  ::kill(kids[0], SIGTERM);
  ASSERT_TRUE(testproc::Within(5s, [&] { return proc->Log().find("plugin exited; restarting") != std::string::npos; }));
  EXPECT_NE(metrics().find("tavmo_plugin_restarts_total{plugin=\"dirplug\"} 1"), std::string::npos);
  ASSERT_TRUE(testproc::Within(30s, [&] { return count(proc->Log(), "msg=\"plugin up\"") == 2; })) << proc->Log();
  EXPECT_EQ(listing("P"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
  ASSERT_EQ(upload("e.txt", "after the restart"), 200);
  EXPECT_EQ(testproc::ReadText(root / "e.txt"), "after the restart");

  // 7. Stopped: the child is gone with the server.
  kids = childrenOf(proc->Pid());
  ASSERT_EQ(kids.size(), 1u);
  halt();
  EXPECT_TRUE(testproc::Within(10s, [&] { return gone(kids[0]); }));
}

// The server killed with SIGKILL runs no clean-up of its own: the kernel
// ends the plug-in child, and the next start has exactly one again.
TEST_F(StoragePluginsExe, KilledServerLeavesNoChild) {
  install("dirplug");
  Start();
  ASSERT_TRUE(proc->WaitForLog("plugin up")) << proc->Log();
  auto kids = childrenOf(proc->Pid());
  ASSERT_EQ(kids.size(), 1u);
  proc->Signal(SIGKILL);
  ASSERT_TRUE(proc->Exited(60s));
  EXPECT_TRUE(testproc::Within(10s, [&] { return gone(kids[0]); })) << "pid " << kids[0];
  if (!gone(kids[0])) ::kill(kids[0], SIGKILL);
  Start();
  ASSERT_TRUE(proc->WaitForLog("plugin up")) << proc->Log();
  EXPECT_EQ(childrenOf(proc->Pid()).size(), 1u);
  halt();
}

TEST_F(StoragePluginsExe, RefusedPluginsAndTheConformanceModes) {
  install("dirplug");
  Start();
  ASSERT_TRUE(testproc::Within(30s, [&] { return sql("SELECT driver FROM plugins WHERE name='dirplug'") == "dirplug"; }));
  halt();
  // 4 and 5.
  install("dup-as-dirplug");
  install("dirplug-liemtime");
  install("dirplug-noselftest-liemtime");
  Start();
  ASSERT_TRUE(testproc::Within(30s, [&] { return !sql("SELECT last_error FROM plugins WHERE name='dirplug-liemtime'").empty(); }));
  EXPECT_TRUE(sql("SELECT last_error FROM plugins WHERE name='dup-as-dirplug'")
                  .starts_with("plugin refused by host: driver \"plugin:dirplug\" is already provided by plugin "
                               "\"dirplug\""))
      << sql("SELECT last_error FROM plugins WHERE name='dup-as-dirplug'");
  EXPECT_NE(sql("SELECT last_error FROM plugins WHERE name='dirplug-liemtime'")
                .find("plugin fails its own claims - set_mtime: "),
            std::string::npos);
  auto names = drivers();
  EXPECT_EQ(std::count(names.begin(), names.end(), "plugin:dirplug-liemtime"), 0);
  // Without a self-test the plug-in runs; its claims are probed when a
  // storage on it is saved, and under "enforce" the lie refuses it.
  EXPECT_EQ(std::count(names.begin(), names.end(), "plugin:dirplug-noselftest-liemtime"), 1);
  auto refused = addStorage("L", "plugin:dirplug-noselftest-liemtime");
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_TRUE(refused.body.value("error", "").starts_with("plugin fails its own claims - set_mtime: ")) << refused.text;
  EXPECT_EQ(refused.body["conformance"]["verified"], false);
  EXPECT_EQ(sql("SELECT count(*) FROM storages WHERE name='L'"), "0");
  // A plug-in that is not running gets the server's sentence.
  auto notRunning = addStorage("M", "plugin:dirplug-liemtime");
  EXPECT_EQ(notRunning.status, 400);
  EXPECT_EQ(notRunning.body["error"],
            "the plugin providing \"plugin:dirplug-liemtime\" is not running - start it on the Plugins page and try "
            "again");
  halt();

  Start({"TAVMO_PLUGIN_CONFORMANCE=warn"});
  ASSERT_TRUE(proc->WaitForLog("plugin fails its own claims but TAVMO_PLUGIN_CONFORMANCE=warn - registering anyway"))
      << proc->Log();
  ASSERT_TRUE(testproc::Within(30s, [&] {
    auto d = drivers();
    return std::count(d.begin(), d.end(), "plugin:dirplug-liemtime") == 1;
  }));
  auto warned = addStorage("L", "plugin:dirplug-noselftest-liemtime");
  ASSERT_EQ(warned.status, 200) << warned.text;
  EXPECT_EQ(warned.body["conformance"]["verified"], false);
  halt();

  // 6. Plug-ins off: no plug-in driver, and the old refusal.
  Start({"TAVMO_PLUGINS_DISABLED=1"});
  for (const auto& d : drivers()) EXPECT_FALSE(d.starts_with("plugin:")) << d;
  auto off = addStorage("Q", "plugin:dirplug");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body["error"],
            "the plugin providing \"plugin:dirplug\" is not running - start it on the Plugins page and try again");
  EXPECT_TRUE(childrenOf(proc->Pid()).empty());
}

}  // namespace
