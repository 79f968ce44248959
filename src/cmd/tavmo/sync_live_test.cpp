// The live loop's parts over fake clocks, passes, streams and locks: how
// lanes fold bursts of changes, what take hands out, raced passes run
// again at most three times, busy pairs claimed with their reports, and
// whole runs that pass what the stream noted, end signed out on a 401 and
// release their locks.
#include "cmd/tavmo/sync_live.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/filesync/lock.h"
#include "cmd/tavmo/root.h"

namespace tavmo::cmd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

filesync::Pair pairOf(std::string id, bool file = false) {
  filesync::Pair p;
  p.ID = std::move(id);
  p.Local = "/l/" + p.ID;
  p.Remote = file ? "Files://s/" + p.ID + ".txt" : "Files://s/" + p.ID;
  p.File = file;
  return p;
}

struct FakeClock {
  base::Time t = base::FromUnixSeconds(1'800'000'000);
  std::function<base::Time()> fn() {
    return [this] { return t; };
  }
};

TEST(LiveLane, BurstsFoldIntoOneDueTime) {
  const base::Time t0 = base::FromUnixSeconds(1'800'000'000);
  // Ten changes 100 ms apart: due 400 ms after the last.
  lane a;
  for (int i = 0; i < 10; ++i) a.note(t0 + milliseconds(100 * i), milliseconds(400), seconds(2));
  EXPECT_EQ(a.due, t0 + milliseconds(900 + 400));
  // Changes every 100 ms for 5 s: due 2 s after the first.
  lane b;
  for (int i = 0; i < 50; ++i) b.note(t0 + milliseconds(100 * i), milliseconds(400), seconds(2));
  EXPECT_EQ(b.due, t0 + seconds(2));
  EXPECT_EQ(b.first, t0);
}

struct Loop : ::testing::Test {
  FakeClock clk;
  std::ostringstream out, err;
  syncReporter rep{true, "en", out, err};
  liveLoop l;
  std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> passes;
  std::vector<std::string> askedLocal;

  void SetUp() override {
    l.now = clk.fn();
    l.clock = clk.fn();
    l.out = &out;
    l.rep = &rep;
    l.interval = seconds(30);
    l.runPass = [this](const base::Context&, const filesync::Pair& p,
                       const std::optional<std::vector<std::string>>& dirs) {
      passes.emplace_back(p.ID, dirs);
      return std::pair{filesync::Result{}, base::Status(base::Ok())};
    };
    l.localChanged = [this](const filesync::Pair&, const std::string& d) {
      askedLocal.push_back(d);
      return d != "unchanged";
    };
    l.init();
  }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> all;
    for (const std::string& line : base::Split(out.str(), "\n")) {
      if (!line.empty()) all.push_back(nlohmann::json::parse(line));
    }
    return all;
  }
  void runDue() {
    auto [work, soonest] = l.take();
    for (const readyWork& w : work) l.execute(base::Background(), w);
  }
};

TEST_F(Loop, TakeMergesLanesAndAsksOnlyAboutLocalFolders) {
  l.install({pairOf("a"), pairOf("f", true)});
  runDue();  // the full passes of installing
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_FALSE(passes[0].second);
  passes.clear();

  // The same folder on both sides, due together: one targeted pass, the
  // local watcher's folder not asked about.
  l.noteRemote("Files://s/a", {"x"}, false);
  l.noteLocal("a", "x");
  l.noteLocal("a", "y");
  l.noteLocal("a", "unchanged");
  clk.t += seconds(1);
  runDue();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].second, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(askedLocal, (std::vector<std::string>{"unchanged", "y"}));
  passes.clear();

  // Only a local change the baseline denies: no pass.
  l.noteLocal("a", "unchanged");
  clk.t += seconds(1);
  runDue();
  EXPECT_TRUE(passes.empty());

  // A single-file pair: a subfolder of its parent changes nothing; the
  // parent itself or an overflow is a full pass.
  l.noteRemote("Files://s", {"sub"}, false);
  EXPECT_FALSE(l.pending("f"));
  l.noteRemote("Files://s", {""}, false);
  clk.t += seconds(1);
  runDue();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].first, "f");
  EXPECT_FALSE(passes[0].second);
  passes.clear();

  // A full remote lane takes the local lane with it, due or not.
  l.noteLocal("a", "later");
  l.noteRemote("Files://s/a", {}, true);
  clk.t += milliseconds(200);
  runDue();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_FALSE(passes[0].second);
  EXPECT_FALSE(l.pending("a"));
}

TEST_F(Loop, ARacedPassRunsAgainAtMostThreeTimes) {
  l.runPass = [this](const base::Context&, const filesync::Pair& p, const std::optional<std::vector<std::string>>& d) {
    passes.emplace_back(p.ID, d);
    filesync::Result r;
    r.Raced = {"upload a.txt: changed on this computer while it was being synced"};
    return std::pair{r, base::Status(base::Ok())};
  };
  l.install({pairOf("a")});
  for (int i = 0; i < 10; ++i) {
    runDue();
    clk.t += seconds(1);
  }
  EXPECT_EQ(passes.size(), 4u);
  EXPECT_FALSE(l.pending("a"));
}

