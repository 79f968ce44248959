#include "base/context.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/taskgroup.h"

namespace tavmo::base {
namespace {

const ValueKey<std::string> kUser{"user"};
const ValueKey<int> kTenant{"tenant"};

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(milliseconds{1}));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err().error(), kErrCanceled));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // A child made from a cancelled parent starts cancelled.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds{30});
  ASSERT_TRUE(ctx.Deadline());
  std::atomic<bool> fired{false};
  ctx.OnCancel([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(seconds{5}));
  EXPECT_TRUE(Is(ctx.Err().error(), kErrDeadlineExceeded));
  EXPECT_TRUE(fired);
  // A child inherits the earlier deadline.
  auto [c2, cancel2] = WithTimeout(Background(), hours{1});
  auto [c3, cancel3] = WithTimeout(c2, milliseconds{10});
  auto [c4, cancel4] = WithTimeout(c3, hours{2});
  EXPECT_EQ(*c4.Deadline(), *c3.Deadline());
}

TEST(Context, CancelCauseAndCallbacks) {
  auto [ctx, cancel] = WithCancelCause(Background());
  int runs = 0;
  auto reg = ctx.OnCancel([&] { runs++; });
  auto reg2 = ctx.OnCancel([&] { runs += 10; });
  EXPECT_TRUE(reg2.Unregister());
  cancel(Error("shutting down"));
  cancel(Error("again"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ctx.Err().error().message(), "shutting down");
  int late = 0;
  ctx.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ValuesShadowAndSurviveCancellation) {
  Context a = WithValue(Background(), kUser, std::string("ada"));
  Context b = WithValue(a, kTenant, 7);
  Context c = WithValue(b, kUser, std::string("bob"));
  EXPECT_EQ(*Value(c, kUser), "bob");
  EXPECT_EQ(*Value(b, kUser), "ada");
  EXPECT_EQ(*Value(c, kTenant), 7);
  EXPECT_EQ(Value(a, kTenant), nullptr);
  auto [d, cancel] = WithCancel(c);
  cancel();
  Context e = WithoutCancel(d);
  EXPECT_FALSE(e.Done());
  EXPECT_EQ(*Value(e, kUser), "bob");
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  TaskGroup g;
  g.Go("canceller", [cancel = cancel] {
    std::this_thread::sleep_for(milliseconds{20});
    cancel();
  });
  auto st = Sleep(ctx, seconds{30});
  EXPECT_FALSE(st);
  g.Wait();
  EXPECT_TRUE(Sleep(Background(), milliseconds{1}));
}

TEST(Context, DroppedChildrenLeaveTheirParent) {
  auto [parent, cancel] = WithCancel(Background());
  for (int i = 0; i < 10000; i++) {
    auto [child, cancel_child] = WithCancel(parent);
    auto [timed, cancel_timed] = WithTimeout(child, hours{1});
    auto reg = timed.OnCancel([] {});
  }
  EXPECT_EQ(detail::CallbackCount(parent), 0u);
  // A child that lives on stays linked and still hears the parent.
  auto [kept, cancel_kept] = WithCancel(parent);
  EXPECT_EQ(detail::CallbackCount(parent), 1u);
  cancel();
  EXPECT_TRUE(kept.Done());
}

TEST(Context, CancelledAndDroppedTimeoutsLeaveTheQueue) {
  size_t before = detail::PendingTimers();
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 10000; i++) {
    auto [ctx, cancel] = WithTimeout(Background(), hours{1});
    cancels.push_back(cancel);
  }
  EXPECT_EQ(detail::PendingTimers(), before + 10000);
  for (auto& c : cancels) c();
  EXPECT_EQ(detail::PendingTimers(), before);
  for (int i = 0; i < 1000; i++) (void)WithDeadline(Background(), Now() + hours{2});
  EXPECT_EQ(detail::PendingTimers(), before);
  // A child whose parent ends first needs no timer of its own.
  auto [p, cancel_p] = WithTimeout(Background(), hours{1});
  auto [c, cancel_c] = WithTimeout(p, hours{3});
  EXPECT_EQ(detail::PendingTimers(), before + 1);
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
}

