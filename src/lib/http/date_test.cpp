#include "lib/http/date.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

namespace tavmo::http {
namespace {

constexpr int64_t kExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HTTPDate, WritesIMFFixdate) {
  EXPECT_EQ(HTTPDate(base::FromUnixSeconds(kExample)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPDate(base::FromUnixSeconds(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HTTPDate(base::FromUnixSeconds(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(HTTPDate(base::FromUnixSeconds(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
  // A fraction of a second is dropped, never rounded up.
  EXPECT_EQ(HTTPDate(base::FromUnixNanos(kExample * 1'000'000'000 + 999'999'999)), "Sun, 06 Nov 1994 08:49:37 GMT");

  // The C library in the C locale writes the same for any second.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> any(-2'000'000'000, 8'000'000'000);
  for (int i = 0; i < 2000; i++) {
    std::time_t t = static_cast<std::time_t>(any(rng));
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    std::string got = HTTPDate(base::FromUnixSeconds(t));
    ASSERT_EQ(got, want) << t;
    auto back = ParseHTTPDate(got);
    ASSERT_TRUE(back) << got;
    EXPECT_EQ(base::UnixSeconds(*back), t) << got;
  }
}

TEST(HTTPDate, ReadsTheThreeFormsAndNothingElse) {
  struct readCase {
    const char* text;
    int64_t secs;  // -1: not a date
  };
  const readCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Sun Nov 6 08:49:37 1994", kExample},
      {"Sun Nov 06 08:49:37 1994", kExample},
      // What senders get slightly wrong still reads.
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", kExample},
      {"sun, 06 nov 1994 08:49:37 gmt", kExample},
      {"Sun, 6 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sun, 06 Nov 1994 08:49:37 UTC", kExample},
      {"Sun, 06 Nov 1994 08:49:37 UT", kExample},
      {"Sun,  06 Nov 1994  08:49:37 GMT", kExample},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kExample},
      // A leap second is the first second of the next minute.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thursday, 01-Jul-10 12:00:00 GMT", 1277985600},
      // Not dates.
      {"", -1},
      {"Sun, 06 Nov 1994 08:49:37", -1},
      {"Sun, 06 Nov 1994 08:49:37 EST", -1},
      {"Sun, 06 Nov 1994 08:49:37 +0000", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT and more", -1},
      {"Sun, 06 Nov 94 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 8:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:61 GMT", -1},
      {"Sun, 31 Feb 1994 08:49:37 GMT", -1},
      {"Sun, 29 Feb 1900 08:49:37 GMT", -1},
      {"Sun, 00 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nvm 1994 08:49:37 GMT", -1},
      {"Fun, 06 Nov 1994 08:49:37 GMT", -1},
      {"Sun 06 Nov 1994 08:49:37 GMT", -1},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", -1},
      {"Sun Nov  6 08:49:37 1994 GMT", -1},
      {"Sun Nov  6 08:49:37 94", -1},
      {"1994-11-06T08:49:37Z", -1},
      {"784111777", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseHTTPDate(c.text);
    if (c.secs < 0) {
      EXPECT_FALSE(got) << '"' << c.text << "\" read as " << HTTPDate(*got);
    } else {
      ASSERT_TRUE(got) << '"' << c.text << '"';
      EXPECT_EQ(base::UnixSeconds(*got), c.secs) << '"' << c.text << '"';
    }
  }
}

// A two-digit year is of this century unless that lies more than 50 years
// ahead; then it is of the century before.
TEST(HTTPDate, ReadsTwoDigitYearsAsTheNearestPast) {
  int now = static_cast<int>(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(base::Now())}.year());
  for (int ahead : {-49, -1, 0, 1, 50, 51, 99}) {
    int year = now + ahead;
    int want = ahead > 50 ? year - 100 : year;
    std::string text = fmt::format("Monday, 01-Jan-{:02d} 00:00:00 GMT", year % 100);
    auto got = ParseHTTPDate(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(base::ToCivil(*got).year, want) << text;
  }
}

}  // namespace
}  // namespace tavmo::http
