#include "lib/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavmo::http {
namespace {

// Tasks posted in a row while one thread idles each get a thread: none
// waits behind another (each task below waits for all to be running).
TEST(WorkerPool, BurstDoesNotQueueBehindOneIdleThread) {
  auto pool = std::make_shared<WorkerPool>(64, 256 * 1024);
  std::atomic<int> warm{0};
  pool->Post([&] { warm++; });
  while (warm == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread is idle again

  constexpr int kTasks = 8;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<int> met{0};
  for (int i = 0; i < kTasks; i++) {
    pool->Post([&] {
      std::unique_lock lock(mu);
      running++;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == kTasks; })) met++;
    });
  }
  for (int i = 0; i < 400 && met < kTasks; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(met.load(), kTasks);
  EXPECT_GE(pool->Threads(), kTasks);
  EXPECT_EQ(pool->Stop(std::chrono::seconds(30)), 0);
}

// At the cap tasks queue; a thread left busy at Stop is abandoned, not
// waited for.
TEST(WorkerPool, CapQueuesAndStopAbandonsBusyThreads) {
  auto pool = std::make_shared<WorkerPool>(2, 256 * 1024);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 2; i++)
    pool->Post([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      done++;
    });
  pool->Post([&] { done++; });
  // Until both threads hold their task (slow to start on a loaded machine).
  for (int i = 0; i < 500 && pool->Queued() != 1u; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool->Threads(), 2);
  EXPECT_EQ(pool->Queued(), 1u);
  EXPECT_EQ(pool->Stop(std::chrono::milliseconds(50)), 2);
  pool.reset();  // the busy threads keep the pool alive
  release = true;
  for (int i = 0; i < 400 && done < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), 2);  // the queued task was dropped at Stop
}

// A thread back from a park while others took its place puts the pool over
// its cap: it ends with its task instead of staying as an idle thread, and
// the pool is back at its cap, so the next task waits for one.
TEST(WorkerPool, ThreadBackFromAParkOverTheCapEndsWithItsTask) {
  auto pool = std::make_shared<WorkerPool>(2, 256 * 1024);
  std::mutex mu;
  std::condition_variable cv;
  bool parked = false, resume = false, release = false;
  int running = 0;
  std::atomic<int> done{0};
  pool->Post([&] {
    const bool took = pool->Park();
    EXPECT_TRUE(took);
    std::unique_lock lock(mu);
    parked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return resume; });
    lock.unlock();
    if (took) pool->Resume();
    done++;
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return parked; });
  }
  // Two tasks take the cap while the first is parked.
  for (int i = 0; i < 2; i++)
    pool->Post([&] {
      std::unique_lock lock(mu);
      running++;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      done++;
    });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 2; });
    resume = true;
    cv.notify_all();
  }
  // The parked task ends over the cap: its thread goes.
  for (int i = 0; i < 3000 && (done < 1 || pool->Threads() != 2); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(pool->Threads(), 2);
  std::atomic<bool> ran{false};
  pool->Post([&] { ran = true; });
  EXPECT_EQ(pool->Queued(), 1u);
  EXPECT_FALSE(ran.load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 3000 && !ran; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pool->Stop(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace tavmo::http
