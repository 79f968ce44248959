#include "backends/throughput/throughput.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavmo::throughput {
namespace {

using namespace std::chrono_literals;

struct MeterClock {
  base::Time now = base::Time() + std::chrono::hours(100000);
  Meter::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(ThroughputMeter, WindowCapAndWeightedRate) {
  MeterClock clock;
  Meter m(clock.Fn());
  m.Observe(1, kRead, 65535, 1s);  // below the floor
  EXPECT_FALSE(m.StatAbove(1, kRead, 0));
  m.Observe(1, kRead, 1 << 20, 1s);
  m.Observe(1, kRead, 4 << 20, 2s);
  auto st = m.StatAbove(1, kRead, 0);
  ASSERT_TRUE(st);
  EXPECT_NEAR(st->BytesPerSec, (5.0 * (1 << 20)) / 3.0, 1e-6);
  EXPECT_EQ(st->Samples, 2);
  EXPECT_EQ(st->WindowBytes, 5 << 20);
  EXPECT_EQ(m.StatAbove(1, kRead, 4 << 20)->Samples, 1);
  EXPECT_FALSE(m.StatAbove(1, kRead, 5 << 20));
  EXPECT_FALSE(m.StatAbove(1, kWrite, 0));
  m.Observe(1, kRead, 1 << 20, 0s);  // no duration: ignored
  m.Observe(0, kRead, 1 << 20, 1s);  // no storage: ignored
  EXPECT_EQ(m.StatAbove(1, kRead, 0)->Samples, 2);

  // One at 0s, one at 61s; at 121s the first is out, at 179s the second in.
  Meter w(clock.Fn());
  w.Observe(2, kWrite, 1 << 20, 1s);
  clock.now += 61s;
  w.Observe(2, kWrite, 2 << 20, 1s);
  clock.now += 60s;
  EXPECT_EQ(w.StatAbove(2, kWrite, 0)->Samples, 1);
  clock.now += 59s;
  EXPECT_EQ(w.StatAbove(2, kWrite, 0)->Samples, 1);
  clock.now += 1s;
  EXPECT_FALSE(w.StatAbove(2, kWrite, 0));
  EXPECT_TRUE(w.Snapshot().empty());

  Meter cap(clock.Fn());
  cap.Observe(3, kRead, 1 << 20, 1s);  // dropped by the cap
  for (int i = 0; i < 64; i++) cap.Observe(3, kRead, 2 << 20, 1s);
  st = cap.StatAbove(3, kRead, 0);
  EXPECT_EQ(st->Samples, 64);
  EXPECT_EQ(st->WindowBytes, 64LL * (2 << 20));
  auto snap = cap.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].StorageID, 3);
}

class ThroughputBody : public base::ReadCloser {
 public:
  explicit ThroughputBody(size_t n) : left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::this_thread::sleep_for(2ms);
    size_t k = std::min(n, left_);
    std::fill(buf, buf + k, 'x');
    left_ -= k;
    return k;
  }
  base::Status Close() override {
    closes++;
    return base::Ok();
  }
  size_t left_;
  int closes = 0;
};

TEST(ThroughputMeter, CountingReaderReportsOnceWithReadTime) {
  std::vector<std::tuple<int64_t, Direction, int64_t, base::Duration>> seen;
  std::mutex mu;
  Subscribe([&](int64_t s, const Direction& d, int64_t b, base::Duration dur) {
    std::lock_guard lock(mu);
    if (s == 424242) seen.emplace_back(s, d, b, dur);
  });
  auto* raw = new ThroughputBody(1000);
  auto rc = CountingReader(std::unique_ptr<base::ReadCloser>(raw), 424242, kRead);
  char buf[600];
  size_t total = 0;
  for (;;) {
    auto n = rc->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
    std::this_thread::sleep_for(1s);  // the consumer's pause is not counted
  }
  EXPECT_EQ(total, 1000u);
  EXPECT_TRUE(rc->Close());
  EXPECT_TRUE(rc->Close());
  EXPECT_EQ(raw->closes, 2);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<2>(seen[0]), 1000);
  // Three reads of 2 ms each; the consumer's two pauses would add 2 s.
  EXPECT_LT(std::get<3>(seen[0]), 2s);
  EXPECT_GE(std::get<3>(seen[0]), 6ms);
  // Below 64 KiB: seen by subscribers, not sampled.
  EXPECT_FALSE(StatAbove(424242, kRead, 0));
  EXPECT_EQ(CountingReader(nullptr, 1, kRead), nullptr);
}

}  // namespace
}  // namespace tavmo::throughput
