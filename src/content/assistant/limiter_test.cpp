#include "content/assistant/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavmo::assistant {
namespace {

TEST(AssistantLimiter, AWindowOfSixtySecondsPerUser) {
  base::Time now = base::FromUnixSeconds(1'700'000'000);
  Limiter l;
  l.Now = [&] { return now; };

  EXPECT_TRUE(l.Allow(1, 2).first);
  now += base::seconds(10);
  EXPECT_TRUE(l.Allow(1, 2).first);
  now += base::seconds(5);
  auto [ok, wait] = l.Allow(1, 2);
  EXPECT_FALSE(ok);
  EXPECT_EQ(wait, base::seconds(45)) << "60 s less the age of the first";
  EXPECT_TRUE(l.Allow(2, 2).first) << "another user is not affected";

  now += base::seconds(45);  // the first is now 60 s old
  EXPECT_TRUE(l.Allow(1, 2).first);
  auto [ok2, wait2] = l.Allow(1, 2);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(wait2, base::seconds(10));

  for (int i = 0; i < 100; ++i) EXPECT_TRUE(l.Allow(3, 0).first) << "a limit of 0 admits everything";
}

TEST(AssistantLimiter, UsersGoneQuietAreForgotten) {
  base::Time now = base::FromUnixSeconds(1'700'000'000);
  Limiter l;
  l.Now = [&] { return now; };
  for (int64_t u = 0; u < 1000; ++u) l.Allow(u, 5);
  EXPECT_EQ(l.Users(), 1000u);
  now += base::seconds(61);
  l.Allow(7, 5);
  EXPECT_EQ(l.Users(), 1u);
  // A user still inside the window keeps its count.
  now += base::seconds(1);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(l.Allow(7, 5).first);
  EXPECT_FALSE(l.Allow(7, 5).first);
}

TEST(AssistantLimiter, ConcurrentCallersNeverPassTheLimit) {
  Limiter l;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (l.Allow(42, 20).first) ++admitted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 20);
}

}  // namespace
}  // namespace tavmo::assistant
