#include "backends/storageplugin/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storage/registry.h"
#include "backends/storageplugin/dirplug_test.h"
#include "backends/storageplugin/manager_fixture_test.h"
#include "backends/storageplugin/manager_impl.h"
#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/crypto/hash.h"
#include "lib/proc/proc.h"

namespace tavmo::storageplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugtest::DirplugPath;
using plugtest::messageOf;
using plugtest::ReadText;
using plugtest::WaitUntil;
using plugtest::countedPluginRows;
using plugtest::fileDigest;
using plugtest::kManagerSecret;
using plugtest::PluginManagerTest;
using plugtest::processGone;

// The reference plug-in served over loopback TCP, as a remote plug-in is:
// started by the test, not by the manager.
class remoteDirplug {
 public:
  remoteDirplug(int port, std::string token) : port_(port), token_(std::move(token)) {}
  ~remoteDirplug() { Stop(); }
  // Starts it and waits until it answers connections.
  bool Start() {
    Stop();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    proc::Command cmd;
    cmd.Argv = {DirplugPath(), "--listen", "127.0.0.1:" + std::to_string(port_), "--token", token_};
    cmd.Env = {"PATH=/usr/bin:/bin"};
    running_ = std::thread([cmd, ctx = ctx] { (void)proc::Run(ctx, cmd); });
    return WaitUntil([&] { return listening(); });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (running_.joinable()) running_.join();
    cancel_ = nullptr;
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  bool listening() const { return accepts(port_); }
  static bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  int port_;
  std::string token_;
  base::CancelFunc cancel_;
  std::thread running_;
};

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The waits a remote loop asked for; each returns after a moment, and
// the n-th may run a step of the test first.
class recordedWaits {
 public:
  std::function<base::Status(const base::Context&, base::Duration)> Sleep() {
    return [this](const base::Context& ctx, base::Duration d) -> base::Status {
      std::function<void()> step;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        if (auto it = steps_.find(waits_.size()); it != steps_.end()) step = it->second;
        if (waits_.size() >= limit_) return base::Fail(base::Error("enough waits"));
      }
      if (step) step();
      return base::Sleep(ctx, 5ms);
    };
  }
  void At(size_t n, std::function<void()> step) {
    std::lock_guard lock(mu_);
    steps_[n] = std::move(step);
  }
  void Limit(size_t n) {
    std::lock_guard lock(mu_);
    limit_ = n;
  }
  std::vector<int64_t> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return waits_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> waits_;
  std::map<size_t, std::function<void()>> steps_;
  size_t limit_ = 1000;
};

TEST_F(PluginManagerTest, NewChecksItsOptionsAndNormalisesTheMode) {
  EXPECT_EQ(messageOf(Manager::New(Options{})), "plugin: store and dir are required");
  Options noDir;
  noDir.Store = rows;
  EXPECT_EQ(messageOf(Manager::New(std::move(noDir))), "plugin: store and dir are required");
  struct modeCase {
    std::string given, mode;
  };
  for (const auto& c : std::vector<modeCase>{
           {"off", "off"}, {"warn", "warn"}, {"enforce", "enforce"}, {"Warn", "enforce"}, {"", "enforce"}, {"x", "enforce"}}) {
    EXPECT_EQ(manager(c.given)->ConformanceMode(), c.mode) << c.given;
  }
  Options rel;
  rel.Store = rows;
  rel.Dir = "relative/plugins";
  EXPECT_TRUE(fs::path(Manager::New(std::move(rel)).value()->Dir()).is_absolute());
}

