// test-peer: officeengine
//
// The office engine runner over real child processes: a stand-in child
// (tests/officeengine/testchild.cpp) that misbehaves on request, and the
// real executable's office-engine command. Children are told apart by the
// pid they write into each result and into a file at their start.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testdir.h"
#include "content/officeengine/protocol.h"
#include "content/officeengine/runner.h"
#include "lib/proc/proc.h"

namespace {

namespace fs = std::filesystem;
namespace oe = tavmo::officeengine;
namespace base = tavmo::base;
using namespace std::chrono_literals;

// Waits until pred holds, at most a minute (a guard, not a measure).
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return false;
  size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

int parentOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The pid a stand-in child wrote into its result.
int pidOf(const std::string& result) {
  std::smatch m;
  if (!std::regex_search(result, m, std::regex("pid=(\\d+)"))) return -1;
  return std::stoi(m[1]);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("oe-runner");
    fs::create_directories(dir_ / "pids");
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "out");
    std::ofstream(dir_ / "in.docx") << "a document";
  }
  void TearDown() override {
    runner_.reset();
    fs::remove_all(dir_);
  }

  oe::Options options(std::vector<std::string> env = {}) {
    oe::Options o;
    o.Command = {OFFICEENGINE_TESTCHILD};
    o.Env = {"TESTCHILD_DIR=" + (dir_ / "pids").string()};
    o.Env.insert(o.Env.end(), env.begin(), env.end());
    o.CacheDir = (dir_ / "cache").string();
    o.WorkDir = (dir_ / "work").string();
    return o;
  }
  static oe::Package package(std::string app = "office", std::string host = "1.0.0") {
    oe::Package p;
    p.App = std::move(app);
    p.Version = "2.1";
    p.Engine = "/apps/office/engine.zip";
    p.EngineSHA256 = std::string(64, 'a');
    p.UI = "/apps/office/ui.zip";
    p.UISHA256 = std::string(64, 'B');
    p.EditorDir = "web";
    p.HostVersion = std::move(host);
    return p;
  }
  // A runner whose package is ready (prepared by the stand-in child).
  oe::Runner& ready(oe::Options o) {
    runner_ = oe::Runner::New(std::move(o));
    runner_->SetPackage(package());
    EXPECT_TRUE(eventually([&] { return runner_->Status().State != "preparing"; }));
    EXPECT_EQ(runner_->Status().State, "ready") << runner_->Status().Error;
    return *runner_;
  }
  int count(std::string_view kind) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "pids"))
      if (e.path().filename().string().rfind(kind, 0) == 0) ++n;
    return n;
  }
  std::vector<int> pids(std::string_view kind) {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator(dir_ / "pids")) {
      std::string name = e.path().filename().string();
      if (name.rfind(kind, 0) == 0) out.push_back(std::stoi(name.substr(kind.size() + 1)));
    }
    return out;
  }
  // Converts with the directive as the source; the result's text, or the
  // failure.
  base::Result<std::string> convert(const std::string& directive, const base::Context& ctx = base::Background()) {
    static std::atomic<int> n{0};
    oe::Conversion c;
    c.Src = directive;
    c.From = "docx";
    c.To = "pdf";
    c.Dst = (dir_ / "out" / ("r" + std::to_string(++n) + ".pdf")).string();
    auto done = runner_->Convert(ctx, c);
    if (!done) {
      EXPECT_FALSE(fs::exists(c.Dst)) << "a failed conversion left " << c.Dst;
      return base::Fail(done.error());
    }
    return readFile(c.Dst);
  }
  void expectEngineError(const base::Result<std::string>& r, int code, std::string_view what,
                         std::string_view cause) {
    ASSERT_FALSE(r) << *r;
    auto e = oe::AsError(r.error());
    ASSERT_TRUE(e) << r.error().message();
    EXPECT_EQ(e->Code, code) << r.error().message();
    EXPECT_EQ(e->What, what) << r.error().message();
    EXPECT_NE(r.error().message().find(cause), std::string::npos) << r.error().message();
  }

  fs::path dir_;
  std::unique_ptr<oe::Runner> runner_;
};