TEST(Context, DeadlinesIgnoreWallClockSteps) {
  auto [ctx, cancel] = WithTimeout(Background(), minutes{10});
  Time set_for = *ctx.Deadline();
  detail::StepWallClockForTest(hours{1});
  // A new timer wakes the deadline thread, which must not see ctx as due.
  auto [quick, cancel_quick] = WithTimeout(Background(), milliseconds{20});
  EXPECT_TRUE(quick.WaitFor(seconds{10}));
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(*ctx.Deadline(), set_for);
  detail::StepWallClockForTest(-hours{2});
  auto [later, cancel_later] = WithTimeout(Background(), milliseconds{20});
  EXPECT_TRUE(later.WaitFor(seconds{10}));
  detail::StepWallClockForTest(hours{1});
}

TEST(Context, EnormousDurationsDoNotOverflow) {
  auto [ctx, cancel] = WithTimeout(Background(), Duration::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_GT(*ctx.Deadline(), Now() + hours{24 * 365});
  EXPECT_FALSE(ctx.WaitFor(milliseconds{1}));
  auto [past, cancel_past] = WithDeadline(Background(), Time::min());
  EXPECT_TRUE(past.Done());
  auto [far, cancel_far] = WithDeadline(Background(), Time::max());
  EXPECT_FALSE(far.Done());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds{10});
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(Duration::max()));
  t.join();
}

TEST(Context, UnregisteringACallbackThatHoldsAChildDoesNotDeadlock) {
  auto [parent, cancel] = WithCancel(Background());
  CancelRegistration reg;
  {
    auto [child, cancel_child] = WithCancel(parent);
    reg = parent.OnCancel([child = child, cancel_child = cancel_child] { cancel_child(); });
  }
  EXPECT_TRUE(reg.Unregister());
  EXPECT_EQ(detail::CallbackCount(parent), 0u);
}

TEST(Context, ChildrenHearTheCauseInRegistrationOrder) {
  auto [parent, cancel] = WithCancelCause(Background());
  std::vector<std::string> order;
  parent.OnCancel([&] { order.push_back("first"); });
  auto [child, cancel_child] = WithCancel(parent);
  child.OnCancel([&] { order.push_back("child"); });
  auto [grandchild, cancel_gc] = WithCancel(child);
  parent.OnCancel([&] { order.push_back("last"); });
  EXPECT_EQ(detail::CallbackCount(parent), 3u);
  cancel(Error("maintenance"));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "child", "last"}));
  EXPECT_EQ(grandchild.Err().error().message(), "maintenance");
  EXPECT_EQ(detail::CallbackCount(parent), 0u);
}

TEST(Context, ChildrenComeAndGoWhileTheParentIsCancelled) {
  for (int round = 0; round < 20; round++) {
    auto [parent, cancel] = WithCancel(Background());
    std::atomic<bool> cancelled{false};
    std::vector<std::vector<std::pair<Context, Context>>> kept(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t, parent = parent] {
        for (int i = 0; i < 2000; i++) {
          bool after = cancelled.load();
          auto [child, cancel_child] = WithCancel(parent);
          auto [grandchild, cancel_gc] = WithCancel(child);
          if (after) {
            EXPECT_TRUE(grandchild.Done());
          }
          if (i % 3 == 0) cancel_child();
          if (i % 100 == 0) kept[t].emplace_back(child, grandchild);
        }
      });
    }
    std::this_thread::yield();
    cancel();
    cancelled = true;
    for (auto& th : threads) th.join();
    for (auto& list : kept) {
      for (auto& [child, grandchild] : list) {
        EXPECT_TRUE(child.Done());
        EXPECT_TRUE(grandchild.Done());
        EXPECT_TRUE(Is(grandchild.Err().error(), kErrCanceled));
      }
    }
    EXPECT_EQ(detail::CallbackCount(parent), 0u);
  }
}

TEST(TaskGroup, FinishedThreadsAreJoinedByTheNextGo) {
  TaskGroup g;
  for (int i = 0; i < 50; i++) {
    g.Go("short", [] {});
    while (g.Running() > 0) std::this_thread::sleep_for(milliseconds{1});
  }
  g.Go("last", [] {});
  EXPECT_LE(g.Handles(), 2u);
  g.Wait();
  EXPECT_EQ(g.Handles(), 0u);
}

TEST(TaskGroup, WaitJoinsAndSurvivesThrowingTask) {
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 8; i++) g.Go("worker", [&] { n++; });
  g.Go("bad", [] { throw std::runtime_error("boom"); });
  g.Wait();
  EXPECT_EQ(n, 8);
  EXPECT_EQ(g.Running(), 0u);
}

}  // namespace
}  // namespace tavmo::base
