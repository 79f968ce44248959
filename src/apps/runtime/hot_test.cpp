// The call gate, the warm pool and its breaker.
#include "apps/runtime/hot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/runtime/guard.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/context.h"
#include "base/time.h"

namespace tavmo::runtime {
namespace {

using testkit::AppManifest;
using testkit::CallErrorOf;

constexpr base::Duration kLong = std::chrono::hours(1);

// Waits (without judging how long) until cond holds.
template <class F>
void waitFor(F cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(CallGateTest, APlaceWhenOneIsFreeElseBusy) {
  auto gate = CallGate::New(2);
  base::Context ctx = base::Background();
  auto a = gate->Enter(ctx);
  auto b = gate->Enter(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gate->InUse(), 2);
  // Full: the wait passes.
  auto full = gate->Enter(ctx, std::chrono::milliseconds(30));
  ASSERT_FALSE(full);
  EXPECT_EQ(AsCallError(full.error())->Code, "busy");
  EXPECT_EQ(AsCallError(full.error())->Message, "the app is busy; try again in a moment");
  EXPECT_EQ(AsCallError(full.error())->Export, "");
  // A place freed while a caller waits is that caller's.
  std::thread freeing([&] {
    waitFor([&] { return gate->InUse() == 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->Free();
  });
  auto waited = gate->Enter(ctx, kLong);
  freeing.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(gate->InUse(), 2);
  // A place is freed once, however often it is let go.
  a->Free();
  EXPECT_EQ(gate->InUse(), 2);
  { CallGate::Place moved = std::move(*waited); }
  EXPECT_EQ(gate->InUse(), 1);
  waited->Free();
  EXPECT_EQ(gate->InUse(), 1);

  // A caller whose context ended is told at once, also one waiting.
  auto [gone, cancel] = base::WithCancel(ctx);
  auto c = gate->Enter(ctx);
  ASSERT_TRUE(c);
  std::thread cancelling([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_FALSE(gate->Enter(gone, kLong));
  cancelling.join();
  EXPECT_FALSE(gate->Enter(gone, kLong));
  b->Free();
  EXPECT_FALSE(gate->Enter(gone, kLong)) << "a free place is not taken for a caller who left";

  AppHost open;
  auto none = EnterCall(open, ctx);
  ASSERT_TRUE(none);
  EXPECT_EQ(CallGate::New(0)->Places(), 8);
}

TEST(BreakerTest, OpensAtHalfOfTwentyAndLetsOneTrialThrough) {
  base::Time t0 = base::FromUnixSeconds(1000000);
  struct Case {
    const char* what;
    std::vector<bool> outcomes;  // failed?
    bool open;
  };
  std::vector<bool> nineIn20(20, false), tenIn20(20, false), nineteen(19, true);
  for (int i = 0; i < 9; ++i) nineIn20[i * 2] = true;
  for (int i = 0; i < 10; ++i) tenIn20[i * 2 + 1] = true;
  std::vector<bool> lateTen(10, false);
  lateTen.insert(lateTen.end(), 10, true);
  for (const Case& c : std::vector<Case>{{"nine failures in twenty", nineIn20, false},
                                         {"ten failures in twenty", tenIn20, true},
                                         {"nineteen failures, the ring not full", nineteen, false},
                                         {"ten failures at the end of twenty", lateTen, true}}) {
    Breaker b;
    for (bool failed : c.outcomes) b.Record(t0, failed);
    EXPECT_EQ(b.Allow(t0), !c.open) << c.what;
  }

  // Ten old failures slide out as successes come: it never opens.
  Breaker sliding;
  for (int i = 0; i < 9; ++i) sliding.Record(t0, true);
  for (int i = 0; i < 40; ++i) sliding.Record(t0, false);
  sliding.Record(t0, true);
  EXPECT_EQ(sliding.StateAt(t0), Breaker::State::kClosed);

  Breaker b;
  for (bool failed : tenIn20) b.Record(t0, failed);
  EXPECT_EQ(b.StateAt(t0), Breaker::State::kOpen);
  EXPECT_FALSE(b.Allow(t0 + std::chrono::seconds(29)));
  bool trial = false;
  base::Time later = t0 + std::chrono::seconds(30);
  ASSERT_TRUE(b.Allow(later, &trial));
  EXPECT_TRUE(trial);
  EXPECT_EQ(b.StateAt(later), Breaker::State::kTrial);
  EXPECT_FALSE(b.Allow(later, &trial)) << "one trial at a time";
  // A failed trial opens it for another pause, the ring kept.
  b.Record(later, true);
  EXPECT_FALSE(b.Allow(later + std::chrono::seconds(29)));
  base::Time again = later + std::chrono::seconds(30);
  ASSERT_TRUE(b.Allow(again, &trial));
  // A trial that reached no instance lets the next call be the trial.
  b.Abandon();
  EXPECT_EQ(b.StateAt(again), Breaker::State::kHalfOpen);
  ASSERT_TRUE(b.Allow(again, &trial));
  EXPECT_TRUE(trial);
  // A good trial closes it with a fresh ring: nineteen failures then do
  // not open it.
  b.Record(again, false);
  EXPECT_EQ(b.StateAt(again), Breaker::State::kClosed);
  for (int i = 0; i < 19; ++i) b.Record(again, true);
  EXPECT_TRUE(b.Allow(again, &trial));
  EXPECT_FALSE(trial);
}

TEST(PoolSizeTest, TheSettingOrHalfTheProcessors) {
  struct Case {
    int64_t setting, cpus, want;
  };
  for (const Case& c : std::vector<Case>{{0, 12, 6}, {40, 12, 16}, {0, 1, 1}, {3, 64, 3}, {-1, 40, 16}, {0, 0, 1}}) {
    EXPECT_EQ(PoolSize(c.setting, c.cpus), c.want) << c.setting << " " << c.cpus;
  }
}

class HotPoolTest : public testkit::RuntimeTest {
 protected:
  void SetUp() override {
    testkit::RuntimeTest::SetUp();
    Options opt;
    opt.Now = [this] {
      std::lock_guard lock(clockMu);
      return now;
    };
    start(std::move(opt));
  }
  void advance(base::Duration d) {
    std::lock_guard lock(clockMu);
    now += d;
  }
  std::mutex clockMu;
  base::Time now = base::FromUnixSeconds(2000000);
};

TEST_F(HotPoolTest, OneInstanceServesTheQueueAndTheRestAreRefused) {
  auto sleeper = compile("sleep", AppManifest("sleep"));
  ASSERT_TRUE(sleeper);
  auto pool = sleeper->Hot(1);
  std::vector<std::thread> callers;
  std::atomic<int> served{0};
  callers.emplace_back([&] {
    if (pool->Call(ctx, "sleep", R"({"ms":3000})", std::chrono::seconds(30), kLong)) ++served;
  });
  waitFor([&] { return pool->Alive() == 1; });
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      if (pool->Call(ctx, "sleep", R"({"ms":1})", std::chrono::seconds(30), kLong)) ++served;
    });
  }
  waitFor([&] { return pool->Waiting() == 2; });
  auto fourth = pool->Call(ctx, "sleep", R"({"ms":1})", std::chrono::seconds(30), kLong);
  EXPECT_EQ(CallErrorOf(fourth).Code, "busy");
  EXPECT_EQ(CallErrorOf(fourth).Message, "the app is busy; try again in a moment");
  for (auto& t : callers) t.join();
  EXPECT_EQ(served, 3);
  EXPECT_EQ(pool->Started(), 1);

  // A wait that passes is busy too.
  std::thread holder([&] { (void)pool->Call(ctx, "sleep", R"({"ms":3000})", std::chrono::seconds(30), kLong); });
  waitFor([&] { return pool->InUse() == 1; });
  auto late = pool->Call(ctx, "sleep", R"({"ms":1})", std::chrono::seconds(30), std::chrono::milliseconds(1));
  holder.join();
  EXPECT_EQ(CallErrorOf(late).Code, "busy");
}

TEST_F(HotPoolTest, InstancesKeepTheirMemoryUntilAFailureOrTheirLastCall) {
  auto flaky = compile("exit", AppManifest("exit"));
  ASSERT_TRUE(flaky);
  auto pool = flaky->Hot(1);
  auto first = pool->Call(ctx, "flaky", "", base::Duration::zero(), kLong);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, R"({"served":1})");
  // A non-zero exit fails the call and keeps the instance.
  auto second = pool->Call(ctx, "flaky", "", base::Duration::zero(), kLong);
  EXPECT_EQ(CallErrorOf(second).Message, "exit code 1");
  EXPECT_EQ(pool->Call(ctx, "flaky", "", base::Duration::zero(), kLong).value(), R"({"served":3})");
  EXPECT_EQ(pool->Started(), 1);
  // A missing export answers so and keeps it too.
  auto missing = pool->Call(ctx, "nothing", "", base::Duration::zero(), kLong);
  EXPECT_EQ(CallErrorOf(missing).Message, "the plugin has no nothing export");
  // An error text with the exit code keeps it as well.
  auto texted = pool->Call(ctx, "exit", R"({"code":2,"text":4})", base::Duration::zero(), kLong);
  EXPECT_EQ(CallErrorOf(texted).Message, "xxxx");
  auto zeroTexted = pool->Call(ctx, "exit", R"({"code":0,"text":3})", base::Duration::zero(), kLong);
  EXPECT_EQ(CallErrorOf(zeroTexted).Code, "plugin_error");
  EXPECT_EQ(CallErrorOf(zeroTexted).Message, "xxx");
  EXPECT_EQ(CallErrorOf(pool->Call(ctx, "flaky", "", base::Duration::zero(), kLong)).Message, "exit code 1");
  EXPECT_EQ(pool->Started(), 1);

  auto echo = compile("echo", AppManifest("echo"));
  ASSERT_TRUE(echo);
  auto warm = echo->Hot(2);
  for (int i = 0; i < kMaxWarmCalls; ++i) ASSERT_TRUE(warm->Call(ctx, "empty", "", base::Duration::zero(), kLong)) << i;
  EXPECT_EQ(warm->Started(), 1);
  ASSERT_TRUE(warm->Call(ctx, "empty", "", base::Duration::zero(), kLong));
  EXPECT_EQ(warm->Started(), 2) << "an instance serves 10,000 calls";
  EXPECT_EQ(warm->Alive(), 1);

  auto bad = compile("bad", AppManifest("bad"));
  auto crashing = bad->Hot(1);
  EXPECT_EQ(CallErrorOf(crashing->Call(ctx, "describe", "", base::Duration::zero(), kLong)).Code, "plugin_trap");
  EXPECT_EQ(crashing->Alive(), 0);
  EXPECT_EQ(CallErrorOf(crashing->Call(ctx, "describe", "", base::Duration::zero(), kLong)).Code, "plugin_trap");
  EXPECT_EQ(crashing->Started(), 2);

  // Closing the module closes its pool; a later call makes a new one.
  echo->CloseHot();
  EXPECT_EQ(warm->Alive(), 0);
  EXPECT_NE(echo->Hot(2).get(), warm.get());
}

TEST_F(HotPoolTest, TheBreakerLeavesAFailingAppAloneForAMoment) {
  auto flaky = compile("exit", AppManifest("exit"));
  ASSERT_TRUE(flaky);
  ScopePtr s = scope(app(AppManifest("exit")));
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    if (!flaky->HotCall(ctx, s, "flaky", "", base::Duration::zero(), kLong)) ++failed;
  }
  EXPECT_EQ(failed, 10);
  auto refused = flaky->HotCall(ctx, s, "flaky", "", base::Duration::zero(), kLong);
  EXPECT_EQ(CallErrorOf(refused).Code, "busy");
  EXPECT_EQ(CallErrorOf(refused).Message, "the app is not answering; it is left alone for a moment");
  advance(std::chrono::seconds(31));
  // One trial, and while it runs no other call.
  auto pool = flaky->Hot(1);
  bool trial = false;
  ASSERT_TRUE(pool->breaker().Allow(now, &trial));
  EXPECT_TRUE(trial);
  EXPECT_EQ(CallErrorOf(flaky->HotCall(ctx, s, "flaky", "", base::Duration::zero(), kLong)).Message,
            "the app is not answering; it is left alone for a moment");
  pool->breaker().Abandon();
  // The trial succeeds (the instance's 21st call): every call goes through.
  auto good = flaky->HotCall(ctx, s, "flaky", "", base::Duration::zero(), kLong);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, R"({"served":21})");
  EXPECT_EQ(pool->breaker().StateAt(now), Breaker::State::kClosed);
  EXPECT_EQ(CallErrorOf(flaky->HotCall(ctx, s, "flaky", "", base::Duration::zero(), kLong)).Code, "plugin_error");
}

}  // namespace
}  // namespace tavmo::runtime