TEST_F(RunnerTest, ChildMisbehaviourGivesItsFailureAndDecidesWhetherTheChildStays) {
  struct row {
    std::string directive;
    int code;  // 0: succeeds
    std::string what, cause;
    bool kept;  // the next request is served by the same child
  } rows[] = {
      {"ok", 0, "", "", true},
      {"fail", -1, "failed", "office engine: failed (-1): bad input", true},
      {"failwrite", -3, "empty", "office engine: empty (-3)", true},
      {"crash", -1, "crash", "the engine process ended: testchild ", false},
      {"wrongid", -1, "answer", " for request ", false},
      {"garbage", -1, "answer", "json: syntax error", false},
      {"longline", -1, "answer", "longer than 1048576 bytes", false},
      {"big:256", -10, "memory", "office engine: memory (-10): the engine process passed 64 MiB", false},
  };
  oe::Options o = options();
  o.ProcessLimit = [] { return int64_t{64} << 20; };
  oe::Runner& r = ready(std::move(o));
  for (const row& w : rows) {
    auto before = convert("ok");
    ASSERT_TRUE(before) << w.directive << ": " << before.error().message();
    auto got = convert(w.directive);
    if (w.code == 0) {
      ASSERT_TRUE(got) << w.directive << ": " << got.error().message();
      EXPECT_EQ(pidOf(*got), pidOf(*before));
    } else {
      expectEngineError(got, w.code, w.what, w.cause);
    }
    auto after = convert("ok");
    ASSERT_TRUE(after) << w.directive << ": " << after.error().message();
    if (w.kept) {
      EXPECT_EQ(pidOf(*after), pidOf(*before)) << w.directive;
    } else {
      EXPECT_NE(pidOf(*after), pidOf(*before)) << w.directive;
      EXPECT_TRUE(eventually([&] { return !alive(pidOf(*before)); })) << w.directive;
    }
  }
  EXPECT_TRUE(r.Ready());
  // Two answers to one request: the second is read as the next request's
  // and the child is ended for it.
  ASSERT_TRUE(convert("twice"));
  expectEngineError(convert("ok"), -1, "answer", " for request ");
  EXPECT_TRUE(convert("ok"));
}