TEST_F(PluginManagerTest, RowRules) {
  struct rowCase {
    std::string name, kind, binary, sha, want;
  };
  const std::string good(64, 'a');
  const std::vector<rowCase> cases = {
      {"a", "binary", "x", good, "ok"},
      {"s3-mirror_2", "binary", "x", std::string(64, 'F'), "ok"},
      {"", "binary", "x", good, "plugin row 7 has an invalid name \"\" - it will not be started; remove it"},
      {"-a", "binary", "x", good, "plugin row 7 has an invalid name \"-a\" - it will not be started; remove it"},
      {"_a", "binary", "x", good, "plugin row 7 has an invalid name \"_a\" - it will not be started; remove it"},
      {"Ab", "binary", "x", good, "plugin row 7 has an invalid name \"Ab\" - it will not be started; remove it"},
      {"\xc3\xa4", "binary", "x", good,
       "plugin row 7 has an invalid name \"\xc3\xa4\" - it will not be started; remove it"},
      {std::string(33, 'a'), "binary", "x", good,
       "plugin row 7 has an invalid name \"" + std::string(33, 'a') + "\" - it will not be started; remove it"},
      {std::string(32, 'a'), "binary", "x", good, "ok"},
      {"a", "binary", "bin/x", good, "plugin a has an invalid binary name \"bin/x\" - it will not be started; reinstall it"},
      {"a", "binary", "..", good, "plugin a has an invalid binary name \"..\" - it will not be started; reinstall it"},
      {"a", "binary", ".", good, "plugin a has an invalid binary name \".\" - it will not be started; reinstall it"},
      {"a", "binary", "", good, "plugin a has an invalid binary name \"\" - it will not be started; reinstall it"},
      {"a", "binary", "x", std::string(63, 'a'),
       "plugin a has an invalid sha256 \"aaaaaaaaaaaa…\" - it will not be started; reinstall it"},
      {"a", "binary", "x", std::string(63, 'a') + "g",
       "plugin a has an invalid sha256 \"aaaaaaaaaaaa…\" - it will not be started; reinstall it"},
      {"a", "binary", "x", "abc", "plugin a has an invalid sha256 \"abc\" - it will not be started; reinstall it"},
      // The file and digest rules are a binary's.
      {"a", "remote", "", "", "ok"},
      {"a", "remote", "../x", "nope", "ok"},
      {"Bad", "remote", "", "", "plugin row 7 has an invalid name \"Bad\" - it will not be started; remove it"},
  };
  for (const auto& c : cases) {
    model::Plugin p;
    p.ID = 7;
    p.Name = c.name;
    p.Kind = c.kind;
    p.Binary = c.binary;
    p.SHA256 = c.sha;
    EXPECT_EQ(messageOf(Manager::rowError(p)), c.want) << c.name << " " << c.binary << " " << c.sha;
  }
}

TEST_F(PluginManagerTest, LoadMeetsEveryRowAndStartsTheEnabledOnes) {
  fs::create_directories(dir / ".verified" / "old-123");
  auto off = binaryRow("dirplug", false);
  manager();
  ASSERT_TRUE(m->Load(ctx)) << log.Text();
  m->WaitReady(10s);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".verified"));
  Status s = status(off.ID);
  EXPECT_EQ(s.State, "disabled");
  EXPECT_FALSE(fs::exists(dir / "dirplug" / "run")) << "a disabled row is not started";
  EXPECT_FALSE(s.Capabilities.has_value());
  EXPECT_EQ(s.FieldCount, 0);

  rows->failList = true;
  EXPECT_EQ(messageOf(manager()->Load(ctx)), "catalogue unreachable");
}

