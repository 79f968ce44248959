#include "kit/keylock/keylock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tavmo::keylock {
namespace {

using namespace std::chrono_literals;

TEST(KeyLock, SameKeySerialisesAndLenCountsWaiters) {
  Map m;
  Release first = m.Lock("app");
  EXPECT_EQ(m.Len(), 1u);
  std::atomic<bool> got{false};
  std::thread t([&] {
    Release r = m.Lock("app");
    got = true;
    r();
  });
  // The second task cannot get the lock while the first holds it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  EXPECT_EQ(m.Len(), 1u);
  first();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(m.Len(), 0u);
}

TEST(KeyLock, DifferentKeysAreIndependent) {
  Map m;
  Release a = m.Lock("a");
  std::thread t([&] {
    Release b = m.Lock("b");  // would hang if keys shared a lock
    EXPECT_EQ(m.Len(), 2u);
    b();
  });
  t.join();
  a();
  EXPECT_EQ(m.Len(), 0u);
}

TEST(KeyLock, SecondReleaseDoesNothing) {
  Map m;
  Release r = m.Lock("k");
  Release copy = r;
  r();
  EXPECT_EQ(m.Len(), 0u);
  Release again = m.Lock("k");
  copy();  // a copy shares the once-only state: must not free the new holder
  r();
  EXPECT_EQ(m.Len(), 1u);
  std::atomic<bool> got{false};
  std::thread t([&] {
    Release x = m.Lock("k");
    got = true;
    x();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got.load());
  again();
  t.join();
  EXPECT_TRUE(got.load());
}

// Many threads over a few keys: a key's critical section is never entered
// twice at once, and the map ends empty.
TEST(KeyLock, StressMutualExclusion) {
  Map m;
  constexpr int kKeys = 4, kThreads = 8, kRounds = 2000;
  std::vector<int> inside(kKeys, 0);
  std::vector<long> counts(kKeys, 0);
  std::atomic<bool> overlap{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int k = (t + i) % kKeys;
        Release r = m.Lock("key" + std::to_string(k));
        if (++inside[k] != 1) overlap = true;
        ++counts[k];
        --inside[k];
        r();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap.load());
  long total = 0;
  for (long c : counts) total += c;
  EXPECT_EQ(total, long(kThreads) * kRounds);
  EXPECT_EQ(m.Len(), 0u);
}

}  // namespace
}  // namespace tavmo::keylock