TEST_F(RunnerTest, PreparationFailuresLeaveTheStateFailedWithTheirText) {
  struct row {
    std::string hello, want;
  } rows[] = {
      {"error:office engine: engine.zip has no layout/ directory",
       "office engine: engine.zip has no layout/ directory (testchild "},
      {"none", "office engine: the process ended: exit status 3 (testchild "},
      {"garbage", "office engine: the first line is no hello: json: syntax error"},
      {"unprepared", "the prepare run did not say it finished"},
  };
  for (const row& w : rows) {
    runner_ = oe::Runner::New(options({"TESTCHILD_HELLO=" + w.hello}));
    runner_->SetPackage(package());
    ASSERT_TRUE(eventually([&] { return runner_->Status().State == "failed"; })) << w.hello;
    oe::Status s = runner_->Status();
    EXPECT_EQ(s.Error.rfind(w.want, 0), 0u) << w.hello << ": " << s.Error;
    EXPECT_EQ(s.App, "office");
    EXPECT_EQ(s.Version, "2.1");
    EXPECT_FALSE(runner_->Ready());
    auto c = convert("ok");
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), oe::ErrEngineNotPrepared));
    EXPECT_EQ(c.error().message(), "office engine: could not be prepared: " + s.Error);
    EXPECT_EQ(count("serve"), 0) << "a serving child started for a package that is not prepared";
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "prepared" / package().key()));
  }
  // A none-left prepared child is the only one: nothing lingers.
  runner_.reset();
  for (int pid : pids("prep")) EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(RunnerTest, TheMarkerRemembersAPreparedPackageByItsKey) {
  runner_ = oe::Runner::New(options());
  EXPECT_EQ(runner_->Status().State, "absent");
  auto none = convert("ok");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), oe::ErrEngineNoApp));

  runner_->SetPackage(package());
  ASSERT_TRUE(eventually([&] { return runner_->Status().State == "ready"; })) << runner_->Status().Error;
  EXPECT_EQ(count("prep"), 1);
  fs::path marker = dir_ / "cache" / "prepared" / package().key();
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_TRUE(std::regex_match(readFile(marker), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)")))
      << readFile(marker);
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(marker.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(package().key().size(), 32u);

  // The same package again changes nothing.
  base::Time since = runner_->Status().Since;
  runner_->SetPackage(package());
  EXPECT_EQ(runner_->Status().Since, since);
  EXPECT_EQ(count("prep"), 1);

  // Another runner (a restart) finds the marker: ready at once, also for
  // another app bringing the same packages; another host version prepares.
  runner_ = oe::Runner::New(options());
  runner_->SetPackage(package("other-app"));
  EXPECT_EQ(runner_->Status().State, "ready");
  EXPECT_EQ(runner_->Status().App, "other-app");
  EXPECT_EQ(package("other-app").key(), package().key());
  EXPECT_NE(package("office", "1.0.1").key(), package().key());
  runner_->SetPackage(package("office", "1.0.1"));
  EXPECT_EQ(runner_->Status().State, "preparing");
  ASSERT_TRUE(eventually([&] { return runner_->Status().State == "ready"; }));
  EXPECT_EQ(count("prep"), 2);
  auto done = convert("ok");
  ASSERT_TRUE(done) << done.error().message();

  // Release of another app does nothing; of the current one, the package goes.
  runner_->Release("someone-else");
  EXPECT_EQ(runner_->Status().State, "ready");
  int child = pidOf(*done);
  runner_->Release("office");
  EXPECT_EQ(runner_->Status().State, "absent");
  EXPECT_EQ(runner_->Status().App, "");
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_EQ(oe::Encode(runner_->Status()).rfind(R"({"state":"absent","since":")", 0), 0u);

  // Without a cache folder every new package is prepared again.
  oe::Options noCache = options();
  noCache.CacheDir.clear();
  runner_ = oe::Runner::New(noCache);
  runner_->SetPackage(package());
  EXPECT_EQ(runner_->Status().State, "preparing");
  ASSERT_TRUE(eventually([&] { return runner_->Status().State == "ready"; }));
  EXPECT_EQ(count("prep"), 3);
}

TEST_F(RunnerTest, ALatePreparationFailsAndIsTriedAgain) {
  oe::Options o = options({"TESTCHILD_HELLO=wait:" + (dir_ / "never").string()});
  o.PrepareTimeout = 200ms;
  o.RetryPrepare = 300ms;
  runner_ = oe::Runner::New(o);
  runner_->SetPackage(package());
  EXPECT_EQ(runner_->Status().State, "preparing");
  auto meanwhile = convert("ok");
  ASSERT_FALSE(meanwhile);
  EXPECT_TRUE(base::Is(meanwhile.error(), oe::ErrEnginePreparing));
  EXPECT_EQ(count("serve"), 0);

  ASSERT_TRUE(eventually([&] { return runner_->Status().State == "failed"; }));
  EXPECT_EQ(runner_->Status().Error, "preparing took longer than 200ms");
  int first = pids("prep").at(0);
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  // The retry starts a second preparation.
  ASSERT_TRUE(eventually([&] { return count("prep") >= 2; }));
  ASSERT_TRUE(eventually([&] { return runner_->Status().State == "failed"; }));
  // Removing the package stops the retries: over two retry periods the
  // state stays absent and no preparation child lives on.
  runner_->SetPackage(std::nullopt);
  EXPECT_EQ(runner_->Status().State, "absent");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(runner_->Status().State, "absent");
  for (int pid : pids("prep")) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
}

TEST_F(RunnerTest, SlotsBoundTheChildrenAndAWaiterEndsWithItsOwnContext) {
  oe::Options o = options();
  o.Slots = [] { return 2; };
  ready(std::move(o));
  std::string gate = (dir_ / "gate").string();
  auto first = std::async(std::launch::async, [&] { return convert("wait:" + gate); });
  auto second = std::async(std::launch::async, [&] { return convert("wait:" + gate); });
  ASSERT_TRUE(eventually([&] { return count("busy") == 2; }));
  for (int pid : pids("busy")) {
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(parentOf(pid), ::getpid());
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto third = convert("ok", ctx);
  cancel();
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), base::kErrDeadlineExceeded)) << third.error().message();
  EXPECT_FALSE(oe::AsError(third.error())) << third.error().message();
  EXPECT_EQ(count("serve"), 2);

  std::ofstream(gate) << "go";
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(pidOf(*a), pidOf(*b));
  // Both children went back to the pool: the next two requests start none.
  EXPECT_TRUE(convert("ok"));
  EXPECT_EQ(count("serve"), 2);
}

TEST_F(RunnerTest, AChildServesFiftyRequestsThenEnds) {
  ready(options());
  int first = -1;
  for (int i = 1; i <= 50; ++i) {
    auto r = convert("ok");
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    if (i == 1) first = pidOf(*r);
    EXPECT_EQ(pidOf(*r), first) << i;
    EXPECT_NE(r->find(" job=" + std::to_string(i) + " "), std::string::npos) << *r;
  }
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  auto fiftyFirst = convert("ok");
  ASSERT_TRUE(fiftyFirst);
  EXPECT_NE(pidOf(*fiftyFirst), first);
  EXPECT_NE(fiftyFirst->find(" job=1 "), std::string::npos);
}

