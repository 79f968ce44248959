#include "backends/jobpool/ordered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tavmo::jobpool {
namespace {

using namespace std::chrono_literals;

TEST(Ordered, KeepsOrderPerKeyAndRunsOtherKeysAlongside) {
  Ordered pool("t", 4, 1000);
  std::mutex mu;
  std::vector<int> seen;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The first job of "a" waits; later "a" jobs must wait behind it while
  // a "b" job runs at once.
  ASSERT_TRUE(pool.Go({"a"}, [&, gate] {
    gate.wait();
    std::lock_guard lk(mu);
    seen.push_back(0);
  }));
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(pool.Go({"a"}, [&, i] {
      std::lock_guard lk(mu);
      seen.push_back(i);
    }));
  }
  std::promise<void> bRan;
  ASSERT_TRUE(pool.Go({"b"}, [&] { bRan.set_value(); }));
  EXPECT_EQ(bRan.get_future().wait_for(5s), std::future_status::ready) << "a blocked key held up another key";
  release.set_value();
  pool.Drain();
  ASSERT_EQ(seen.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(Ordered, AJobOfTwoKeysWaitsForBothAndLaterJobsWaitForIt) {
  Ordered pool("t", 4, 100);
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  };
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(pool.Go({"from"}, [&, gate] {
    gate.wait();
    note("write from");
  }));
  ASSERT_TRUE(pool.Go({"to", "from"}, [&] { note("move"); }));
  ASSERT_TRUE(pool.Go({"to"}, [&] { note("delete to"); }));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(seen.empty()) << "the move or a change of its destination overtook the source's earlier write";
  }
  release.set_value();
  pool.Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"write from", "move", "delete to"}));
}

TEST(Ordered, RefusesBeyondCapacityAndTakesJobsAgainOnceDrained) {
  Ordered pool("t", 2, 3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Go({"k" + std::to_string(i % 2)}, [&, gate] {
      gate.wait();
      ++ran;
    }));
  }
  EXPECT_FALSE(pool.Go({"other"}, [&] { ++ran; })) << "a full backlog took one more job";
  EXPECT_EQ(pool.Pending(), 3u);
  release.set_value();
  pool.Drain();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(pool.Go({"other"}, [&] { ++ran; }));
  pool.Drain();
  EXPECT_EQ(ran.load(), 4);
}

TEST(Ordered, AThrowingJobReleasesItsKey) {
  Ordered pool("t", 1, 10);
  std::atomic<bool> after{false};
  ASSERT_TRUE(pool.Go({"k"}, [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Go({"k"}, [&] { after = true; }));
  pool.Drain();
  EXPECT_TRUE(after.load());
}

TEST(Ordered, UsesOnlyItsWorkersUnderABurst) {
  Ordered pool("t", 3, 5000);
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(pool.Go({"p" + std::to_string(i)}, [&] {
      int now = ++running;
      int was = peak.load();
      while (now > was && !peak.compare_exchange_weak(was, now)) {
      }
      std::this_thread::sleep_for(10us);
      --running;
    }));
  }
  pool.Drain();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

}  // namespace
}  // namespace tavmo::jobpool