// Every line of the state table: the event, the state it leads to, the
// state's text and the row's last error.
TEST_F(PluginManagerTest, StateTable) {
  struct stateCase {
    std::string name;
    // Makes the row(s) and the manager, and causes the event; the id of the
    // row to look at.
    std::function<int64_t(PluginManagerTest&)> event;
    std::string state;
    // The state's text begins with this ("" : is empty).
    std::string text;
    // The row's last error begins with this ("" : is empty).
    std::string lastError;
  };
  const std::string badDigest(64, '0');
  std::vector<stateCase> cases = {
      {"new entry", [](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug");
         t.manager()->ensureEntry(r, 0);
         return r.ID;
       }, "disabled", "", ""},
      {"row check fails", [](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug", true, "abc");
         t.manager()->start(t.entryOf(r.ID));
         return r.ID;
       }, "refused", "plugin dirplug has an invalid sha256 \"abc\"", "plugin dirplug has an invalid sha256 \"abc\""},
      {"start, adopted", [](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug");
         t.manager()->start(t.entryOf(r.ID));
         EXPECT_TRUE(t.reaches(r.ID, "running"));
         return r.ID;
       }, "running", "", ""},
      {"digest check fails", [badDigest](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug", true, badDigest);
         t.manager()->start(t.entryOf(r.ID));
         return r.ID;
       }, "refused", "binary changed on disk since it was installed (sha256 ", "binary changed on disk"},
      {"binary missing", [](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug");
         fs::remove(t.dir / "dirplug" / "dirplug");
         t.manager()->start(t.entryOf(r.ID));
         return r.ID;
       }, "refused", "binary missing: ", "binary missing: "},
      {"child refused (handshake outside its folder)", [](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug-badhs");
         t.manager()->start(t.entryOf(r.ID));
         EXPECT_TRUE(t.reaches(r.ID, "refused"));
         return r.ID;
       }, "refused", "plugin refused by host: plugin: the handshake names ", "plugin refused by host: "},
      {"child exits otherwise", [](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug-exit");
         t.manager()->start(t.entryOf(r.ID));
         EXPECT_TRUE(t.reaches(r.ID, "failed"));
         return r.ID;
       }, "failed", "plugin did not print its handshake line (exited before handshake: exit status 3)",
       "plugin did not print its handshake line"},
      {"child killed, restarted and adopted again", [](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug");
         t.manager()->start(t.entryOf(r.ID));
         EXPECT_TRUE(t.reaches(r.ID, "running"));
         int pid = t.childPid("dirplug");
         EXPECT_GT(pid, 0);
         ::kill(pid, SIGKILL);
         EXPECT_TRUE(WaitUntil([&] { return t.status(r.ID).Restarts == 1; }, 30s));
         EXPECT_TRUE(t.reaches(r.ID, "running"));
         return r.ID;
       }, "running", "", ""},
      {"stop", [](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug");
         t.manager()->start(t.entryOf(r.ID));
         EXPECT_TRUE(t.reaches(r.ID, "running"));
         t.m->stop(t.entryOf(r.ID));
         return r.ID;
       }, "disabled", "", ""},
      {"stop of an entry that never started", [](PluginManagerTest& t) {
         auto r = t.binaryRow("dirplug");
         t.manager()->stop(t.entryOf(r.ID));
         return r.ID;
       }, "disabled", "", ""},
      {"remote, token does not open", [](PluginManagerTest& t) {
         auto r = t.remoteRow("far", "http://127.0.0.1:1", "tok", "another-secret-key-of-another-install-000");
         t.manager()->start(t.entryOf(r.ID));
         EXPECT_TRUE(t.reaches(r.ID, "refused"));
         return r.ID;
       }, "refused", "token cannot be opened (TAVMO_SECRET_KEY changed?): ", "token cannot be opened"},
      {"remote, address unreadable", [](PluginManagerTest& t) {
         auto r = t.remoteRow("far", "ftp://127.0.0.1/x", "tok");
         t.manager()->start(t.entryOf(r.ID));
         EXPECT_TRUE(t.reaches(r.ID, "refused"));
         return r.ID;
       }, "refused", "plugin: unrecognised address", "plugin: unrecognised address"},
      {"remote, plain http to a public address", [](PluginManagerTest& t) {
         auto r = t.remoteRow("far", "http://93.184.216.34:8080", "tok");
         t.manager()->start(t.entryOf(r.ID));
         EXPECT_TRUE(t.reaches(r.ID, "refused"));
         return r.ID;
       }, "refused", "93.184.216.34: remote plugins outside the private network must use https://", "93.184.216.34"},
      {"remote, nothing listens (retried)", [](PluginManagerTest& t) {
         recordedWaits waits;
         auto r = t.remoteRow("far", "http://127.0.0.1:" + std::to_string(freeLoopbackPort()), "tok");
         t.manager("enforce", waits.Sleep())->start(t.entryOf(r.ID));
         EXPECT_TRUE(WaitUntil([&] { return waits.Count() >= 2; }));
         EXPECT_EQ(t.status(r.ID).State, "failed");
         // The loop ends before its waits go.
         t.m->Shutdown();
         return r.ID;
       }, "disabled", "", "plugin: GET /v1/describe: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = c.event(*this);
    Status s = status(id);
    EXPECT_EQ(s.State, c.state) << s.StateError << "\n" << log.Text();
    if (c.text.empty()) {
      EXPECT_EQ(s.StateError, "");
    } else {
      EXPECT_TRUE(s.StateError.starts_with(c.text)) << s.StateError;
    }
    std::string last = lastError(id);
    // Saved after the state is set.
    if (c.lastError.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return (last = lastError(id)).empty(); })) << last;
    } else {
      EXPECT_TRUE(WaitUntil([&] { return (last = lastError(id)).starts_with(c.lastError); })) << last;
    }
    // The next case starts from nothing.
    m->Shutdown();
    m.reset();
    clearRows();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