TEST_F(RunnerTest, AChildKilledMidRequestIsACrashWithItsLastWords) {
  ready(options());
  std::string gate = (dir_ / "never").string();
  auto pending = std::async(std::launch::async, [&] { return convert("wait:" + gate); });
  ASSERT_TRUE(eventually([&] { return count("busy") == 1; }));  // in the middle of the request
  int pid = pids("busy").at(0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto r = pending.get();
  expectEngineError(r, -1, "crash",
                    "office engine: crash (-1): the engine process ended: testchild " + std::to_string(pid) + " started");
  auto next = convert("ok");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(pidOf(*next), pid);
}

TEST_F(RunnerTest, ChildrenNeverSeeTheServersSecrets) {
  ::setenv("TAVMO_DB_DSN", "postgres://tavmo:secret@db/tavmo", 1);
  ::setenv("TAVMO_SECRET_KEY", "a-secret-key-of-thirty-two-bytes!", 1);
  ready(options({"EXTRA_ONE=1"}));
  std::string gate = (dir_ / "gate").string();
  auto pending = std::async(std::launch::async, [&] { return convert("wait:" + gate); });
  ASSERT_TRUE(eventually([&] { return count("busy") == 1; }));
  int pid = pids("busy").at(0);
  std::string environ = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::ofstream(gate) << "go";
  ASSERT_TRUE(pending.get());
  ::unsetenv("TAVMO_DB_DSN");
  ::unsetenv("TAVMO_SECRET_KEY");
  std::vector<std::string> entries;
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    entries.push_back(environ.substr(at, end - at));
    at = end == std::string::npos ? environ.size() : end + 1;
  }
  for (const std::string& e : entries) {
    EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    EXPECT_NE(e.rfind("TAVMO_DB_DSN=", 0), 0u) << e;
    EXPECT_NE(e.rfind("TAVMO_SECRET_KEY=", 0), 0u) << e;
  }
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.back(), "EXTRA_ONE=1");
  EXPECT_EQ(entries[entries.size() - 3].rfind("TAVMO_OFFICE_ENGINE_CONFIG={\"engine\":\"/apps/office/engine.zip\"", 0), 0u)
      << entries[entries.size() - 3];
  if (const char* path = std::getenv("PATH")) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), std::string("PATH=") + path), entries.end());
  }

  // The allow-list, exactly.
  auto env = oe::childEnv({"HOME=/h", "TAVMO_DB_DSN=x", "PATHX=1", "LANG=tr_TR.UTF-8", "TMPDIR=/t", "noequals"},
                          "{}", {"A=1"});
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/h", "LANG=tr_TR.UTF-8", "TMPDIR=/t",
                                           "TAVMO_OFFICE_ENGINE_CONFIG={}", "A=1"}));
}

TEST_F(RunnerTest, IdleChildrenEndAndThumbnailsLeaveNoFolder) {
  oe::Options o = options();
  o.IdleTimeout = 300ms;
  ready(std::move(o));
  oe::Thumbnail t;
  t.Src = "ok";
  t.From = "DOCX";
  t.Size = 320;
  t.Params = R"({"spreadsheetLayout":{"fitToWidth":1}})";
  auto png = runner_->DrawThumbnail(base::Background(), t);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_NE(png->find(" thumbnail DOCX-> size=320"), std::string::npos) << *png;
  int pid = pidOf(*png);
  EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "an idle child was not ended";
  // Its work folder goes with it; the page image's folder went with the request.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(dir_ / "work"); }));
  for (const auto& e : fs::directory_iterator(dir_ / "work")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(RunnerTest, ACallerWhoStopsWaitingEndsTheChild) {
  ready(options());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto r = convert("wait:" + (dir_ / "never").string(), ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded)) << r.error().message();
  EXPECT_FALSE(oe::AsError(r.error()));
  int pid = pids("serve").at(0);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));

  // A destination that exists is never replaced.
  oe::Conversion c;
  c.Src = "ok";
  c.From = "docx";
  c.To = "pdf";
  c.Dst = (dir_ / "out" / "taken.pdf").string();
  std::ofstream(c.Dst) << "mine";
  auto taken = runner_->Convert(base::Background(), c);
  ASSERT_FALSE(taken);
  EXPECT_EQ(readFile(c.Dst), "mine");
  size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) leftovers += e.path().filename() != "taken.pdf";
  EXPECT_EQ(leftovers, 0u);
}

