#include "base/wake.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavmo::base {
namespace {

using namespace std::chrono_literals;

TEST(WakeTest, ANotifyReachesEveryCopyOnceAndForAll) {
  Wake w;
  Wake copy = w;
  EXPECT_FALSE(copy.WaitFor(10ms));
  std::thread t([w] {
    std::this_thread::sleep_for(20ms);
    w.Notify();
  });
  EXPECT_TRUE(copy.WaitFor(10s));
  t.join();
  EXPECT_TRUE(w.Notified());
  EXPECT_TRUE(copy.Wait(Background()));  // set: returns at once
  EXPECT_FALSE(Wake().Notified());       // a fresh one is not
}

TEST(WakeTest, AContextWaitEndsWithItsContext) {
  Wake w;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(w.Wait(ctx));
  t.join();
  EXPECT_FALSE(w.Wait(ctx));  // already ended
}

}  // namespace
}  // namespace tavmo::base
