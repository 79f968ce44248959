// The watch planner over a fake clock and scripted probes: when a pair is
// walked, fully or over its retry folders, how its idle period backs off
// and recovers, and how the change log's cursors are kept.
#include "cmd/tavmo/sync_planner.h"

#include <gtest/gtest.h>

#include "cmd/cliclient/apierror.h"

namespace tavmo::cmd {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

filesync::Pair pairOf(std::string id = "pair-1") {
  filesync::Pair p;
  p.ID = std::move(id);
  p.Local = "/l";
  p.Remote = "Files://s";
  return p;
}

// Scripted probes: the fingerprint, and a change log whose answers the
// test sets; every question is recorded.
struct Probes {
  std::string fp = "fp1";
  bool fpFails = false;
  bool live = false;
  base::Time backSince{};
  int position = 0;              // the change log's current cursor number
  bool changedSince = false;     // what a question with a cursor hears
  std::optional<int> failStatus;  // answer every question with this status
  std::vector<std::string> asked;

  planProbes get() {
    planProbes p;
    p.live = live;
    p.backSince = backSince;
    p.fingerprint = [this]() -> base::Result<std::string> {
      if (fpFails) return base::Fail(base::Error("unreadable"));
      return fp;
    };
    p.changes = [this](const std::string& cursor) -> base::Result<changeAnswer> {
      asked.push_back(cursor);
      if (failStatus) return base::Fail(cliclient::ErrorOf(cliclient::APIError{*failStatus, "", "no", ""}));
      return changeAnswer{"c" + std::to_string(position), !cursor.empty() && changedSince};
    };
    return p;
  }
};

struct Planner : ::testing::Test {
  watchPlanner pl{seconds(30), minutes(5), minutes(30), {}};
  base::Time t0 = base::FromUnixSeconds(1'800'000'000);
  Probes probes;

  planAnswer plan(base::Time at, const filesync::Pair& p = pairOf()) {
    auto a = pl.plan(p, at, probes.get());
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : planAnswer{};
  }
  filesync::Result result(int planned, std::vector<std::string> errors = {}, std::vector<std::string> retry = {}) {
    filesync::Result r;
    r.Planned = planned;
    r.Errors = std::move(errors);
    r.Retry = std::move(retry);
    return r;
  }
};

TEST_F(Planner, AFullWalkUntilAFullPassIsRecordedAndWhenThePairChanges) {
  probes.position = 7;
  for (int i = 0; i < 3; ++i) {
    planAnswer a = plan(t0 + seconds(30 * i));
    EXPECT_TRUE(a.walk);
    EXPECT_FALSE(a.folders);
    EXPECT_EQ(a.cursor, "c7");
  }
  pl.ran(pairOf(), t0, "c7", result(1), std::nullopt, "fp1");
  EXPECT_FALSE(plan(t0 + seconds(1)).walk);
  // Only the held count differs: the same pair.
  filesync::Pair held = pairOf();
  held.Held = 5;
  EXPECT_FALSE(plan(t0 + seconds(1), held).walk);
  filesync::Pair moved = pairOf();
  moved.Local = "/elsewhere";
  EXPECT_TRUE(plan(t0 + seconds(1), moved).walk);
  filesync::Pair holding = pairOf();
  holding.HoldNew = true;
  EXPECT_TRUE(plan(t0 + seconds(1), holding).walk);
}

TEST_F(Planner, TheFullWalkPeriodAndTheFingerprint) {
  pl.ran(pairOf(), t0, "c0", result(1), std::nullopt, "fp1");
  probes.live = true;
  EXPECT_FALSE(plan(t0 + minutes(29)).walk);
  EXPECT_TRUE(plan(t0 + minutes(30)).walk);
  pl.fullEvery = base::Duration::zero();
  EXPECT_FALSE(plan(t0 + std::chrono::hours(24)).walk);
  probes.fp = "fp2";
  EXPECT_TRUE(plan(t0 + seconds(1)).walk);
  probes.fp = "fp1";
  probes.fpFails = true;
  EXPECT_TRUE(plan(t0 + seconds(1)).walk);
}

TEST_F(Planner, LiveKeepsTheLastThreeCursorsAndNeverWalks) {
  pl.ran(pairOf(), t0, "c0", result(1), std::nullopt, "fp1");
  probes.live = true;
  for (int i = 1; i <= 5; ++i) {
    probes.position = i;
    EXPECT_FALSE(plan(t0 + seconds(60 * i)).walk);
  }
  EXPECT_EQ(pl.state["pair-1"].cursors, (std::vector<std::string>{"c3", "c4", "c5"}));
  EXPECT_EQ(probes.asked, std::vector<std::string>(5, ""));
}

TEST_F(Planner, OfflineAsksSinceTheOldestCursorAndDoesNotAdvanceIt) {
  pl.ran(pairOf(), t0, "c0", result(1), std::nullopt, "fp1");
  probes.position = 4;
  EXPECT_FALSE(plan(t0 + seconds(5)).walk);
  EXPECT_FALSE(plan(t0 + minutes(10)).walk);  // the log says nothing changed: the timer is not consulted
  EXPECT_EQ(probes.asked, (std::vector<std::string>{"c0", "c0"}));
  probes.changedSince = true;
  planAnswer a = plan(t0 + seconds(6));
  EXPECT_TRUE(a.walk);
  EXPECT_EQ(a.cursor, "c4");
}

TEST_F(Planner, WithoutAChangeLogAQuietPairIsWalkedOnATimerThatBacksOff) {
  probes.failStatus = 501;
  base::Time t = t0;
  pl.ran(pairOf(), t, "", result(0), std::nullopt, "fp1");
  // Each walk that finds nothing doubles the wait, up to five minutes.
  std::vector<base::Duration> waits;
  for (int i = 0; i < 6; ++i) {
    base::Duration idle = pl.state["pair-1"].idle;
    waits.push_back(idle);
    EXPECT_FALSE(plan(t + idle - seconds(1)).walk);
    t += idle;
    EXPECT_TRUE(plan(t).walk);
    pl.ran(pairOf(), t, "", result(0), std::nullopt, "fp1");
  }
  EXPECT_EQ(waits, (std::vector<base::Duration>{seconds(60), seconds(120), seconds(240), seconds(300), seconds(300),
                                                seconds(300)}));
  // A walk that did work brings it back to the tick.
  pl.ran(pairOf(), t, "", result(2), std::nullopt, "fp1");
  EXPECT_EQ(pl.state["pair-1"].idle, seconds(30));
}

TEST_F(Planner, FailedPassesAreRetriedOverTheirFolders) {
  // A failed full pass leaves no retry folders: the retry is a full walk.
  pl.ran(pairOf(), t0, "c0", result(3), base::Error("boom"), "fp1");
  probes.live = true;
  EXPECT_FALSE(plan(t0 + seconds(59)).walk);
  planAnswer a = plan(t0 + seconds(60));
  EXPECT_TRUE(a.walk);
  EXPECT_FALSE(a.folders);

  pl.ran(pairOf(), t0, "c0", result(3, {"b: refused"}, {"B", "C"}), std::nullopt, "fp1");
  a = plan(t0 + minutes(3));
  ASSERT_TRUE(a.folders);
  EXPECT_EQ(*a.folders, (std::vector<std::string>{"B", "C"}));
  // A targeted pass over A fails asking for A and B: [B, C, A].
  pl.ranTargeted(pairOf(), t0 + minutes(3), {"A"}, result(1, {"a: refused"}, {"A", "B"}), std::nullopt, "");
  EXPECT_EQ(pl.state["pair-1"].retry, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_FALSE(pl.state["pair-1"].clean);
  // Passing them all makes the pair clean, its wait the tick again.
  pl.ranTargeted(pairOf(), t0 + minutes(9), {"A", "B", "C"}, result(0), std::nullopt, "fp9");
  EXPECT_TRUE(pl.state["pair-1"].retry.empty());
  EXPECT_TRUE(pl.state["pair-1"].clean);
  EXPECT_EQ(pl.state["pair-1"].idle, seconds(30));
  EXPECT_EQ(pl.state["pair-1"].localFP, "fp9");
}

TEST_F(Planner, WhatFailedWhileTheServerWasAwayIsRetriedWhenItIsBack) {
  pl.ran(pairOf(), t0, "c0", result(1), std::nullopt, "fp1");
  // Away from t0 + 10 s; a targeted pass over A fails at t0 + 20 s.
  const base::Time away = t0 + seconds(10);
  pl.ranTargeted(pairOf(), t0 + seconds(20), {"A"}, result(1, {"a: unreachable"}, {"A"}), std::nullopt, "fp1");
  ASSERT_EQ(pl.state["pair-1"].idle, seconds(60));
  // Back at t0 + 30 s, long before the idle period ends, nothing changed on
  // the server: A is retried all the same.
  probes.backSince = away;
  planAnswer a = plan(t0 + seconds(30));
  EXPECT_TRUE(a.walk);
  ASSERT_TRUE(a.folders);
  EXPECT_EQ(*a.folders, std::vector<std::string>{"A"});
  // Failing again, it waits its back-off: a second outage that began
  // after that failure does not make it due.
  pl.ranTargeted(pairOf(), t0 + seconds(31), {"A"}, result(0, {"a: refused"}, {"A"}), std::nullopt, "fp1");
  probes.backSince = t0 + seconds(40);
  EXPECT_FALSE(plan(t0 + seconds(50)).walk);
  // Nor does an outage make a clean pair walk.
  pl.ranTargeted(pairOf(), t0 + seconds(60), {"A"}, result(0), std::nullopt, "fp1");
  ASSERT_TRUE(pl.state["pair-1"].clean);
  probes.backSince = t0 + seconds(55);
  EXPECT_FALSE(plan(t0 + seconds(61)).walk);
}

TEST_F(Planner, ARefusedTokenIsTheOnlyErrorPassedUp) {
  probes.failStatus = 401;
  EXPECT_FALSE(pl.plan(pairOf(), t0, probes.get()));
  pl.ran(pairOf(), t0, "c0", result(1), std::nullopt, "fp1");
  probes.live = true;
  EXPECT_FALSE(pl.plan(pairOf(), t0 + seconds(1), probes.get()));
  probes.failStatus = 502;
  auto a = pl.plan(pairOf(), t0 + seconds(1), probes.get());
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->walk);
  // Without an answer the cursor of a full walk stays empty.
  pl.state.clear();
  a = pl.plan(pairOf(), t0, probes.get());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->walk);
  EXPECT_EQ(a->cursor, "");
}

}  // namespace
}  // namespace tavmo::cmd
