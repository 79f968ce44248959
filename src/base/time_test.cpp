#include "base/time.h"
#include "base/time_text.h"

#include <gtest/gtest.h>

namespace tavmo::base {
namespace {

TEST(Time, RFC3339RoundTrip) {
  Time t = FromUnixNanos(1'700'000'000'123'456'000);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(*ParseRFC3339("2023-11-14T22:13:20.123456Z"), t);
  EXPECT_EQ(FormatRFC3339Nano(FromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnixSeconds(-1)), "1969-12-31T23:59:59Z");
}

TEST(Time, RFC3339NanoText) {
  constexpr int64_t kSec = 1000000000;
  // Whole seconds, trailing zeros of the fraction, before 1970, both ends.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {100 * 1000 * 1000, "1970-01-01T00:00:00.1Z"},
      {123456789, "1970-01-01T00:00:00.123456789Z"},
      {999999999, "1970-01-01T00:00:00.999999999Z"},
      {1797382133 * kSec + 120000, "2026-12-16T00:48:53.00012Z"},
      {-86401 * kSec + 5000, "1969-12-30T23:59:59.000005Z"},
      {951782400 * kSec, "2000-02-29T00:00:00Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(c.ns)), c.text) << c.ns;
    std::string out = "x";
    AppendRFC3339Nano(out, FromUnixNanos(c.ns));
    EXPECT_EQ(out, std::string("x") + c.text) << c.ns;
  }
}

TEST(Time, ParseRFC3339Cases) {
  struct Case {
    const char* in;
    bool ok;
    int64_t unix_ns;
  } cases[] = {
      {"2023-11-14T22:13:20Z", true, 1'700'000'000'000'000'000},
      {"2023-11-15T00:13:20+02:00", true, 1'700'000'000'000'000'000},
      {"2023-11-14T21:13:20-01:00", true, 1'700'000'000'000'000'000},
      {"2023-11-14T22:13:20.5Z", true, 1'700'000'000'500'000'000},
      {"2023-11-14T22:13:20.1234567891Z", true, 1'700'000'000'123'456'789},
      {"2023-11-14T22:13:20", false, 0},
      {"2023-02-30T00:00:00Z", false, 0},
      {"2023-11-14T24:00:00Z", false, 0},
      {"2023-11-14T22:13:20.Z", false, 0},
      {"2023-11-14T22:13:20Zjunk", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(UnixNanos(*r), c.unix_ns) << c.in;
    }
  }
}

TEST(Time, CatalogueText) {
  Time t = FromUnixSeconds(1'700'000'000);
  EXPECT_EQ(FormatCatalogue(t), "2023-11-14 22:13:20");
  EXPECT_EQ(*ParseCatalogue("2023-11-14 22:13:20"), t);
  EXPECT_FALSE(ParseCatalogue("2023-11-14T22:13:20"));
  EXPECT_FALSE(ParseCatalogue("2023-13-14 22:13:20"));
}

// Times past what a Time holds are refused, never wrapped into another date.
TEST(Time, ParseOutOfRange) {
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z"));
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z"));
  EXPECT_FALSE(ParseRFC3339("2262-04-11T23:47:17Z"));
  EXPECT_FALSE(ParseCatalogue("9999-12-31 23:59:59"));
  EXPECT_FALSE(ParseCatalogue("1000-01-01 00:00:00"));
  auto last = ParseRFC3339("2262-04-11T23:47:16Z");
  ASSERT_TRUE(last);
  EXPECT_EQ(FormatRFC3339(*last), "2262-04-11T23:47:16Z");
  auto first = ParseRFC3339("1677-09-21T00:12:44Z");
  ASSERT_TRUE(first);
  EXPECT_EQ(FormatRFC3339(*first), "1677-09-21T00:12:44Z");
}

TEST(Time, FromCivilHoldsAtTheEnds) {
  struct Case {
    Civil c;
    int64_t unix_nanos;
  } cases[] = {
      {{2262, 4, 11, 23, 47, 16, 854775807}, INT64_MAX},
      {{2262, 4, 11, 23, 47, 16, 854775808}, INT64_MAX},
      {{2263, 1, 1, 0, 0, 0, 0}, INT64_MAX},
      {{9999, 12, 31, 23, 59, 59, 0}, INT64_MAX},
      {{1677, 9, 21, 0, 12, 43, 145224192}, INT64_MIN},
      {{1677, 9, 21, 0, 12, 43, 145224191}, INT64_MIN},
      {{1, 1, 1, 0, 0, 0, 0}, INT64_MIN},
      {{1970, 1, 1, 0, 0, 1, 5}, 1'000'000'005},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(UnixNanos(FromCivil(k.c)), k.unix_nanos) << k.c.year << "-" << k.c.month << "-" << k.c.day;
  }
  EXPECT_EQ(FromCivil({2262, 4, 11, 23, 47, 16, 854775806}) + std::chrono::nanoseconds{1}, Time::max());
}

TEST(Time, UnixConversionsFloor) {
  Time t = FromUnixMillis(-1);
  EXPECT_EQ(UnixSeconds(t), -1);
  EXPECT_EQ(UnixMillis(t), -1);
  EXPECT_EQ(UnixMillis(FromUnixNanos(1'999'999)), 1);
}

TEST(Duration, FormatTable) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds{999}, "999ns"},
      {microseconds{1500}, "1.5ms"},
      {nanoseconds{1500}, "1.5\xC2\xB5s"},
      {milliseconds{250}, "250ms"},
      {seconds{1}, "1s"},
      {milliseconds{1500}, "1.5s"},
      {minutes{90}, "1h30m0s"},
      {hours{2} + seconds{5}, "2h0m5s"},
      {minutes{3} + milliseconds{10}, "3m0.01s"},
      {-seconds{90}, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, ParseTable) {
  struct Case {
    const char* in;
    bool ok;
    Duration want;
  } cases[] = {
      {"0", true, Duration{0}},
      {"1h30m", true, minutes{90}},
      {"250ms", true, milliseconds{250}},
      {"1.5s", true, milliseconds{1500}},
      {"-1.5h", true, -minutes{90}},
      {"2h45m10s", true, hours{2} + minutes{45} + seconds{10}},
      {"10us", true, microseconds{10}},
      {"10\xC2\xB5s", true, microseconds{10}},
      {"3ns", true, nanoseconds{3}},
      {"", false, {}},
      {"10", false, {}},
      {"1d", false, {}},
      {"h", false, {}},
      {".s", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Round trip of what we print.
  for (Duration d : std::initializer_list<Duration>{minutes{90}, milliseconds{1500}, microseconds{7}, hours{49} + nanoseconds{1}}) {
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
  }
}

}  // namespace
}  // namespace tavmo::base
