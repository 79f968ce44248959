#include "content/syncadvice/syncadvice.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace tavmo::syncadvice {

namespace {

constexpr int64_t kLadderMinutes[] = {5, 10, 15, 30, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
constexpr auto kMinInterval = std::chrono::seconds(5);
constexpr double kTargetShare = 0.1;

double secondsOf(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Nearest whole number, halves away from zero.
int64_t rounded(double x) { return static_cast<int64_t>(std::round(x)); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const ScanFacts& v) {
  j = nlohmann::ordered_json{{"duration_s", v.DurationS}, {"entries", v.Entries},
                             {"finished_at", base::FormatRFC3339(v.FinishedAt)}};
  if (v.PeakMemBytes > 0) j["peak_mem_bytes"] = v.PeakMemBytes;
}

void to_json(nlohmann::ordered_json& j, const Memory& v) {
  j = nlohmann::ordered_json{{"peak_bytes", v.PeakBytes}, {"limit_bytes", v.LimitBytes}, {"percent", v.Percent}};
  if (!v.Source.empty()) j["source"] = v.Source;
  j["high"] = v.High;
}

void to_json(nlohmann::ordered_json& j, const Advice& v) {
  j = nlohmann::ordered_json{{"state", v.State}, {"mode", v.Mode}, {"interval_s", v.IntervalS}};
  if (v.DefaultInterval) j["default_interval"] = true;
  j["busy_percent"] = v.BusyPercent;
  if (v.SuggestedIntervalS != 0) j["suggested_interval_s"] = v.SuggestedIntervalS;
  j["target_busy_percent"] = v.TargetBusyPercent;
  if (v.PollsInstead) j["polls_instead"] = true;
  if (v.LastScan) j["last_scan"] = *v.LastScan;
  if (v.Memory) j["memory"] = *v.Memory;
}

int64_t Suggest(base::Duration scan, base::Duration interval) {
  double need = secondsOf(scan) / kTargetShare;
  double have = secondsOf(interval);
  int64_t remembered = 0;
  for (int64_t minutes : kLadderMinutes) {
    int64_t step = minutes * 60;
    if (static_cast<double>(step) <= have) continue;
    if (need <= static_cast<double>(step)) return step;
    remembered = step;
  }
  return remembered;
}

Advice Judge(std::string_view mode, base::Duration interval, base::Duration fallback, const std::optional<Scan>& last,
             uint64_t memLimitBytes, std::string_view memLimitSource, bool pollsInstead) {
  Advice a;
  base::Duration used = interval;
  if (interval < kMinInterval) {
    used = fallback;
    a.DefaultInterval = true;
  }
  a.Mode = mode.empty() ? std::string("poll") : std::string(mode);
  a.IntervalS = std::chrono::duration_cast<std::chrono::seconds>(used).count();
  if (last) {
    a.LastScan = ScanFacts{rounded(secondsOf(last->Duration)), last->Entries, last->FinishedAt, last->PeakMemBytes};
    if (last->PeakMemBytes > 0 && memLimitBytes > 0) {
      double share = static_cast<double>(last->PeakMemBytes) / static_cast<double>(memLimitBytes);
      a.Memory = syncadvice::Memory{last->PeakMemBytes, memLimitBytes, rounded(100 * share),
                                    std::string(memLimitSource), share >= 0.8};
    }
  }
  if (a.Mode == StateLazy) {
    a.State = std::string(StateLazy);
    return a;
  }
  if (a.Mode == "fsnotify") {
    if (!pollsInstead) {
      a.State = std::string(StateUnused);
      return a;
    }
    a.PollsInstead = true;
  } else if (a.Mode == "ondemand") {
    a.State = std::string(StateUnused);
    return a;
  }
  if (!last || used <= base::Duration(0)) {
    a.State = std::string(StateUnmeasured);
    return a;
  }
  double ratio = secondsOf(last->Duration) / secondsOf(used);
  if (ratio >= 1) {
    a.State = std::string(StateContinuous);
    a.BusyPercent = 100;
    a.SuggestedIntervalS = Suggest(last->Duration, used);
  } else if (ratio >= 0.25) {
    a.State = std::string(StateBusy);
    a.BusyPercent = rounded(100 * ratio);
    a.SuggestedIntervalS = Suggest(last->Duration, used);
  } else {
    a.State = std::string(StateOK);
    a.BusyPercent = rounded(100 * ratio);
  }
  return a;
}

}  // namespace tavmo::syncadvice
