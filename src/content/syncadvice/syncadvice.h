// Sync advice: whether a storage's sync settings suit it, judged from its
// sync mode and interval and the facts of its last finished scan: how much
// of the interval the periodic scans take and which interval would suit
// better. Judge is a pure function; it reads and stores nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"

namespace tavmo::syncadvice {

// Facts of the last finished scan.
struct Scan {
  base::Duration Duration{0};
  int64_t Entries = 0;
  base::Time FinishedAt;
  uint64_t PeakMemBytes = 0;  // 0 when not measured
};

// "lazy", "unused", "unmeasured", "ok", "busy" or "continuous".
using State = std::string;
inline constexpr std::string_view StateLazy = "lazy";
inline constexpr std::string_view StateUnused = "unused";
inline constexpr std::string_view StateUnmeasured = "unmeasured";
inline constexpr std::string_view StateOK = "ok";
inline constexpr std::string_view StateBusy = "busy";
inline constexpr std::string_view StateContinuous = "continuous";

struct ScanFacts {
  int64_t DurationS = 0;
  int64_t Entries = 0;
  base::Time FinishedAt;
  uint64_t PeakMemBytes = 0;
};

struct Memory {
  uint64_t PeakBytes = 0;
  uint64_t LimitBytes = 0;
  int64_t Percent = 0;
  std::string Source;  // "host" or "container"
  bool High = false;
};

struct Advice {
  syncadvice::State State;
  std::string Mode;
  int64_t IntervalS = 0;
  bool DefaultInterval = false;
  int64_t BusyPercent = 0;
  int64_t SuggestedIntervalS = 0;
  int64_t TargetBusyPercent = 10;
  bool PollsInstead = false;
  std::optional<ScanFacts> LastScan;
  std::optional<syncadvice::Memory> Memory;
};

void to_json(nlohmann::ordered_json& j, const ScanFacts& v);
void to_json(nlohmann::ordered_json& j, const Memory& v);
void to_json(nlohmann::ordered_json& j, const Advice& v);

// The judgement of a storage with the given mode and interval; fallback is
// the sync worker's interval, used when the storage's own is below 5 s.
// pollsInstead: the mode is fsnotify but the storage is polled (its root
// lies on a network file system).
Advice Judge(std::string_view mode, base::Duration interval, base::Duration fallback, const std::optional<Scan>& last,
             uint64_t memLimitBytes, std::string_view memLimitSource, bool pollsInstead);

// The first interval of the ladder longer than interval that the scan
// would take at most a tenth of, in seconds; the last longer step when
// none does; 0 when no step is longer.
int64_t Suggest(base::Duration scan, base::Duration interval);

}  // namespace tavmo::syncadvice
