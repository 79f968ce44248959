#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/appclock/appclock.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::appclock {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

base::Time at(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

TEST(AppClock, ReadsTheMomentFromItsSetting) {
  const base::Time now = at("2026-12-29T03:00:00Z");
  struct Case {
    std::string value;
    std::optional<base::Duration> offset;  // none: refused
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", base::Duration(0), ""},
      {"   ", base::Duration(0), ""},
      {"2030-01-01T09:00:00Z", at("2030-01-01T09:00:00Z") - now, ""},
      {" 2030-01-01T11:00:00+02:00\n", at("2030-01-01T09:00:00Z") - now, ""},
      {"2026-12-29T02:59:59.5Z", -std::chrono::milliseconds(500), ""},
      {"2030-01-01", std::nullopt, R"(TAVMO_APP_CLOCK="2030-01-01" is not an RFC 3339 time: )"},
      {"tomorrow", std::nullopt, R"(TAVMO_APP_CLOCK="tomorrow" is not an RFC 3339 time: )"},
      {"2030-01-01T09:00:00", std::nullopt, R"(TAVMO_APP_CLOCK="2030-01-01T09:00:00" is not an RFC 3339 time: )"},
  };
  for (const Case& c : cases) {
    auto clock = AppClock::FromValue(c.value, now);
    if (!c.offset) {
      ASSERT_FALSE(clock.has_value()) << c.value;
      EXPECT_TRUE(clock.error().message().starts_with(c.err)) << clock.error().message();
      EXPECT_GT(clock.error().message().size(), c.err.size()) << "the parse failure follows";
      continue;
    }
    ASSERT_TRUE(clock.has_value()) << c.value << ": " << clock.error().message();
    EXPECT_EQ(clock->Offset(), *c.offset) << c.value;
    EXPECT_EQ(clock->On(), c.offset->count() != 0) << c.value;
  }
}

TEST(AppClock, MovesOnlyWhatAppsSee) {
  AppClock year(hours(24 * 365));
  AppClock off;
  const base::Time t = at("2027-01-01T00:00:00Z");
  EXPECT_EQ(year.ToApp(t), at("2028-01-01T00:00:00Z"));
  EXPECT_EQ(year.FromApp(year.ToApp(t)), t);
  EXPECT_EQ(year.ToApp(base::kZeroTime), base::kZeroTime);
  EXPECT_EQ(year.FromApp(base::kZeroTime), base::kZeroTime);
  EXPECT_EQ(off.ToApp(t), t);

  // An answer's times, in a table and in a list of tables, move; a zero or
  // absent time stays so; JSON already made (a fixed record) does not.
  Value answer{Table{
      {"modified", Value{t}},
      {"unset", Value{base::kZeroTime}},
      {"maybe", Value{std::optional<base::Time>(t)}},
      {"never", Value{std::optional<base::Time>()}},
      {"versions", Value{List{Value{Table{{"at", Value{t}}}}, Value{Table{{"at", Value{t + hours(1)}}}}}}},
      {"record", Value{nlohmann::json{{"at", "2027-01-01T00:00:00Z"}}}},
  }};
  EXPECT_EQ(ToJSON(year.Reply(answer)).dump(),
            R"({"maybe":"2028-01-01T00:00:00Z","modified":"2028-01-01T00:00:00Z","never":null,)"
            R"("record":{"at":"2027-01-01T00:00:00Z"},"unset":"1970-01-01T00:00:00Z",)"
            R"("versions":[{"at":"2028-01-01T00:00:00Z"},{"at":"2028-01-01T01:00:00Z"}]})");
  EXPECT_EQ(ToJSON(off.Reply(answer)), ToJSON(answer));

  // A tick carries app times.
  auto tick = year.TickInput(t, t, t + hours(1), 64, 16, "en", {{"a", "b"}}, {{"office", true}});
  EXPECT_EQ(pluginwire::Encode(tick),
            R"({"now":"2028-01-01T00:00:00Z","window_start":"2028-01-01T00:00:00Z","window_end":"2028-01-01T01:00:00Z",)"
            R"("max_items":64,"max_paths":16,"locale":"en","settings":{"a":"b"},"engines":{"office":true}})");
}

TEST(AppClock, InstancesSeeTheMovedWallClockAndTheRealMonotonicOne) {
  const base::Time moment = at("2030-01-01T09:00:00Z");
  AppClock clock = AppClock::FromValue("2030-01-01T09:00:00Z", base::Now()).value();
  InstanceConfig c = clock.Config();
  EXPECT_EQ(c.StartFunction, "_start");
  EXPECT_TRUE(c.Env.empty());
  EXPECT_EQ(c.WallResolutionNanos, 1000);
  EXPECT_EQ(c.MonotonicResolutionNanos, 1);
  WallTime w = c.Wall();
  base::Time seen = base::FromUnixNanos(w.Seconds * 1'000'000'000 + w.Nanos);
  EXPECT_GE(seen, moment);
  EXPECT_LT(seen, moment + hours(1));

  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t mono = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  int64_t guest = c.MonotonicNanos();
  EXPECT_GE(guest, mono);
  EXPECT_LT(guest - mono, int64_t{3600} * 1'000'000'000);

  std::vector<uint8_t> bytes(32, 0);
  ASSERT_TRUE(c.Random(bytes).has_value());
  EXPECT_NE(bytes, std::vector<uint8_t>(32, 0));
}

}  // namespace
}  // namespace tavmo::appclock