// A locker whose pairs another process holds until told otherwise.
struct FakeLocker final : pairLocker {
  std::set<std::string> heldElsewhere, held;
  std::map<std::string, std::string> failing;
  int releases = 0;
  void releaseAll() override {
    releases++;
    held.clear();
  }
  void retain(const std::set<std::string>& keep) override {
    std::erase_if(held, [&](const std::string& id) { return !keep.contains(id); });
  }
  base::Status take(const std::string& id) override {
    if (auto f = failing.find(id); f != failing.end()) return base::Fail(base::Error(f->second));
    if (heldElsewhere.contains(id)) {
      return base::Fail(filesync::BusyError{"x", filesync::LockHolder{4242, "tavmo", {}}}.AsError());
    }
    held.insert(id);
    return base::Ok();
  }
};

TEST_F(Loop, BusyPairsAreReportedAfterTheGraceAndTakenOver) {
  FakeLocker locks;
  l.locker = &locks;
  locks.heldElsewhere = {"b"};
  locks.failing = {{"c", "lock c: permission denied"}};
  EXPECT_EQ(l.claim({pairOf("a"), pairOf("b"), pairOf("c")}).size(), 1u);
  // Within the grace: retried every 500 ms, nothing told.
  for (int i = 0; i < 19; ++i) {
    clk.t += milliseconds(500);
    l.claim({pairOf("a"), pairOf("b"), pairOf("c")});
  }
  std::vector<std::string> codes;
  for (const auto& e : events()) codes.push_back(e["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"lock.failed"}));  // the same failure told once
  clk.t += milliseconds(500);
  l.claim({pairOf("a"), pairOf("b"), pairOf("c")});
  EXPECT_EQ(events().back()["code"], "lock.busy");
  EXPECT_EQ(l.lockDue(), clk.t + seconds(5));
  // The other process stops: the next retry takes it and says so.
  locks.heldElsewhere.clear();
  clk.t += seconds(5);
  l.install(l.claim({pairOf("a"), pairOf("b"), pairOf("c")}));
  EXPECT_EQ(events().back()["code"], "lock.acquired");
  EXPECT_EQ(events().back()["pair"], "b");
  EXPECT_EQ(locks.held, (std::set<std::string>{"a", "b"}));
  // A new failure text is told again; leaving the list releases the lock.
  locks.failing["c"] = "lock c: no space left";
  clk.t += seconds(5);
  l.claim({pairOf("a"), pairOf("c")});
  EXPECT_EQ(events().back()["params"]["error"], "lock c: no space left");
  EXPECT_EQ(locks.held, (std::set<std::string>{"a"}));
}

// A stream the test drives: its first state, then the changes it sends.
struct FakeStream final : liveStream {
  liveLoop* l = nullptr;
  std::vector<std::string> roots;
  std::mutex mu;
  base::Wake firstPass;  // the change is sent once the first pass ran
  void Run(const base::Context& ctx) override {
    l->streamState("connected", "watching 1 folder(s)");
    if (!firstPass.Wait(ctx)) return;
    l->noteRemote("Files://s/a", {"docs"}, false);
    ctx.Wait();
  }
  void SetRoots(const std::vector<std::string>& r) override {
    std::lock_guard lock(mu);
    roots = r;
  }
};

TEST_F(Loop, ARunPassesWhatTheStreamNotedAndEndsSignedOutOnA401) {
  l.now = nullptr;
  l.clock = nullptr;
  l.init();
  FakeLocker locks;
  l.locker = &locks;
  FakeStream stream;
  stream.l = &l;
  l.stream = &stream;
  l.loadPairs = [] { return base::Result<std::vector<filesync::Pair>>(std::vector<filesync::Pair>{pairOf("a")}); };
  std::mutex mu;
  int n = 0;
  l.runPass = [&](const base::Context&, const filesync::Pair& p, const std::optional<std::vector<std::string>>& d) {
    std::lock_guard lock(mu);
    passes.emplace_back(p.ID, d);
    if (++n == 1) stream.firstPass.Notify();
    if (n == 2) {
      return std::pair{filesync::Result{}, base::Status(base::Fail(cliclient::ErrorOf(cliclient::APIError{401, "", "", ""})))};
    }
    return std::pair{filesync::Result{}, base::Status(base::Ok())};
  };
  base::Status done = l.Run(base::Background());
  ASSERT_FALSE(done);
  EXPECT_TRUE(base::Is(done.error(), errSignedOut));
  EXPECT_EQ(exitCodeOf(done.error()), 3);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_FALSE(passes[0].second);  // installing: a full pass
  EXPECT_EQ(passes[1].second, (std::vector<std::string>{"docs"}));
  EXPECT_EQ(stream.roots, (std::vector<std::string>{"Files://s/a"}));
  EXPECT_EQ(events().front()["code"], "live.connected");
  EXPECT_EQ(locks.releases, 1);
  EXPECT_TRUE(locks.held.empty());
}

TEST_F(Loop, AnEndedContextEndsTheRunWithoutAnError) {
  l.now = nullptr;
  l.clock = nullptr;
  l.init();
  FakeLocker locks;
  l.locker = &locks;
  l.loadPairs = [] { return base::Result<std::vector<filesync::Pair>>(std::vector<filesync::Pair>{pairOf("a")}); };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  l.runPass = [&, cancel = cancel](const base::Context&, const filesync::Pair& p,
                                   const std::optional<std::vector<std::string>>& d) {
    passes.emplace_back(p.ID, d);
    cancel();
    return std::pair{filesync::Result{}, base::Status(base::Ok())};
  };
  EXPECT_TRUE(l.Run(ctx));
  EXPECT_EQ(passes.size(), 1u);
  EXPECT_EQ(events().front()["code"], "live.off");
  EXPECT_EQ(locks.releases, 1);
}

}  // namespace
}  // namespace tavmo::cmd