TEST_F(PluginManagerTest, StartDoesNothingWhileARunIsActive) {
  auto r = binaryRow("dirplug-badhs");
  manager();
  auto e = entryOf(r.ID);
  m->start(e);
  ASSERT_TRUE(reaches(r.ID, "refused"));
  // A refused run holds its run until it is stopped.
  m->start(e);
  EXPECT_EQ(status(r.ID).State, "refused");
  m->stop(e);
  EXPECT_EQ(status(r.ID).State, "disabled");
  // An entry refused by the row check holds no run: start checks again.
  auto bad = binaryRow("other", true, "abc");
  auto eb = entryOf(bad.ID);
  m->start(eb);
  EXPECT_EQ(status(bad.ID).State, "refused");
  {
    std::lock_guard lock(eb->mu);
    eb->row.SHA256 = fileDigest(dir / "other" / "dirplug");
  }
  m->start(eb);
  EXPECT_TRUE(reaches(bad.ID, "running"));
}

// The remote loop's waits: the first adoption at once, failed ones again
// after 5, 10, 15 ... up to 60 seconds, health checks on the same growing
// schedule, and a new adoption starting the schedule again.
TEST_F(PluginManagerTest, RemoteSchedule) {
  const std::vector<int64_t> growing = {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 60, 60};
  struct scheduleCase {
    std::string name;
    bool listening;
    // Steps run at a wait: the listener stopped or started.
    std::map<size_t, std::string> steps;
    std::vector<int64_t> waits;
    std::string state;
  };
  const std::vector<scheduleCase> cases = {
      {"nothing listens", false, {}, growing, "failed"},
      {"adopted, then health checks", true, {}, growing, "running"},
      {"down and back: adopted again", false, {{3, "start"}}, {5, 10, 15, 5, 10, 15, 20, 25}, "running"},
      {"running, health check fails", true, {{2, "stop"}, {4, "start"}}, {5, 10, 15, 20, 5, 10, 15}, "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = plugtest::NewToken();
    remoteDirplug far(freeLoopbackPort(), token);
    if (c.listening) {
      ASSERT_TRUE(far.Start());
    }
    recordedWaits waits;
    waits.Limit(c.waits.size());
    std::vector<std::string> seen;
    std::mutex seenMu;
    int64_t id = 0;
    for (const auto& [n, what] : c.steps) {
      waits.At(n, [&, what] {
        if (what == "start") {
          EXPECT_TRUE(far.Start());
        } else {
          far.Stop();
        }
      });
    }
    auto r = remoteRow("far", far.Address(), token);
    id = r.ID;
    manager("enforce", waits.Sleep())->start(entryOf(id));
    ASSERT_TRUE(WaitUntil([&] { return waits.Count() >= c.waits.size(); }, 60s)) << log.Text();
    // The loop ends at the last wait; its state stays as that pass left it.
    {
      auto e = entryOf(id);
      std::thread loop;
      {
        std::lock_guard lock(e->mu);
        loop = std::move(e->remote);
      }
      if (loop.joinable()) loop.join();
    }
    EXPECT_EQ(waits.Waits(), c.waits);
    EXPECT_EQ(status(id).State, c.state) << status(id).StateError;
    m->Shutdown();
    m.reset();
    ASSERT_TRUE(store->DeletePlugin(ctx, id));
  }
}

// Must show 8: a remote plug-in registered with its sealed token runs and
// its driver serves a storage; stopped, it fails at the next health check
// and is adopted again once it is back; a driver-name clash is tried once.
TEST_F(PluginManagerTest, RemotePluginComesAndGoes) {
  std::string token = plugtest::NewToken();
  remoteDirplug far(freeLoopbackPort(), token);
  ASSERT_TRUE(far.Start());
  std::atomic<bool> fast{true};
  auto sleep = [&fast](const base::Context& c, base::Duration d) -> base::Status {
    return base::Sleep(c, fast ? base::Duration(20ms) : d);
  };
  auto r = remoteRow("far", far.Address(), token);
  manager("enforce", sleep);
  ASSERT_TRUE(m->Load(ctx));
  ASSERT_TRUE(reaches(r.ID, "running"));
  EXPECT_TRUE(m->CapabilitiesFor("plugin:dirplug").has_value());
  ASSERT_TRUE(rowSaved(r.ID));
  EXPECT_EQ(store->GetPlugin(ctx, r.ID).value().Driver, "dirplug");
  EXPECT_EQ(status(r.ID).Restarts, 0);

  far.Stop();
  ASSERT_TRUE(reaches(r.ID, "failed"));
  EXPECT_FALSE(m->CapabilitiesFor("plugin:dirplug").has_value());
  EXPECT_TRUE(storage::DescriptorFor("plugin:dirplug") == std::nullopt) << "unregistered while it fails";
  ASSERT_TRUE(far.Start());
  ASSERT_TRUE(reaches(r.ID, "running"));
  EXPECT_TRUE(storage::DescriptorFor("plugin:dirplug").has_value());

  // A second remote row whose plug-in names the same driver: refused once.
  remoteDirplug twin(freeLoopbackPort(), token);
  ASSERT_TRUE(twin.Start());
  auto dup = remoteRow("twin", twin.Address(), token);
  m->start(entryOf(dup.ID));
  ASSERT_TRUE(reaches(dup.ID, "refused"));
  EXPECT_EQ(status(dup.ID).StateError,
            "driver \"plugin:dirplug\" is already provided by plugin \"far\" (remove that plugin to give the name to "
            "this one)");
  EXPECT_EQ(log.Text().find(token), std::string::npos) << "the token is never logged";
}

TEST_F(PluginManagerTest, AdoptionRules) {
  struct ruleCase {
    std::string name, mode;
    // The row's name and the Driver it was accepted with before.
    std::string row, accepted;
    // Another row holding a driver name.
    std::string holder, holderDriver;
    std::string state, text;
    bool report;
    bool selftestCalled;
  };
  const std::vector<ruleCase> cases = {
      {"keeps its first name", "enforce", "dirplug", "s3x", "", "", "refused",
       "plugin refused by host: plugin \"dirplug\" was accepted as driver \"s3x\" and now describes itself as "
       "\"dirplug\"; a plugin keeps the driver name it was first accepted with (remove and reinstall it to change the "
       "name)",
       false, false},
      {"name held by another row", "enforce", "dup-as-dirplug", "", "dirplug", "dirplug", "refused",
       "plugin refused by host: driver \"plugin:dirplug\" is already provided by plugin \"dirplug\" (remove that "
       "plugin to give the name to this one)",
       false, false},
      {"its own name again", "enforce", "dirplug", "dirplug", "", "", "running", "", true, true},
      {"mode off makes no probe", "off", "dirplug", "", "", "", "running", "", false, false},
      {"no self-test: adopted without a report", "enforce", "dirplug-noselftest", "", "", "", "running", "", false,
       true},
      {"warn keeps a failing report", "warn", "dirplug-liemtime", "", "", "", "running", "", true, true},
      {"enforce refuses it", "enforce", "dirplug-liemtime", "", "", "", "refused",
       "plugin refused by host: plugin fails its own claims - set_mtime: set_mtime was accepted but Stat still "
       "reports ",
       true, true},
      {"keys and aliases that repeat", "enforce", "dirplug-aliasclash", "", "", "", "refused",
       "plugin refused by host: storage: plugin:dirplug-aliasclash: config key \"read_only\" declared twice (root, "
       "read_only)",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.holder.empty()) {
      model::Plugin h;
      h.Name = c.holder;
      h.Kind = "binary";
      h.Binary = "dirplug";
      h.SHA256 = std::string(64, 'a');
      h.Driver = c.holderDriver;
      ASSERT_TRUE(store->CreatePlugin(ctx, h));
    }
    auto r = binaryRow(c.row);
    if (!c.accepted.empty()) {
      r.Driver = c.accepted;
      ASSERT_TRUE(store->UpdatePlugin(ctx, r));
    }
    manager(c.mode);
    auto e = m->ensureEntry(store->GetPlugin(ctx, r.ID).value(), 0);
    m->start(e);
    ASSERT_TRUE(WaitUntil([&] {
      auto s = status(r.ID).State;
      return s == "running" || s == "refused";
    }, 60s));
    Status s = status(r.ID);
    EXPECT_EQ(s.State, c.state);
    EXPECT_TRUE(s.StateError.starts_with(c.text)) << s.StateError;
    EXPECT_EQ(s.Conformance.has_value(), c.report);
    std::string requests = ReadText(dir / c.row / "run" / "requests.log");
    EXPECT_EQ(requests.find("/v1/selftest") != std::string::npos, c.selftestCalled) << requests;
    std::string driverName = "plugin:" + (c.row.find("-as-") != std::string::npos ? "dirplug" : c.row);
    EXPECT_EQ(m->CapabilitiesFor(driverName).has_value(), c.state == "running");
    EXPECT_EQ(storage::DescriptorFor(driverName).has_value(), c.state == "running");
    EXPECT_EQ(m->LogFor(driverName) != nullptr, c.state == "running");
    if (c.state != "running") {
      EXPECT_EQ(messageOf(storage::Get(driverName)), "storage: unknown driver \"" + driverName + "\"");
    }
    if (!c.accepted.empty()) {
      EXPECT_EQ(store->GetPlugin(ctx, r.ID).value().Driver, c.accepted);
    }
    if (c.name == "warn keeps a failing report") {
      ASSERT_TRUE(s.Conformance);
      EXPECT_FALSE(s.Conformance->Verified);
      EXPECT_NE(log.Text().find("plugin fails its own claims but TAVMO_PLUGIN_CONFORMANCE=warn - registering anyway"),
                std::string::npos);
    }
    if (c.name == "no self-test: adopted without a report") {
      EXPECT_NE(log.Text().find("plugin has no selftest endpoint; conformance will run when a storage is saved"),
                std::string::npos);
    }
    if (c.state == "refused") {
      auto got = entryOf(r.ID)->Client();
      EXPECT_TRUE(messageOf(got).starts_with("plugin " + c.row + " is refused: plugin refused by host: "))
          << messageOf(got);
    }
    m->Shutdown();
    m.reset();
    clearRows();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

TEST_F(PluginManagerTest, RegisteredDriverServesStorages) {
  auto r = binaryRow("dirplug");
  fs::create_directories(folder / "served" / "docs");
  for (const char* f : {"a.txt", "b.txt", "docs/c.txt"}) {
    std::ofstream(folder / "served" / f) << f;
  }
  manager();
  ASSERT_TRUE(m->Load(ctx));
  m->WaitReady(10s);
  ASSERT_TRUE(reaches(r.ID, "running"));
  auto desc = storage::DescriptorFor("plugin:dirplug");
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->Label, "Folder on the plug-in's machine");
  EXPECT_EQ(desc->I18nKey, "plugin.dirplug.label");
  ASSERT_EQ(desc->Fields.size(), 2u);
  EXPECT_EQ(desc->Fields[0].I18nKey, "plugin.dirplug.root");
  EXPECT_EQ(desc->Fields[1].I18nKey, "plugin.dirplug.read_only");
  // The line follows the state: the row is saved in between.
  for (int i = 0; i < 500 && log.Text().find("plugin up") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(log.Text().find("plugin up"), std::string::npos);
  EXPECT_NE(log.Text().find("driver=plugin:dirplug"), std::string::npos) << log.Text();

  auto drv = storage::Get("plugin:dirplug").value();
  ASSERT_TRUE(drv->Init(ctx, nlohmann::json{{"root", (folder / "served").string()}}));
  auto names = [&] {
    std::vector<std::string> out;
    auto list = drv->List(ctx, "");
    if (list)
      for (const auto& o : *list) out.push_back(o.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt", "docs"}));
  auto page = m->Logs(ctx, r.ID, 0).value();
  ASSERT_FALSE(page.Lines.empty());
  EXPECT_EQ(page.Lines.back().Msg, "plugin up: driver plugin:dirplug, version 1.4.0");
  EXPECT_EQ(m->LogFor("plugin:dirplug"), entryOf(r.ID)->logs);

  // The same driver value after the plug-in was killed and came back.
  ::kill(childPid("dirplug"), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return status(r.ID).Restarts == 1; }, 30s));
  ASSERT_TRUE(reaches(r.ID, "running"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt", "docs"}));
  EXPECT_NE(log.Text().find("plugin exited; restarting"), std::string::npos);

  m->stop(entryOf(r.ID));
  EXPECT_EQ(m->LogFor("plugin:dirplug"), nullptr);
  EXPECT_FALSE(m->CapabilitiesFor("plugin:dirplug"));
  EXPECT_EQ(messageOf(drv->List(ctx, "")), "plugin:dirplug: plugin dirplug is disabled");
  EXPECT_TRUE(status(r.ID).Capabilities.has_value()) << "the describe answer stays";
  EXPECT_EQ(messageOf(m->Logs(ctx, 999, 0)).empty(), false);
  EXPECT_TRUE(db::IsNotFound(m->Logs(ctx, 999, 0).error()));
}

TEST_F(PluginManagerTest, AdoptionSavesTheDescribeOnceAndErrorsOncePerText) {
  auto r = binaryRow("dirplug");
  r.Version = "0.9.0";
  r.LastError = "an old failure";
  ASSERT_TRUE(store->UpdatePlugin(ctx, r));
  manager("off");
  auto e = m->ensureEntry(store->GetPlugin(ctx, r.ID).value(), 0);
  int before = rows->saves;
  m->start(e);
  ASSERT_TRUE(reaches(r.ID, "running"));
  ASSERT_TRUE(rowSaved(r.ID));
  auto row = store->GetPlugin(ctx, r.ID).value();
  EXPECT_EQ(row.Version, "1.4.0") << log.Text();
  EXPECT_EQ(row.Driver, "dirplug");
  EXPECT_EQ(row.LastError, "");
  EXPECT_EQ(rows->saves - before, 1);

  before = rows->saves;
  m->persistError(e, base::Error("disk on fire"));
  m->persistError(e, base::Error("disk on fire"));
  EXPECT_EQ(rows->saves - before, 1);
  m->persistError(e, base::Error(std::string(1500, 'x')));
  EXPECT_EQ(rows->saves - before, 2);
  EXPECT_EQ(store->GetPlugin(ctx, r.ID).value().LastError, std::string(1000, 'x'));
}

// Changes of one row at once all reach the catalogue: the write of an
// older copy never lands after a newer one's, and a row read before a
// write landed does not take the place of the newer one held.
TEST_F(PluginManagerTest, ChangesOfOneRowAtOnceAllReachTheCatalogue) {
  auto r = binaryRow("dirplug");
  manager("off");
  // The source's write waits until the disable's has landed (5 s at the
  // most): an older copy, still enabled, would land last.
  std::atomic<bool> paused{false}, disabled{false};
  rows->beforeUpdate = [&](const model::Plugin& p) {
    if (p.Source == "acme/turns" && p.Enabled && !paused.exchange(true)) {
      WaitUntil([&] { return disabled.load(); }, 5s);
    }
  };
  rows->afterUpdate = [&](const model::Plugin& p) {
    if (!p.Enabled) disabled = true;
  };
  std::thread setter([&] {
    auto [s, st] = m->SetSource(ctx, r.ID, "acme/turns");
    EXPECT_TRUE(st) << st.error().message();
  });
  ASSERT_TRUE(WaitUntil([&] { return paused.load(); }, 30s));
  auto off = m->SetEnabled(ctx, r.ID, false);
  setter.join();
  ASSERT_TRUE(off) << off.error().message();
  rows->beforeUpdate = nullptr;
  rows->afterUpdate = nullptr;
  auto row = store->GetPlugin(ctx, r.ID).value();
  EXPECT_EQ(row.Source, "acme/turns");
  EXPECT_FALSE(row.Enabled);

  // A row read before a write landed leaves the held one as it is...
  uint64_t from = m->rowWrites();
  model::Plugin read = store->GetPlugin(ctx, r.ID).value();
  ASSERT_TRUE(m->SetSource(ctx, r.ID, "acme/later").second);
  m->ensureEntry(read, from);
  EXPECT_EQ(status(r.ID).Plugin.Source, "acme/later");
  EXPECT_EQ(store->GetPlugin(ctx, r.ID).value().Source, "acme/later");
  // ...and one read after it is taken (a change made elsewhere).
  read.Source = "acme/elsewhere";
  ASSERT_TRUE(store->UpdatePlugin(ctx, read));
  from = m->rowWrites();
  m->ensureEntry(store->GetPlugin(ctx, r.ID).value(), from);
  EXPECT_EQ(status(r.ID).Plugin.Source, "acme/elsewhere");
}

TEST_F(PluginManagerTest, StatusOfAPlugin) {
  auto r = binaryRow("dirplug");
  for (const char* name : {"p1", "p2"}) {
    model::Storage st;
    st.Name = name;
    st.Driver = "plugin:dirplug";
    st.MountPath = std::string("/") + name;
    st.SyncMode = "poll";
    ASSERT_TRUE(store->CreateStorage(ctx, st));
  }
  MakeStorage("local-one");
  manager();
  Status before = status(r.ID);
  EXPECT_EQ(before.InUse, 0) << "never described";
  nlohmann::ordered_json j = before;
  EXPECT_FALSE(j.contains("capabilities"));
  EXPECT_FALSE(j.contains("label"));
  EXPECT_EQ(j["field_count"], 0);
  m->start(entryOf(r.ID));
  ASSERT_TRUE(reaches(r.ID, "running"));
  ASSERT_TRUE(rowSaved(r.ID));
  j = status(r.ID);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "binary", "sha256", "enabled", "version", "driver",
                                            "created_at", "updated_at", "state", "restarts", "capabilities", "label",
                                            "field_count", "in_use", "conformance", "load"}));
  EXPECT_EQ(j["state"], "running");
  EXPECT_EQ(j["in_use"], 2);
  EXPECT_EQ(j["field_count"], 2);
  EXPECT_EQ(j["capabilities"]["set_mtime"], true);
  EXPECT_EQ(j["conformance"]["verified"], true);
  EXPECT_EQ(j["load"]["max_in_flight"], 10);
  EXPECT_EQ(j["load"]["in_flight"], 0);
}

TEST_F(PluginManagerTest, ShutdownEndsEveryChild) {
  auto a = binaryRow("dirplug");
  auto b = binaryRow("other");
  manager();
  ASSERT_TRUE(m->Load(ctx));
  m->WaitReady(30s);
  ASSERT_TRUE(reaches(a.ID, "running"));
  ASSERT_TRUE(reaches(b.ID, "running"));
  int pa = childPid("dirplug"), pb = childPid("other");
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  m->Shutdown();
  EXPECT_TRUE(processGone(pa));
  EXPECT_TRUE(processGone(pb));
  EXPECT_EQ(status(a.ID).State, "disabled");
  EXPECT_EQ(status(b.ID).State, "disabled");
  EXPECT_FALSE(storage::DescriptorFor("plugin:dirplug").has_value());
}

}  // namespace
}  // namespace tavmo::storageplugin
