// tavmo plugin-validator, started as a store's validator container starts
// it, over a spool made here: the reference storage plug-in
// (tests/plugins/dirplug.py) passing and failing its conformance check, as
// an unprivileged user of its own (tvpvtest, made with useradd -r when
// missing); jobs refused for their files, pins, sizes and owners; builds
// that hang or flood their output, ended at the job's time limit with
// nothing of their user left running; the heartbeat and SIGTERM; and the
// options it refuses.
//
// test-peer: pluginvalidator
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/cli_run.h"
#include "support/program.h"
#include "support/tavmo_proc.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::string> kPvEnv = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

std::string dirplug() { return std::string(TAVMO_SOURCE_DIR) + "/tests/plugins/dirplug.py"; }

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The processes running as uid now.
std::vector<pid_t> processesOf(uid_t uid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st {};
    std::string proc = std::string("/proc/") + e->d_name;
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != uid) continue;
    // One that ended and waits to be reaped (by whoever adopted it) runs nothing.
    std::string stat = testproc::ReadText(proc + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) {
      continue;
    }
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return out;
}

// Whether the user's processes are gone within a generous deadline (a
// killed process takes a moment to die).
bool noneLeft(uid_t uid) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (processesOf(uid).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return processesOf(uid).empty();
}

class PluginValidator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the validator runs plug-ins as another user, which needs root";
    struct passwd* pw = ::getpwnam("tvpvtest");
    if (pw == nullptr) {
      auto made = testprog::Run({"/usr/sbin/useradd", "-r", "-M", "-s", "/usr/sbin/nologin", "tvpvtest"});
      pw = ::getpwnam("tvpvtest");
      if (pw == nullptr) GTEST_SKIP() << "useradd -r tvpvtest failed: " << made.Stderr;
    }
    uid = pw->pw_uid;
    if (!noneLeft(uid)) GTEST_SKIP() << "the user tvpvtest is running processes already";
    root = testproc::FreshDir("plugin_validator");
    spool = root / "spool";
    work = root / "work";
    fs::create_directories(spool / "in");
    fs::create_directories(work);
    fs::permissions(work, fs::perms(0711), fs::perm_options::replace);
    // The plug-in runs as tvpvtest from below work: every folder on the way
    // must let others through.
    for (fs::path p = work.parent_path(); !p.empty(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
        GTEST_SKIP() << p << " is closed to other users, so tvpvtest cannot reach the run folders";
      }
      if (p == p.root_path()) break;
    }
  }
  void TearDown() override {
    if (uid != 0) {
      EXPECT_TRUE(noneLeft(uid)) << "a process of tvpvtest was left running";
    }
  }

  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"plugin-validator", "--spool", spool.string(), "--work-dir", work.string(),
                               "--plugin-uid", std::to_string(uid), "--store-uid", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // A job handing over build under id, pinning sha (its own digest when empty).
  void job(const std::string& id, const std::string& build, json fields = json::object(), std::string sha = "") {
    writeFile(spool / "in" / (id + ".bin"), build);
    if (sha.empty()) sha = testprog::Sha256Sum(spool / "in" / (id + ".bin"));
    json j = {{"protocol", 1}, {"id", id}, {"sha256", sha}, {"name", "dirplug"}, {"version", "1.4.0"},
              {"created_at", "2026-12-30T12:00:00Z"}};
    j.update(fields);
    writeFile(spool / "in" / (id + ".json"), j.dump());
  }
  json result(const std::string& id) const {
    fs::path p = spool / "out" / (id + ".json");
    if (!fs::exists(p)) return nullptr;
    return json::parse(testproc::ReadText(p));
  }
  std::vector<std::string> runFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(work))
      if (e.path().filename().string().starts_with("tvpv-")) out.push_back(e.path().string());
    return out;
  }
  static std::string id(char c) { return std::string(32, c); }
  static std::string readBuild() { return testproc::ReadText(dirplug()); }

  uid_t uid = 0;
  fs::path root, spool, work;
};

