// Times and durations.
//
// Time is a UTC instant with nanosecond precision; Duration a signed count
// of nanoseconds. Text forms: RFC 3339 (with or without fractional
// seconds), the catalogue's "YYYY-MM-DD HH:MM:SS" UTC text, and durations as
// "1h30m0s" / "250ms". All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Time Now();
namespace detail {
// For tests: moves what Now() reports by d, as a step of the system clock
// would.
void StepWallClockForTest(Duration d);
}  // namespace detail
// The zero time (Unix epoch); IsZero tells it apart.
inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t == kZeroTime; }

int64_t UnixSeconds(Time t);
int64_t UnixMillis(Time t);
int64_t UnixNanos(Time t);
Time FromUnixSeconds(int64_t s);
Time FromUnixMillis(int64_t ms);
Time FromUnixNanos(int64_t ns);

// "2006-01-02T15:04:05Z" (UTC, whole seconds).
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.123456789Z", trailing zeros of the fraction dropped.
std::string FormatRFC3339Nano(Time t);
// Accepts "Z" or a "+hh:mm"/"-hh:mm" offset and an optional fraction of up
// to nine digits; the result is the UTC instant.
Result<Time> ParseRFC3339(std::string_view s);

// The catalogue's text form "2006-01-02 15:04:05" (UTC, whole seconds).
std::string FormatCatalogue(Time t);
Result<Time> ParseCatalogue(std::string_view s);

// Duration text as "1h30m0s", "250ms", "1.5s", "0s".
std::string FormatDuration(Duration d);
// Parses "300ms", "-1.5h", "2h45m", units ns us µs ms s m h; "0" alone is 0.
Result<Duration> ParseDuration(std::string_view s);

// Civil date helpers.
struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};
Civil ToCivil(Time t);
Time FromCivil(const Civil& c);

}  // namespace tavmo::base
