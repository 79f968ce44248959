#include "lib/http/date.h"

#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"

namespace tavmo::http {

namespace {

constexpr std::array<std::string_view, 7> kDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                        "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the parts of a date from the front of the text.
class dateScanner {
 public:
  explicit dateScanner(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }

  bool take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  // One space or more.
  bool spaces() {
    if (!take(' ')) return false;
    while (take(' ')) {
    }
    return true;
  }

  // The index of the name of names that s starts with (any case), or -1.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; i++) {
      if (s_.size() >= names[i].size() && base::EqualFold(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // A number of at least least and at most most digits, or -1.
  int number(size_t least, size_t most) {
    size_t n = 0;
    int v = 0;
    while (n < most && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') v = v * 10 + (s_[n++] - '0');
    if (n < least) return -1;
    s_.remove_prefix(n);
    return v;
  }

  // "hh:mm:ss" into c.
  bool timeOfDay(base::Civil& c) {
    c.hour = number(2, 2);
    if (c.hour < 0 || c.hour > 23 || !take(':')) return false;
    c.minute = number(2, 2);
    if (c.minute < 0 || c.minute > 59 || !take(':')) return false;
    // 60 is a leap second.
    c.second = number(2, 2);
    return c.second >= 0 && c.second <= 60;
  }

  bool zone() {
    for (std::string_view z : {"GMT", "UTC", "UT"}) {
      if (s_.size() == z.size() && base::EqualFold(s_, z)) {
        s_ = {};
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
};

// The day name, long or short.
bool dayName(dateScanner& in) { return in.name(kLongDayNames) >= 0 || in.name(kDayNames) >= 0; }

bool month(dateScanner& in, base::Civil& c) {
  int m = in.name(kMonthNames);
  c.month = m + 1;
  return m >= 0;
}

// The year of a two-digit RFC 850 year: the one ending in those digits
// that lies at most 50 years ahead and less than 50 years back.
int fullYear(int yy) {
  auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(base::Now())};
  int now = static_cast<int>(today.year());
  int year = now - now % 100 + yy;
  if (year > now + 50) return year - 100;
  if (year <= now - 50) return year + 100;
  return year;
}

}  // namespace

std::string HTTPDate(base::Time t) {
  base::Civil c = base::ToCivil(t);
  int64_t secs = base::UnixSeconds(t);
  int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1 January 1970 was a Thursday
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDayNames[static_cast<size_t>(weekday)], c.day,
                     kMonthNames[static_cast<size_t>(c.month - 1)], c.year, c.hour, c.minute, c.second);
}

std::optional<base::Time> ParseHTTPDate(std::string_view s) {
  dateScanner in(base::TrimSpace(s));
  base::Civil c{};
  if (!dayName(in)) return std::nullopt;
  if (in.take(',')) {
    if (!in.spaces() || (c.day = in.number(1, 2)) < 0) return std::nullopt;
    if (in.take('-')) {
      // RFC 850: 06-Nov-94
      if (!month(in, c) || !in.take('-')) return std::nullopt;
      int yy = in.number(2, 2);
      if (yy < 0) return std::nullopt;
      c.year = fullYear(yy);
    } else {
      // IMF-fixdate: 06 Nov 1994
      if (!in.spaces() || !month(in, c) || !in.spaces() || (c.year = in.number(4, 4)) < 0) return std::nullopt;
    }
    if (!in.spaces() || !in.timeOfDay(c) || !in.spaces() || !in.zone()) return std::nullopt;
  } else {
    // asctime: Nov  6 08:49:37 1994
    if (!in.spaces() || !month(in, c) || !in.spaces() || (c.day = in.number(1, 2)) < 0) return std::nullopt;
    if (!in.spaces() || !in.timeOfDay(c) || !in.spaces() || (c.year = in.number(4, 4)) < 0) return std::nullopt;
  }
  if (!in.done()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{c.year}, std::chrono::month{static_cast<unsigned>(c.month)},
                                  std::chrono::day{static_cast<unsigned>(c.day)}};
  if (!ymd.ok()) return std::nullopt;
  return base::FromCivil(c);
}

}  // namespace tavmo::http