TEST_F(PluginValidator, OnePassOverGoodAndRefusedJobs) {
  const std::string build = readBuild();
  job(id('1'), build, {{"name", "dirplug"}}, base::ToUpper(testprog::Sha256Sum(dirplug())) + " ");
  job(id('2'), build, {{"name", "dirplug-liemtime"}});
  job(id('3'), build, json::object(), std::string(64, 'a'));
  job(id('4'), build, {{"name", "Dirplug"}});
  job(id('5'), "");
  job(id('6'), build, {{"protocol", 2}});
  job(id('7'), build, {{"created_at", "yesterday"}});
  job(id('8'), build, {{"id", id('9')}});
  writeFile(spool / "in" / (id('a') + ".json"), json({{"protocol", 1}, {"id", id('a')}}).dump());
  job(id('b'), build);
  writeFile(spool / "in" / (id('b') + ".json"), std::string(65537, ' '));
  job(id('c'), build);
  fs::remove(spool / "in" / (id('c') + ".bin"));
  fs::create_symlink(dirplug(), spool / "in" / (id('c') + ".bin"));
  job(id('d'), build);
  ASSERT_EQ(::chown((spool / "in" / (id('d') + ".json")).c_str(), uid, static_cast<gid_t>(-1)), 0);
  job(id('e'), build, {{"sha256", "not a digest"}});
  // Never run: 31 characters, upper-case hex.
  job(std::string(31, '1'), build);
  job(std::string(32, 'F'), build);

  auto r = testcli::Run(TAVMO_BIN, args({"--once"}), kPvEnv, "", 180s);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("plugin-validator: ready"), std::string::npos) << r.err;

  json good = result(id('1'));
  ASSERT_TRUE(good.is_object());
  EXPECT_EQ(good["ok"], true) << good.dump();
  EXPECT_EQ(good["protocol"], 1);
  EXPECT_EQ(good["platform"], "linux/amd64");
  EXPECT_EQ(good["sha256"], testprog::Sha256Sum(dirplug()));
  EXPECT_EQ(good["describe"]["name"], "dirplug");
  EXPECT_EQ(good["conformance"]["verified"], true);
  EXPECT_FALSE(good.contains("code"));
  EXPECT_TRUE(good["started_at"].is_string() && good["ended_at"].is_string());

  EXPECT_EQ(result(id('2'))["code"], "conformance_failed");
  json mismatch = result(id('3'));
  EXPECT_EQ(mismatch["code"], "sha256_mismatch");
  EXPECT_EQ(mismatch["sha256"], testprog::Sha256Sum(dirplug()));
  EXPECT_EQ(mismatch["message"],
            "the build handed over is " + testprog::Sha256Sum(dirplug()) + ", the job pins " + std::string(64, 'a'));
  EXPECT_EQ(result(id('4'))["describe"]["name"], "plugin");

  struct refusal {
    char id;
    std::string message;
  };
  for (const refusal& c : std::vector<refusal>{
           {'5', "the build could not be copied: empty"},
           {'6', "the job is not one this validator reads"},
           {'7', "the job is not one this validator reads"},
           {'8', "the job is not one this validator reads"},
           {'a', "the job's files are not both there"},
           {'b', "the job does not read: larger than 64 KiB"},
           {'c', "a job file is not a regular file"},
           {'d', "a job file is not the store's (--store-uid)"},
           {'e', "the job pins no sha256"},
       }) {
    json j = result(id(c.id));
    ASSERT_TRUE(j.is_object()) << c.id;
    EXPECT_EQ(j["ok"], false) << c.id;
    EXPECT_EQ(j["code"], "job_invalid") << c.id;
    EXPECT_EQ(j["message"], c.message) << c.id;
  }
  EXPECT_EQ(result(id('a'))["sha256"], "");
  EXPECT_TRUE(result(std::string(31, '1')).is_null());
  EXPECT_TRUE(result(std::string(32, 'F')).is_null());

  json status = json::parse(testproc::ReadText(spool / "status.json"));
  EXPECT_EQ(status["protocol"], 1);
  EXPECT_FALSE(status.contains("busy"));
  EXPECT_TRUE(runFolders().empty());
  struct stat in {};
  ASSERT_EQ(::stat((spool / "in").c_str(), &in), 0);
  EXPECT_EQ(in.st_mode & 07777, 0755u);
  for (const auto& e : fs::directory_iterator(spool / "out"))
    EXPECT_FALSE(e.path().string().ends_with(".partial")) << e.path();

  // A result older than an hour goes at the next pass; a job whose file
  // went and came back is run again.
  fs::path old = spool / "out" / (id('2') + ".json");
  fs::last_write_time(old, fs::file_time_type::clock::now() - 2h);
  ASSERT_TRUE(noneLeft(uid));
  auto again = testcli::Run(TAVMO_BIN, args({"--once"}), kPvEnv, "", 180s);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(fs::exists(old));  // a new process runs every waiting job again
  fs::last_write_time(old, fs::file_time_type::clock::now() - 2h);
  for (const auto& e : fs::directory_iterator(spool / "in")) fs::remove(e.path());
  ASSERT_TRUE(noneLeft(uid));
  auto pruned = testcli::Run(TAVMO_BIN, args({"--once"}), kPvEnv, "", 60s);
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(spool / "out" / (id('1') + ".json")));
}

