#include "base/time.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time_text.h"

namespace tavmo::base {

namespace {

using namespace std::chrono;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool ValidCivil(const Civil& c) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  return ymd.ok();
}

// Whether c, offset_minutes east of UTC, fits in a Time (int64 nanoseconds).
bool FitsTime(const Civil& c, int offset_minutes) {
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  __int128 secs = static_cast<__int128>(sys_days{ymd}.time_since_epoch().count()) * 86400 + c.hour * 3600 +
                  c.minute * 60 + c.second - offset_minutes * 60;
  __int128 ns = secs * 1'000'000'000 + c.nanos;
  return ns >= INT64_MIN && ns <= INT64_MAX;
}

}  // namespace

namespace {
std::atomic<int64_t> wall_offset{0};
}

void detail::StepWallClockForTest(Duration d) { wall_offset.fetch_add(d.count(), std::memory_order_relaxed); }

Time Now() {
  return time_point_cast<nanoseconds>(system_clock::now()) + nanoseconds(wall_offset.load(std::memory_order_relaxed));
}

int64_t UnixSeconds(Time t) { return FloorDiv(t.time_since_epoch().count(), 1'000'000'000); }
int64_t UnixMillis(Time t) { return FloorDiv(t.time_since_epoch().count(), 1'000'000); }
int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
Time FromUnixSeconds(int64_t s) { return Time{seconds{s}}; }
Time FromUnixMillis(int64_t ms) { return Time{milliseconds{ms}}; }
Time FromUnixNanos(int64_t ns) { return Time{nanoseconds{ns}}; }

Civil ToCivil(Time t) {
  // The day and the time into it from the count itself: the earliest
  // instants a Time holds fall in a day that begins before the earliest of
  // them, whose start taken as nanoseconds would overflow.
  constexpr int64_t kNanosPerDay = 86'400'000'000'000;
  int64_t ns = t.time_since_epoch().count();
  int64_t day = ns / kNanosPerDay, into = ns % kNanosPerDay;
  if (into < 0) {
    day -= 1;
    into += kNanosPerDay;
  }
  year_month_day ymd{sys_days{days{day}}};
  nanoseconds rest{into};
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Civil{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(h.count()),
               static_cast<int>(m.count()), static_cast<int>(s.count()), rest.count()};
}

Time FromCivil(const Civil& c) {
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  __int128 secs = static_cast<__int128>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                  static_cast<__int128>(c.hour) * 3600 + static_cast<__int128>(c.minute) * 60 + c.second;
  __int128 ns = secs * 1'000'000'000 + c.nanos;
  // Beyond what a Time holds (the years 1677 to 2262) the nearest end.
  if (ns > INT64_MAX) return Time::max();
  if (ns < INT64_MIN) return Time::min();
  return Time{nanoseconds{static_cast<int64_t>(ns)}};
}

std::string FormatRFC3339(Time t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void AppendRFC3339Nano(std::string& out, Time t) {
  Civil c = ToCivil(t);
  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", trailing zeros of the fraction dropped
  // (nanoseconds in 64 bits reach the years 1677 to 2262 only).
  char buf[32];
  char* p = buf;
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  two(c.year / 100);
  two(c.year % 100);
  *p++ = '-';
  two(c.month);
  *p++ = '-';
  two(c.day);
  *p++ = 'T';
  two(c.hour);
  *p++ = ':';
  two(c.minute);
  *p++ = ':';
  two(c.second);
  if (c.nanos != 0) {
    *p++ = '.';
    char* frac = p;
    int64_t n = c.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    p = frac + 9;
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  out.append(buf, p);
}

std::string FormatRFC3339Nano(Time t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail(Errorf("parsing time {}: not RFC 3339", Quote(s))); };
  Civil c{};
  c.nanos = 0;
  if (!Digits(s, 0, 4, &c.year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &c.month) || s[7] != '-' ||
      !Digits(s, 8, 2, &c.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, &c.hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &c.minute) || s[16] != ':' || !Digits(s, 17, 2, &c.second)) {
    return bad();
  }
  size_t pos = 19;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    pos++;
    size_t start = pos;
    int64_t nanos = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        digits++;
      }
      pos++;
    }
    if (pos == start) return bad();
    while (digits < 9) {
      nanos *= 10;
      digits++;
    }
    c.nanos = nanos;
  }
  if (pos >= s.size()) return bad();
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size() || !ValidCivil(c) || !FitsTime(c, offset_minutes)) return bad();
  return FromCivil(c) - minutes{offset_minutes};
}

std::string FormatCatalogue(Time t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Result<Time> ParseCatalogue(std::string_view s) {
  Civil c{};
  if (s.size() != 19 || !Digits(s, 0, 4, &c.year) || s[4] != '-' || !Digits(s, 5, 2, &c.month) || s[7] != '-' ||
      !Digits(s, 8, 2, &c.day) || s[10] != ' ' || !Digits(s, 11, 2, &c.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &c.minute) || s[16] != ':' || !Digits(s, 17, 2, &c.second) || !ValidCivil(c) ||
      !FitsTime(c, 0)) {
    return Fail(Errorf("parsing time {}: want \"YYYY-MM-DD HH:MM:SS\"", Quote(s)));
  }
  return FromCivil(c);
}

// Duration text follows the familiar "1h2m3.5s" form: the largest units
// first, fractional seconds, and ms/us/ns for sub-second values.
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  auto frac = [](uint64_t v, uint64_t unit_digits) {
    // v in units of 10^-unit_digits; print integer part and trimmed fraction.
    uint64_t scale = 1;
    for (uint64_t i = 0; i < unit_digits; i++) scale *= 10;
    std::string s = std::to_string(v / scale);
    uint64_t f = v % scale;
    if (f != 0) {
      std::string fs = fmt::format("{:0{}d}", f, unit_digits);
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      s += "." + fs;
    }
    return s;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = frac(u, 3) + "\xC2\xB5s";
  } else if (u < 1'000'000'000) {
    out = frac(u, 6) + "ms";
  } else {
    uint64_t secs_nanos = u % 60'000'000'000ULL;
    uint64_t total_min = u / 60'000'000'000ULL;
    uint64_t h = total_min / 60, m = total_min % 60;
    std::string s = frac(secs_nanos, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + s;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + s;
    } else {
      out = s;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto bad = [&]() { return Fail(Errorf("time: invalid duration {}", Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool any = false;
    long double v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      i++;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        i++;
        any = true;
      }
    }
    if (!any) return bad();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Fail(Errorf("time: missing unit in duration {}", Quote(orig)));
    else return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig)));
    total += v * mult;
    s.remove_prefix(u);
  }
  if (total > 9.2233720368547758e18L) return bad();
  int64_t n = static_cast<int64_t>(std::llroundl(total));
  return Duration{neg ? -n : n};
}

}  // namespace tavmo::base
