#include "backends/rowgate/rowgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"
#include "backends/rowgate/rowgate_testing.h"

namespace tavmo::rowgate {
namespace {

using namespace std::chrono_literals;

// Gates live for the process: every test takes storage ids of its own.
std::atomic<int64_t> g_next_id{1000};
int64_t NewStorage() { return g_next_id.fetch_add(1); }

State StateOf(int64_t id) {
  for (const State& s : Snapshot())
    if (s.StorageID == id) return s;
  ADD_FAILURE() << "no gate " << id;
  return {};
}

// Whether a judgement can be taken right now (and gives it back at once).
bool JudgeableNow(int64_t id) {
  auto r = JudgeWithin(base::Background(), id, base::Duration::zero());
  if (!r) {
    EXPECT_TRUE(base::Is(r.error(), kErrDeferred)) << r.error().message();
    return false;
  }
  (*r)();
  return true;
}

// Polls until cond holds (bounded; no timing asserts).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(RowGate, Clean) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"a/./b", "/a/b"}, {"", "/"},
               {".", "/"},       {"a/..", "/"},     {"../..", "/"},    {"/x/../y", "/y"}};
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(RowGate, FenceCoversAndKids) {
  int64_t id = NewStorage();
  Release r = FenceCtx(base::Background(), id, {"a/b/"}).value();
  FenceSet fs = Fences(id);
  for (const char* p : {"/a/b", "a/b", "/a/b/c/d"}) EXPECT_TRUE(fs.Covers(p)) << p;
  for (const char* p : {"/a/bc", "/a", "/"}) EXPECT_FALSE(fs.Covers(p)) << p;
  EXPECT_EQ(fs.Kids("/a"), std::vector<std::string>{"/a/b"});
  EXPECT_TRUE(fs.Kids("/").empty());
  r();
  EXPECT_FALSE(Fences(id));
  FenceSet null;
  EXPECT_TRUE(null.Empty());
  EXPECT_FALSE(null.Covers("/a"));
  EXPECT_TRUE(null.Kids("/").empty());
}

TEST(RowGate, FenceHoldsMergeAndReleaseApart) {
  int64_t id = NewStorage();
  Release first = FenceCtx(base::Background(), id, {"/x", "/a/b", "  "}).value();
  Release second = FenceCtx(base::Background(), id, {"a/b"}).value();
  EXPECT_EQ(Fences(id).List(), (std::vector<std::string>{"/a/b", "/x"}));
  EXPECT_EQ(StateOf(id).Fences, 2);
  EXPECT_EQ(StateOf(id).Changes, 0);
  first();
  first();  // once only
  EXPECT_TRUE(Fences(id).Covers("/a/b/c"));
  EXPECT_FALSE(Fences(id).Covers("/x"));
  EXPECT_EQ(Moves(id), 1u);
  second();
  EXPECT_EQ(Moves(id), 2u);
  EXPECT_FALSE(Fences(id));
}

TEST(RowGate, BlankOrRootFenceIsAWholeStorageChange) {
  const std::vector<std::vector<std::string>> lists = {{"", "  "}, {"/"}, {"."}, {"a/.."}, {"../.."}, {"x", "/"}};
  for (const auto& list : lists) {
    int64_t id = NewStorage();
    Release r = FenceCtx(base::Background(), id, list).value();
    EXPECT_EQ(StateOf(id).Changes, 1);
    EXPECT_FALSE(Fences(id));
    EXPECT_FALSE(JudgeableNow(id));
    r();
    EXPECT_TRUE(JudgeableNow(id));
  }
  int64_t id = NewStorage();
  Release r = HoldCtx(base::Background(), id, {}).value();
  EXPECT_EQ(StateOf(id).Changes, 1);
  r();
}

TEST(RowGate, WhatHoldsJudgementsBack) {
  int64_t id = NewStorage();
  EXPECT_TRUE(JudgeableNow(id));
  {
    Release change = Move(id);
    EXPECT_FALSE(JudgeableNow(id));
    change();
  }
  {
    Release fence = FenceCtx(base::Background(), id, {"/f"}).value();
    EXPECT_TRUE(JudgeableNow(id));  // fences do not close the gate
    fence();
  }
  {
    Release want = Want(id, 1h);
    EXPECT_FALSE(JudgeableNow(id));
    EXPECT_EQ(StateOf(id).Waiting, 1);
    want();
    want();
    EXPECT_TRUE(JudgeableNow(id));
    EXPECT_EQ(StateOf(id).LapsedWants, 0u);
  }
  // A task waiting behind a judgement holds back the next one.
  Release judge = JudgeCtx(base::Background(), id).value();
  EXPECT_TRUE(Judged(id));
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    ASSERT_TRUE(Await(base::Background(), id));
    entered = true;
  });
  ASSERT_TRUE(Eventually([&] { return StateOf(id).Waiting == 1; }));
  EXPECT_FALSE(entered.load());
  judge();
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_FALSE(Judged(id));
  EXPECT_TRUE(JudgeableNow(id));
}

