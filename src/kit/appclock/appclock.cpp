#include "kit/appclock/appclock.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/random.h"

namespace tavmo::appclock {

Value::Value(nlohmann::json j) : v(std::in_place_type<tavmo::json::Value>, std::move(j)) {}

nlohmann::json ToJSON(const Value& value) {
  struct {
    nlohmann::json operator()(const tavmo::json::Value& j) const { return *j; }
    nlohmann::json operator()(base::Time t) const { return base::FormatRFC3339Nano(t); }
    nlohmann::json operator()(const std::optional<base::Time>& t) const {
      return t ? nlohmann::json(base::FormatRFC3339Nano(*t)) : nlohmann::json();
    }
    nlohmann::json operator()(const Table& t) const {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, x] : t) out[k] = ToJSON(x);
      return out;
    }
    nlohmann::json operator()(const List& l) const {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& x : l) out.push_back(ToJSON(x));
      return out;
    }
  } visit;
  return std::visit(visit, value.v);
}

base::Result<AppClock> AppClock::FromEnv() {
  const char* v = std::getenv(std::string(kEnv).c_str());
  return FromValue(v == nullptr ? "" : v, base::Now());
}

base::Result<AppClock> AppClock::FromValue(std::string_view value, base::Time now) {
  std::string_view text = base::TrimSpace(value);
  if (text.empty()) return AppClock();
  auto at = base::ParseRFC3339(text);
  if (!at) {
    return base::Fail(base::Errorf("{}={} is not an RFC 3339 time: {}", kEnv, base::Quote(text), at.error().message()));
  }
  return AppClock(*at - now);
}

base::Time AppClock::Now() const { return base::Now() + offset_; }

base::Time AppClock::ToApp(base::Time t) const { return On() && !base::IsZero(t) ? t + offset_ : t; }

base::Time AppClock::FromApp(base::Time t) const { return On() && !base::IsZero(t) ? t - offset_ : t; }

WallTime AppClock::Walltime() const {
  int64_t ns = base::UnixNanos(Now());
  int64_t s = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --s;
  }
  return WallTime{s, static_cast<int32_t>(rest)};
}

InstanceConfig AppClock::Config() const {
  InstanceConfig c;
  AppClock self = *this;
  c.Wall = [self] { return self.Walltime(); };
  c.MonotonicNanos = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  };
  c.Random = [](std::span<uint8_t> out) -> base::Status {
    std::string bytes = TRY(crypto::RandomBytes(out.size()));
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return base::Ok();
  };
  return c;
}

Value AppClock::moveTimes(Value value) const {
  if (auto* t = std::get_if<base::Time>(&value.v)) {
    *t = ToApp(*t);
  } else if (auto* o = std::get_if<std::optional<base::Time>>(&value.v)) {
    if (*o) *o = ToApp(**o);
  } else if (auto* table = std::get_if<Table>(&value.v)) {
    for (auto& [_, x] : *table) x = moveTimes(std::move(x));
  } else if (auto* list = std::get_if<List>(&value.v)) {
    for (Value& x : *list) x = moveTimes(std::move(x));
  }
  return value;
}

Value AppClock::Reply(Value value) const { return On() ? moveTimes(std::move(value)) : value; }

pluginwire::TickInput AppClock::TickInput(base::Time now, base::Time window_start, base::Time window_end,
                                          int64_t max_items, int64_t max_paths, std::string locale,
                                          std::map<std::string, std::string> settings,
                                          std::map<std::string, bool> engines) const {
  pluginwire::TickInput in;
  in.Now = ToApp(now);
  in.WindowStart = ToApp(window_start);
  in.WindowEnd = ToApp(window_end);
  in.MaxItems = max_items;
  in.MaxPaths = max_paths;
  in.Locale = std::move(locale);
  in.Settings = std::move(settings);
  in.Engines = std::move(engines);
  return in;
}

}  // namespace tavmo::appclock
