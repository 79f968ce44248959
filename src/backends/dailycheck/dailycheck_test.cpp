#include "backends/dailycheck/dailycheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace tavmo::dailycheck {
namespace {

class MapStore : public SettingGetter {
 public:
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return base::Fail("no such setting");
    return it->second;
  }
  void Put(const std::string& k, const std::string& v) {
    std::lock_guard lock(mu);
    rows[k] = v;
  }
  std::mutex mu;
  std::map<std::string, std::string> rows;
};

using std::chrono::hours;
using std::chrono::minutes;

TEST(Beat, Wait) {
  base::Time now = *base::ParseRFC3339("2026-12-15T12:00:00Z");
  MapStore store;
  Beat b{&store, "plugins.updates_checked_at", minutes(2), hours(24), [&] { return now; }};
  base::Context ctx;
  struct Case {
    const char* stored;  // nullptr: no row
    base::Duration want;
  } cases[] = {
      {nullptr, minutes(2)},
      {"2026-12-15T11:00:00Z", hours(23)},
      {" 2026-12-15T11:00:00Z ", hours(23)},
      {"2026-12-14T11:00:00Z", minutes(2)},
      {"2026-12-15T11:59:00+01:00", hours(22) + minutes(59)},
      {"yesterday", minutes(2)},
  };
  for (const auto& c : cases) {
    store.rows.clear();
    if (c.stored) store.Put(b.Key, c.stored);
    EXPECT_EQ(b.Wait(ctx), c.want) << (c.stored ? c.stored : "(none)");
  }
  store.Put(b.Key, "2026-12-15T11:00:00Z");
  EXPECT_EQ(b.Last(ctx), *base::ParseRFC3339("2026-12-15T11:00:00Z"));
}

TEST(Beat, RunRepeatsUntilCancelledAndReportsFailures) {
  MapStore store;
  Beat b{&store, "k", std::chrono::milliseconds(5), hours(24), nullptr};
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<int> runs{0}, errors{0};
  std::thread t([&, ctx = ctx] {
    b.Run(
        ctx,
        [&](const base::Context&) -> base::Status {
          // Records nothing, so every run is retried after First.
          if (++runs >= 3) return base::Ok();
          return base::Fail("check failed");
        },
        [&](const base::Error& e) {
          EXPECT_EQ(e.message(), "check failed");
          ++errors;
        });
  });
  while (runs < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  t.join();
  EXPECT_EQ(errors.load(), 2);
}

TEST(Beat, RunReturnsAtOnceWhenCancelled) {
  MapStore store;
  store.Put("k", base::FormatRFC3339(base::Now()));
  Beat b{&store, "k", minutes(2), hours(24), nullptr};
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  bool called = false;
  b.Run(ctx, [&](const base::Context&) {
    called = true;
    return base::Ok();
  });
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tavmo::dailycheck