TEST(RowGate, WaitingChangesEnterBeforeTheNextJudgement) {
  int64_t id = NewStorage();
  Release judge = JudgeCtx(base::Background(), id).value();
  std::atomic<int> order{0};
  std::atomic<int> change_at{0}, judge2_at{0};
  std::thread change([&] {
    Release r = MoveCtx(base::Background(), id).value();
    change_at = ++order;
    std::this_thread::sleep_for(20ms);
    r();
  });
  ASSERT_TRUE(Eventually([&] { return StateOf(id).Waiting == 1; }));
  std::thread judge2([&] {
    Release r = JudgeCtx(base::Background(), id).value();
    judge2_at = ++order;
    r();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(judge2_at.load(), 0);
  judge();
  change.join();
  judge2.join();
  EXPECT_EQ(change_at.load(), 1);
  EXPECT_EQ(judge2_at.load(), 2);
}

TEST(RowGate, EndedContexts) {
  int64_t id = NewStorage();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A judgement looks at the context only while waiting...
  auto j = JudgeCtx(ctx, id);
  ASSERT_TRUE(j);
  (*j)();
  // ...a change fails at once, even on a free gate.
  auto m = MoveCtx(ctx, id);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::kErrCanceled));
  EXPECT_EQ(StateOf(id).Changes, 0);
  EXPECT_FALSE(FenceCtx(ctx, id, {"/a"}));
  EXPECT_FALSE(Await(ctx, id));
}

TEST(RowGate, CancelledWaiterLeavesNothingBehind) {
  int64_t id = NewStorage();
  Release judge = JudgeCtx(base::Background(), id).value();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status got = base::Ok();
  std::thread t([&, c = ctx] {
    auto r = MoveCtx(c, id);
    if (r) {
      (*r)();
    } else {
      got = base::Fail(r.error());
    }
  });
  ASSERT_TRUE(Eventually([&] { return StateOf(id).Waiting == 1; }));
  cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));
  EXPECT_EQ(StateOf(id).Waiting, 0);
  judge();
  EXPECT_TRUE(JudgeableNow(id));
}

TEST(RowGate, JudgeWithinDefersAndCounts) {
  int64_t id = NewStorage();
  Release change = Move(id);
  for (base::Duration limit : {base::Duration::zero(), base::Duration(-1s), base::Duration(30ms)}) {
    auto r = JudgeWithin(base::Background(), id, limit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrDeferred));
    EXPECT_EQ(r.error().message(), "rowgate: the storage is being changed; its judgement is deferred");
  }
  EXPECT_EQ(StateOf(id).DeferredJudgements, 3u);
  // The caller's own end is reported as such, not as a deferral.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = JudgeWithin(ctx, id, 1h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled));
  change();
  // A judgement waiting for a change gets the gate when it is released.
  Release c2 = Move(id);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c2();
  });
  auto ok = JudgeWithin(base::Background(), id, 1h);
  t.join();
  ASSERT_TRUE(ok);
  (*ok)();
}

TEST(RowGate, WantLapsesOnce) {
  int64_t id = NewStorage();
  Release want = Want(id, 30ms);
  EXPECT_FALSE(JudgeableNow(id));
  ASSERT_TRUE(Eventually([&] { return StateOf(id).LapsedWants == 1; }));
  EXPECT_TRUE(JudgeableNow(id));
  want();  // after the lapse: no effect
  EXPECT_EQ(StateOf(id).LapsedWants, 1u);
  EXPECT_EQ(StateOf(id).Waiting, 0);
  // A non-positive duration means WantFor, so it still stands a little later.
  Release dflt = Want(id, base::Duration::zero());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(JudgeableNow(id));
  dflt();
  EXPECT_EQ(StateOf(id).LapsedWants, 1u);
  // A dropped cancel still lapses.
  Want(id, 20ms);
  ASSERT_TRUE(Eventually([&] { return StateOf(id).LapsedWants == 2; }));
  EXPECT_EQ(StateOf(id).Waiting, 0);
}

