// The clock apps see. For screenshots and tests an operator can make every
// app believe it is another moment without touching the server's clock:
// TAVMO_APP_CLOCK names the moment the apps' clock shows at start, and it
// runs on at normal speed from there with a fixed offset. Only what apps
// see moves (the wall clock inside an instance, times in host-function
// answers, the times of schedule ticks); the server's own records, logs
// and timers, and every monotonic clock, keep real time.
//
// An AppClock is a value, safe to copy and to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "kit/pluginwire/messages.h"
#include "lib/json/value.h"

namespace tavmo::appclock {

inline constexpr std::string_view kEnv = "TAVMO_APP_CLOCK";

// Seconds and nanoseconds since the Unix epoch.
struct WallTime {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
};

// What every instance of an app module starts with: its start export, no
// environment variables, the host's monotonic clock (never moved), the
// system's cryptographic random source, and the wall clock of the app
// clock. The WebAssembly system interface binds its clock, environment and
// random functions to these.
struct InstanceConfig {
  std::string StartFunction = "_start";
  std::vector<std::string> Env;
  std::function<WallTime()> Wall;
  int64_t WallResolutionNanos = 1000;
  std::function<int64_t()> MonotonicNanos;
  int64_t MonotonicResolutionNanos = 1;
  std::function<base::Status(std::span<uint8_t>)> Random;
};

// A value an answer is made of, where times are still times: a time, a
// time that may be absent, a table or list of values, or anything else
// already in its JSON form (fixed records among them), which Reply leaves
// as it is.
struct Value;
using Table = std::map<std::string, Value>;
using List = std::vector<Value>;
struct Value {
  Value() = default;  // null
  Value(nlohmann::json j);  // NOLINT(google-explicit-constructor): a plain value
  Value(base::Time t) : v(std::in_place_type<base::Time>, t) {}  // NOLINT(google-explicit-constructor)
  Value(std::optional<base::Time> t)  // NOLINT(google-explicit-constructor)
      : v(std::in_place_type<std::optional<base::Time>>, t) {}
  Value(Table t) : v(std::in_place_type<Table>, std::move(t)) {}  // NOLINT(google-explicit-constructor)
  Value(List l) : v(std::in_place_type<List>, std::move(l)) {}    // NOLINT(google-explicit-constructor)

  std::variant<tavmo::json::Value, base::Time, std::optional<base::Time>, Table, List> v;
};
// The JSON form: times as RFC 3339 text, an absent time as null.
nlohmann::json ToJSON(const Value& value);

class AppClock {
 public:
  AppClock() = default;
  explicit AppClock(base::Duration offset) : offset_(offset) {}

  // The clock TAVMO_APP_CLOCK asks for: off when it is unset or blank;
  // refused (`TAVMO_APP_CLOCK="..." is not an RFC 3339 time: ...`) when it
  // is not a date and time with a zone offset.
  static base::Result<AppClock> FromEnv();
  // The same for a value read elsewhere, against real time now.
  static base::Result<AppClock> FromValue(std::string_view value, base::Time now);

  bool On() const { return offset_.count() != 0; }
  base::Duration Offset() const { return offset_; }
  // Real now plus the offset.
  base::Time Now() const;
  // t as apps see it; the zero time stays zero.
  base::Time ToApp(base::Time t) const;
  // An app's time as real time; the zero time stays zero.
  base::Time FromApp(base::Time t) const;
  WallTime Walltime() const;

  InstanceConfig Config() const;

  // The value with every time in it moved to app time (none when the
  // clock is off).
  Value Reply(Value value) const;

  // The input of a schedule tick, its three times moved to app time.
  pluginwire::TickInput TickInput(base::Time now, base::Time window_start, base::Time window_end, int64_t max_items,
                                  int64_t max_paths, std::string locale, std::map<std::string, std::string> settings,
                                  std::map<std::string, bool> engines) const;

 private:
  Value moveTimes(Value value) const;
  base::Duration offset_{};
};

}  // namespace tavmo::appclock
