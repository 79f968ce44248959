// The progress of a pass, as events and as ready text lines: the
// throttles, the estimate of the time left and the texts of sizes.
//
// The estimate divides the bytes left by the rate of the last 10 seconds
// (a moving average), so a pass that sped up or slowed down is judged by
// how it goes now, not by its whole past.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/time.h"
#include "cmd/filesync/engine.h"

namespace tavmo::filesync {

// "1023 B", "1.5 KiB" ... "1024.0 TiB".
std::string humanBytes(int64_t n);

// Bytes done over the elapsed time of an apply step, kept for 10 seconds.
class rateWindow {
 public:
  static constexpr base::Duration kSpan = std::chrono::seconds(10);
  void add(base::Duration elapsed, int64_t bytesDone);
  // Bytes per second over the last kSpan; none before two samples apart.
  std::optional<double> rate(base::Duration elapsed, int64_t bytesDone) const;

 private:
  std::deque<std::pair<base::Duration, int64_t>> samples_{{base::Duration(0), 0}};
};

struct etaEstimate {
  base::Duration left{0};
  bool ok = false;
};
// No estimate before 5 s, with nothing done or all done; else the bytes
// left at the window's rate (the whole step's rate while the window saw
// no bytes move), rounded to whole seconds.
etaEstimate etaLeft(int64_t done, int64_t total, base::Duration elapsed, const rateWindow& w);
// "about 59s left", "about 3m left", "about 1h 0m left"; "" without one.
std::string etaText(const etaEstimate& e);

ProgressEvent transferEvent(int done, int total, int64_t bytesDone, int64_t bytesTotal, base::Duration elapsed,
                            const rateWindow& w);
// "transfer: 30/120 (1.5 MiB of 20.0 MiB, about 3m left)".
std::string transferLine(const ProgressEvent& ev);

// The transfer reports of one apply step: every action recorded raises the
// count and the bytes; a report is due at every 10th action, at the last,
// and when 5 s passed since the last report (or the step's start).
class transferMeter {
 public:
  transferMeter(int total, int64_t bytesTotal, base::Time start) : total_(total), bytesTotal_(bytesTotal), start_(start), last_(start) {}
  // The event to report after one more action of bytes, if one is due.
  std::optional<ProgressEvent> record(int64_t bytes, base::Time now);
  int done() const { return done_; }

 private:
  int total_;
  int64_t bytesTotal_;
  base::Time start_, last_;
  int done_ = 0;
  int64_t bytesDone_ = 0;
  rateWindow window_;
};

}  // namespace tavmo::filesync
