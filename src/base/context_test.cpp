#include "base/context.h"

#include <atomic>
#include <thread>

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