// Builds that never come up: one that hangs, one that floods its output,
// one that never prints its handshake. Each ends at the job's limit, the
// flood does not flood the validator's own log, and nothing of the
// plug-in's user is left.
TEST_F(PluginValidator, BuildsThatHangOrFlood) {
  job(id('1'), "#!/bin/sh\nexec sleep 600\n");
  job(id('2'), "#!/bin/sh\nwhile :; do echo floodfloodfloodfloodfloodfloodfloodfloodfloodflood; done\n");
  job(id('3'), "#!/bin/sh\nwhile :; do echo floodfloodfloodfloodfloodfloodfloodfloodfloodflood >&2; done\n");
  job(id('4'), readBuild(), {{"name", "dirplug-nohs"}});
  job(id('5'), "#!/bin/sh\n(setsid sleep 600 &) ; exec sleep 600\n");
  auto r = testcli::Run(TAVMO_BIN, args({"--once", "--job-timeout", "3s"}), kPvEnv, "", 180s);
  ASSERT_EQ(r.code, 0) << r.err.substr(0, 4000);
  for (char c : {'1', '2', '3', '4', '5'}) {
    json j = result(id(c));
    ASSERT_TRUE(j.is_object()) << c;
    EXPECT_EQ(j["ok"], false) << c;
    EXPECT_EQ(j["code"], "timeout") << c << ": " << j.dump();
    EXPECT_EQ(j["message"], "the run took longer than the job may (--job-timeout 3s)") << c;
  }
  EXPECT_LT(r.err.size(), size_t(1) << 20) << "the plug-in's output flooded the validator's log";
  EXPECT_TRUE(runFolders().empty());
  EXPECT_TRUE(noneLeft(uid));
}

TEST_F(PluginValidator, RunsAsItsUserBeatsAndStopsOnSigterm) {
  job(id('1'), "#!/bin/sh\nexec sleep 600\n");
  testcli::Background v(TAVMO_BIN, args({"--job-timeout", "120s"}), kPvEnv, root.string());
  std::vector<pid_t> running;
  for (auto until = std::chrono::steady_clock::now() + 60s; running.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    running = processesOf(uid);
  }
  ASSERT_FALSE(running.empty()) << v.Err();
  auto ps = testprog::Run({"ps", "-o", "user=", "-p", std::to_string(running[0])});
  EXPECT_EQ(testprog::Trimmed(ps.Stdout), "tvpvtest");
  json first = json::parse(testproc::ReadText(spool / "status.json"));
  EXPECT_EQ(first["busy"], id('1'));
  std::string beat = first["heartbeat_at"];
  std::string later = beat;
  for (auto until = std::chrono::steady_clock::now() + 60s; later == beat && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    auto text = testproc::ReadText(spool / "status.json");
    auto j = json::parse(text, nullptr, false);
    if (j.is_object()) later = j.value("heartbeat_at", beat);
  }
  EXPECT_NE(later, beat) << "the heartbeat did not advance";
  EXPECT_TRUE(result(id('1')).is_null());

  v.Signal(SIGTERM);
  auto end = v.Wait(60s);
  EXPECT_EQ(end.code, 0) << end.err;
  json j = result(id('1'));
  ASSERT_TRUE(j.is_object()) << end.err;
  EXPECT_EQ(j["ok"], false);
  EXPECT_TRUE(runFolders().empty());
}

