#include "backends/replica/cron.h"

#include <array>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"

namespace tavmo::replica {

namespace {

struct Field {
  const char* name;
  int lo, hi;
  const char* const* names;  // three-letter names from lo, or nullptr
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr std::array<Field, 5> kFields = {{{"minute", 0, 59, nullptr},
                                           {"hour", 0, 23, nullptr},
                                           {"day of month", 1, 31, nullptr},
                                           {"month", 1, 12, kMonthNames},
                                           {"day of week", 0, 7, kDayNames}}};

base::Result<int> number(const Field& f, std::string_view s) {
  if (f.names != nullptr) {
    std::string low = base::ToLower(s);
    for (int i = 0; f.names[i] != nullptr; ++i)
      if (low == f.names[i]) return f.lo + i;
  }
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail(base::Errorf("the {} field has {}, which is not a number", f.name, base::Quote(s)));
  }
  int n = std::stoi(std::string(s));
  if (n < f.lo || n > f.hi) {
    return base::Fail(base::Errorf("the {} field has {}, outside {} to {}", f.name, n, f.lo, f.hi));
  }
  return n;
}

// Sets the values the field's text selects in bits.
template <size_t N>
base::Status field(const Field& f, std::string_view text, std::bitset<N>& bits, bool& any) {
  any = text == "*";
  for (const auto& item : base::Split(text, ",")) {
    std::string_view it = item;
    if (it.empty()) return base::Fail(base::Errorf("the {} field has an empty item", f.name));
    int step = 1;
    if (size_t slash = it.find('/'); slash != std::string_view::npos) {
      std::string_view s = it.substr(slash + 1);
      if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string_view::npos ||
          std::stoi(std::string(s)) == 0) {
        return base::Fail(base::Errorf("the {} field has the step {}, which is not a number above 0", f.name,
                                       base::Quote(s)));
      }
      step = std::stoi(std::string(s));
      it = it.substr(0, slash);
      if (step > 1 || it != "*") any = false;
    }
    int lo = f.lo, hi = f.hi;
    if (it != "*") {
      if (size_t dash = it.find('-'); dash != std::string_view::npos) {
        lo = TRY(number(f, it.substr(0, dash)));
        hi = TRY(number(f, it.substr(dash + 1)));
        if (hi < lo) return base::Fail(base::Errorf("the {} field has the range {}, which runs backwards", f.name,
                                                    base::Quote(it)));
      } else {
        lo = TRY(number(f, it));
        if (item.find('/') == std::string::npos) hi = lo;
      }
    }
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v % static_cast<int>(N == 7 ? 7 : 1000)));
  }
  return base::Ok();
}

base::Result<CronSpec> descriptor(std::string_view text) {
  std::string low = base::ToLower(base::TrimSpace(text));
  if (low.starts_with("@every")) {
    std::string_view d = base::TrimSpace(std::string_view(low).substr(6));
    auto dur = base::ParseDuration(d);
    if (d.empty() || !dur) {
      return base::Fail(base::Errorf("@every needs a duration such as 1h or 30m, not {}", base::Quote(d)));
    }
    if (*dur < std::chrono::minutes(1)) {
      return base::Fail(base::Error("@every runs at most once a minute; give at least 1m"));
    }
    CronSpec s;
    s.every = *dur;
    return s;
  }
  static const std::pair<const char*, const char*> kNames[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"}};
  for (const auto& [name, spec] : kNames)
    if (low == name) return ParseCron(spec);
  return base::Fail(base::Errorf("{} is not a schedule name; use @yearly, @monthly, @weekly, @daily, @hourly or "
                                 "@every with a duration",
                                 base::Quote(text)));
}

}  // namespace

base::Result<CronSpec> ParseCron(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with("@")) return descriptor(t);
  auto parts = base::Fields(t);
  if (parts.size() != 5) {
    return base::Fail(base::Errorf(
        "a schedule has five fields (minute, hour, day of month, month, day of week); this one has {}",
        parts.size()));
  }
  CronSpec s;
  bool any = false;
  TRY(field(kFields[0], parts[0], s.minutes, any));
  TRY(field(kFields[1], parts[1], s.hours, any));
  TRY(field(kFields[2], parts[2], s.days, s.anyDay));
  TRY(field(kFields[3], parts[3], s.months, any));
  TRY(field(kFields[4], parts[4], s.weekdays, s.anyWeekday));
  return s;
}

bool CronSpec::Matches(const std::tm& t) const {
  if (every) return false;
  if (!minutes.test(static_cast<size_t>(t.tm_min)) || !hours.test(static_cast<size_t>(t.tm_hour)) ||
      !months.test(static_cast<size_t>(t.tm_mon + 1))) {
    return false;
  }
  bool day = days.test(static_cast<size_t>(t.tm_mday));
  bool weekday = weekdays.test(static_cast<size_t>(t.tm_wday));
  if (anyDay && anyWeekday) return true;
  if (anyDay) return weekday;
  if (anyWeekday) return day;
  return day || weekday;
}

void CronScheduler::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { loop(); });
}

void CronScheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string CronScheduler::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

base::Status CronScheduler::Reload(const base::Context& ctx) {
  auto settings = store_->GetReplicaSettings(ctx);
  if (!settings) return base::Fail(base::Wrap(settings.error(), "replica cron reload"));
  std::lock_guard lk(mu_);
  spec_.reset();
  current_.clear();
  if (settings->ReportEnabled && !settings->ReportCron.empty()) {
    auto spec = ParseCron(settings->ReportCron);
    if (!spec) {
      return base::Fail(
          base::Wrapf(spec.error(), "replica cron: invalid spec {}", base::Quote(settings->ReportCron)));
    }
    spec_ = *spec;
    current_ = settings->ReportCron;
    // The first run is at the next minute the schedule names, not in the
    // middle of this one.
    lastEvery_ = now_();
    lastMinute_ = base::UnixSeconds(lastEvery_) / 60;
    base::DefaultLogger().Info("replica cron: scheduled", {{"spec", current_}});
    return base::Ok();
  }
  base::DefaultLogger().Info("replica cron: disabled or empty spec",
                             {{"enabled", static_cast<bool>(settings->ReportEnabled)}, {"spec", settings->ReportCron}});
  return base::Ok();
}

void CronScheduler::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Short sleeps, each followed by a look at the wall clock: a step of
    // the clock (or a clock run faster, as faketime does) is followed at
    // once. A plain sleep rather than a timed wait on a condition: a clock
    // shifted in the process leaves timed waits hanging.
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lk.lock();
    if (stop_ || !spec_) continue;
    base::Time now = now_();
    int64_t minute = base::UnixSeconds(now) / 60;
    bool due = false;
    if (spec_->every) {
      due = now - lastEvery_ >= *spec_->every && minute != lastMinute_;
    } else if (minute != lastMinute_) {
      std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(now));
      std::tm local{};
      localtime_r(&secs, &local);
      due = spec_->Matches(local);
    }
    if (!due) continue;
    lastMinute_ = minute;
    lastEvery_ = now;
    lk.unlock();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
    if (auto st = job_(ctx); !st) {
      base::DefaultLogger().Warn("replica cron: GenerateReport failed", {{"err", st.error()}});
    }
    cancel();
    lk.lock();
  }
}

}  // namespace tavmo::replica