base::Time g_fake_now = base::FromUnixSeconds(1'800'000'000);
base::Time FakeNow() { return g_fake_now; }

TEST(RowGate, LongHoldsAreCountedAndLogged) {
  base::CapturedLog log;
  base::Logger old = base::DefaultLogger();
  base::SetDefaultLogger(log.TextLogger());
  testing::SetClock(FakeNow);
  int64_t id = NewStorage();
  Release a = Move(id);
  g_fake_now += 59'900ms;
  a();
  EXPECT_EQ(StateOf(id).LongChanges, 0u);
  Release b = Move(id);
  g_fake_now += 60s;
  EXPECT_EQ(StateOf(id).OldestChange, base::Duration(60s));
  b();
  EXPECT_EQ(StateOf(id).LongChanges, 1u);
  // Fence holds are not measured.
  Release f = FenceCtx(base::Background(), id, {"/p"}).value();
  g_fake_now += 2h;
  EXPECT_EQ(StateOf(id).OldestFence, base::Duration(2h));
  f();
  testing::SetClock(nullptr);
  base::SetDefaultLogger(old);
  EXPECT_EQ(StateOf(id).LongChanges, 1u);
  std::string text = log.Text();
  EXPECT_NE(text.find("rowgate: a change held the storage's row gate for a long time"), std::string::npos) << text;
  EXPECT_NE(text.find("storage=" + std::to_string(id)), std::string::npos) << text;
  EXPECT_EQ(log.Lines().size(), 1u) << text;
}

TEST(RowGate, ReadsCreateTheGateAndSnapshotIsSorted) {
  int64_t hi = NewStorage() + 500, lo = hi - 1;
  EXPECT_FALSE(Judged(hi));
  EXPECT_FALSE(Fences(lo));
  EXPECT_EQ(Moves(lo), 0u);
  State s = StateOf(hi);
  EXPECT_EQ(s.Changes + s.Waiting + s.Fences, 0);
  EXPECT_FALSE(s.Judged);
  auto rows = Snapshot();
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].StorageID, rows[i].StorageID);
}

TEST(RowGate, DoubleReleaseOfAChange) {
  int64_t id = NewStorage();
  Release r = Move(id);
  Release copy = r;
  r();
  copy();
  EXPECT_EQ(Moves(id), 1u);
  EXPECT_EQ(StateOf(id).Changes, 0);
}

TEST(RowGate, ChangeCtxRunsAfterOnlyOnSuccessAndAlwaysReleases) {
  int64_t id = NewStorage();
  bool after = false;
  base::Status st = ChangeCtx(base::Background(), id, [] { return base::Status(base::Fail("boom")); },
                              [&] { after = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_FALSE(after);
  EXPECT_EQ(Moves(id), 1u);

  bool inside_blocked = false;
  ASSERT_TRUE(FencedChangeCtx(base::Background(), id, {"/d"},
                              [&] {
                                inside_blocked = Fences(id).Covers("/d/x");
                                return base::Ok();
                              },
                              [&] { after = true; }));
  EXPECT_TRUE(inside_blocked);
  EXPECT_TRUE(after);
  EXPECT_FALSE(Fences(id));

  EXPECT_THROW(ChangeCtx(base::Background(), id, []() -> base::Status { throw std::runtime_error("x"); }, nullptr),
               std::runtime_error);
  EXPECT_EQ(StateOf(id).Changes, 0);
  EXPECT_TRUE(JudgeableNow(id));
}

// Many tasks change, fence, announce and judge one storage at once: no
// judgement ever overlaps a whole-storage change, and the gate ends free.
TEST(RowGate, StressJudgementsNeverOverlapChanges) {
  int64_t id = NewStorage();
  std::atomic<int> changes_in{0}, judges_in{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> judged{0};
  std::vector<std::thread> ts;
  constexpr int kRounds = 300;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        base::Result<Release> r = (i % 3 == 0) ? FenceCtx(base::Background(), id, {"/t" + std::to_string(t)})
                                               : MoveCtx(base::Background(), id);
        ASSERT_TRUE(r);
        bool whole = i % 3 != 0;
        if (whole) {
          ++changes_in;
          if (judges_in.load() != 0) overlap = true;
        }
        std::this_thread::yield();
        if (whole) --changes_in;
        (*r)();
        if (i % 50 == 0) Want(id, 1ms)();
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = JudgeWithin(base::Background(), id, 2ms);
        if (!r) continue;
        ++judges_in;
        if (changes_in.load() != 0) overlap = true;
        ++judged;
        std::this_thread::yield();
        --judges_in;
        (*r)();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap.load());
  State s = StateOf(id);
  EXPECT_EQ(s.Changes, 0);
  EXPECT_EQ(s.Waiting, 0);
  EXPECT_EQ(s.Fences, 0);
  EXPECT_FALSE(s.Judged);
  EXPECT_EQ(Moves(id), 4u * kRounds);
  EXPECT_TRUE(Eventually([&] { return JudgeableNow(id); }));
}

}  // namespace
}  // namespace tavmo::rowgate