TEST_F(PluginValidator, RefusedOptions) {
  struct stat tmpBefore {};
  ASSERT_EQ(::stat("/tmp", &tmpBefore), 0);
  fs::create_directory_symlink(work, root / "link");
  fs::create_directories(root / "shared");
  fs::create_directories(root / "closed" / "work");
  fs::permissions(root / "closed", fs::perms(0700), fs::perm_options::replace);
  fs::permissions(root / "shared", fs::perms(01777), fs::perm_options::replace);
  const std::string u = std::to_string(uid);
  struct refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<refusal> cases = {
      {{"--spool", spool.string(), "--work-dir", work.string(), "--plugin-uid", "0", "--store-uid", "0"},
       "plugin-validator: --plugin-uid must not be 0: a plugin under test never runs as root"},
      {{"--spool", spool.string(), "--work-dir", work.string(), "--store-uid", "0"},
       "plugin-validator: --plugin-uid is required on Linux: the user a plugin under test runs as"},
      {{"--spool", spool.string(), "--work-dir", work.string(), "--plugin-uid", u, "--store-uid", u},
       "plugin-validator: --plugin-uid must not be the store's user (--store-uid)"},
      {{"--spool", spool.string(), "--work-dir", work.string(), "--plugin-uid", u, "--plugin-gid", "0", "--store-uid",
        "0"},
       "plugin-validator: --plugin-gid must not be 0"},
      {{"--spool", spool.string(), "--plugin-uid", u, "--store-uid", "0"},
       "plugin-validator: --work-dir is required on Linux"},
      {{"--spool", spool.string(), "--work-dir", "/tmp", "--plugin-uid", u, "--store-uid", "0"},
       "plugin-validator: --work-dir: /tmp is a shared directory"},
      {{"--spool", spool.string(), "--work-dir", (root / "shared").string(), "--plugin-uid", u, "--store-uid", "0"},
       "plugin-validator: --work-dir: " + (root / "shared").string() + " is a shared directory"},
      {{"--spool", spool.string(), "--work-dir", (root / "link").string(), "--plugin-uid", u, "--store-uid", "0"},
       "plugin-validator: --work-dir: " + (root / "link").string() + " is not a directory"},
      {{"--spool", spool.string(), "--work-dir", work.string(), "--plugin-uid", u, "--store-uid", "0",
        "--insecure-dev"},
       "plugin-validator: --insecure-dev works outside Linux only"},
      {{"--spool", spool.string(), "--work-dir", work.string(), "--plugin-uid", u, "--store-uid", "0",
        "--job-timeout", "soon"},
       "plugin-validator: --job-timeout: "},
      {{"--work-dir", work.string()}, "--spool is required"},
      {{"--spool", spool.string(), "--work-dir", (root / "closed" / "work").string(), "--plugin-uid", u,
        "--store-uid", "0"},
       "plugin-validator: --work-dir: the plugin's user cannot reach " + (root / "closed" / "work").string() + " (" +
           (root / "closed").string() + " is closed to it)"},
  };
  for (const refusal& c : cases) {
    std::vector<std::string> a{"plugin-validator"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    auto r = testcli::Run(TAVMO_BIN, a, kPvEnv, "", 30s);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  struct stat tmpAfter {};
  ASSERT_EQ(::stat("/tmp", &tmpAfter), 0);
  EXPECT_EQ(tmpAfter.st_mode, tmpBefore.st_mode);
  EXPECT_FALSE(fs::exists(spool / "status.json"));

  auto help = testcli::Run(TAVMO_BIN, {"plugin-validator", "--help"}, kPvEnv, "", 30s);
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("the plugin under test"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--max-binary-mb"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace tavmo