TEST_F(RunnerTest, CloseEndsEverythingOnceAndAChildThatIgnoresItsInputIsKilled) {
  ready(options({"TESTCHILD_IGNORE_EOF=1"}));
  auto r = convert("ok");
  ASSERT_TRUE(r);
  int pid = pidOf(*r);
  runner_->Close();
  runner_->Close();
  EXPECT_EQ(runner_->Status().State, "ready");
  EXPECT_FALSE(runner_->Ready());
  auto after = convert("ok");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), oe::ErrEngineClosed));
  runner_->SetPackage(package("another"));
  EXPECT_EQ(runner_->Status().App, "office");
  // Close kills live children at once; the child that would sleep past the
  // end of its input does not outlive it.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(RunnerTest, AChildThatIgnoresTheEndOfItsInputIsKilledAfterItsGrace) {
  oe::Options o = options({"TESTCHILD_IGNORE_EOF=1"});
  o.JobsPerProcess = 1;  // each child is ended gently once it answered
  ready(std::move(o));
  auto r = convert("ok");
  ASSERT_TRUE(r);
  int pid = pidOf(*r);
  auto work = readFile(dir_ / "pids" / ("serve-" + std::to_string(pid)));
  work.pop_back();
  // Its input is closed; it sleeps on, and is killed after its grace.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(work); })) << work;
  auto next = convert("ok");
  ASSERT_TRUE(next);
  EXPECT_NE(pidOf(*next), pid);
}

TEST_F(RunnerTest, AServingChildThatCannotStartIsAStartFailure) {
  struct row {
    std::vector<std::string> env;
    std::vector<std::string> command;
    std::string cause;
  } rows[] = {
      {{"TESTCHILD_HELLO=error:office engine: the engine is not in this build"},
       {},
       "office engine: start (-1): office engine: the engine is not in this build"},
      {{}, {"/nonexistent/tavmo"}, "office engine: start (-1): office engine: could not start tavmo: exec /nonexistent/tavmo"},
  };
  for (const row& w : rows) {
    // Prepared by a well-behaved child, then served by the row's.
    ready(options());
    oe::Options o = options(w.env);
    if (!w.command.empty()) o.Command = w.command;
    runner_ = oe::Runner::New(o);
    runner_->SetPackage(package());
    ASSERT_EQ(runner_->Status().State, "ready");
    auto c = convert("ok");
    ASSERT_FALSE(c);
    auto e = oe::AsError(c.error());
    ASSERT_TRUE(e) << c.error().message();
    EXPECT_EQ(e->What, "start");
    EXPECT_EQ(c.error().message().rfind(w.cause, 0), 0u) << c.error().message();
  }
}

TEST_F(RunnerTest, TheRealChildConvertsWithTheStandInPackage) {
  fs::path pkg = dir_ / "pkg";
  tavmo::proc::Command make;
  make.Argv = {TAVMO_MAKE_STANDIN, pkg.string(), TAVMO_BUILD_DIR};
  make.Env = {"PATH=/usr/bin:/bin"};
  tavmo::proc::Outcome made = tavmo::proc::Run(tavmo::base::Background(), make);
  ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
  std::string cfg = readFile(pkg / "cfg.json");
  auto digest = [&cfg](const std::string& key) {
    std::smatch m;
    std::regex_search(cfg, m, std::regex("\"" + key + "\":\"([0-9a-f]{64})\""));
    return m[1].str();
  };
  oe::Package p = package();
  p.Engine = (pkg / "engine.zip").string();
  p.EngineSHA256 = digest("engine_sha256");
  p.UI = (pkg / "ui.zip").string();
  p.UISHA256 = digest("package_sha256");
  oe::Options o = options();
  o.Command = {TAVMO_BIN, "office-engine"};
  runner_ = oe::Runner::New(o);
  runner_->SetPackage(p);
  // Preparing compiles both modules.
  ASSERT_TRUE(eventually([&] { return runner_->Status().State != "preparing"; }, std::chrono::minutes(10)))
      << runner_->Status().Error;
  ASSERT_EQ(runner_->Status().State, "ready") << runner_->Status().Error;
  std::ofstream(dir_ / "in.docx") << "hello\n";
  oe::Conversion c;
  c.Src = (dir_ / "in.docx").string();
  c.From = "docx";
  c.To = "pdf";
  c.Dst = (dir_ / "out" / "a.pdf").string();
  auto done = runner_->Convert(tavmo::base::Background(), c);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(readFile(dir_ / "out" / "a.pdf").starts_with("converted /w/Editor.bin -> /w/output.pdf\n"));
  EXPECT_EQ(runner_->Status().State, "ready");
}

}  // namespace
