// A persisted daily beat: Run calls a check about once per Interval and
// remembers across restarts when it last ran through a time the check
// stores (RFC 3339 text) under Key in the settings table. A Beat runs on
// one thread; its check runs there, one run at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::dailycheck {

// What the beat reads: the settings table's GetSetting (a key without a
// row is an error).
class SettingGetter {
 public:
  virtual ~SettingGetter() = default;
  virtual base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) = 0;
};

struct Beat {
  SettingGetter* Store = nullptr;  // not owned; must outlive the beat
  std::string Key;
  base::Duration First{};     // shortest wait, also the wait when nothing is stored
  base::Duration Interval{};  // between runs
  std::function<base::Time()> Now;  // the system clock when empty

  // The stored time of the last run, or the zero time.
  base::Time Last(const base::Context& ctx) const;
  // How long to wait before the next run.
  base::Duration Wait(const base::Context& ctx) const;
  // Runs check after each wait until ctx ends; a failure while ctx is alive
  // goes to on_error when given.
  void Run(const base::Context& ctx, const std::function<base::Status(const base::Context&)>& check,
           const std::function<void(const base::Error&)>& on_error = nullptr) const;
};

}  // namespace tavmo::dailycheck
