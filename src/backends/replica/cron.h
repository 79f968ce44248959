// The schedule of the replication status report: a five-field cron
// expression (minute, hour, day of month, month, day of week; "*", lists,
// ranges, steps, month and day names) or one of the descriptors @yearly,
// @annually, @monthly, @weekly, @daily, @midnight, @hourly and
// "@every <duration>" (at least one minute), read in the server's local
// time. A refused expression is answered with a sentence naming the
// field. The scheduler runs at most once a minute.
#pragma once

#include <bitset>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/apps.h"

namespace tavmo::replica {

struct CronSpec {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;    // 1..31
  std::bitset<13> months;  // 1..12
  std::bitset<7> weekdays; // 0 = Sunday
  bool anyDay = true, anyWeekday = true;
  // "@every": the interval instead of the fields.
  std::optional<base::Duration> every;

  // Whether the local time t (to the minute) is one of the schedule's.
  bool Matches(const std::tm& t) const;
};

base::Result<CronSpec> ParseCron(std::string_view text);

// Runs job whenever the schedule in the replication settings says.
class CronScheduler {
 public:
  using Job = std::function<base::Status(const base::Context&)>;
  CronScheduler(std::shared_ptr<db::Store> store, Job job) : store_(std::move(store)), job_(std::move(job)) {}
  ~CronScheduler() { Stop(); }
  void Start();
  // Stops and waits for a report that is running.
  void Stop();
  // Reads the settings and schedules (or unschedules) the report.
  base::Status Reload(const base::Context& ctx);
  // The schedule text in force, empty when none.
  std::string Current() const;
  // Replaces the wall clock (tests); before Start.
  void SetClock(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  void loop();

  std::shared_ptr<db::Store> store_;
  Job job_;
  std::function<base::Time()> now_ = [] { return base::Now(); };
  mutable std::mutex mu_;
  std::optional<CronSpec> spec_;
  std::string current_;
  bool stop_ = false;
  int64_t lastMinute_ = -1;
  base::Time lastEvery_;
  std::thread thread_;
};

}  // namespace tavmo::replica
