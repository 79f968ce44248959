#include "cmd/filesync/progress.h"

#include <cmath>
#include <memory>

#include <fmt/format.h>

namespace tavmo::filesync {

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  for (;; ++u) {
    v *= 1.0 / 1024;
    if (v < 1024 || u == 3) break;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

void rateWindow::add(base::Duration elapsed, int64_t bytesDone) {
  samples_.emplace_back(elapsed, bytesDone);
  // Keep one sample at or before the window's start, so the rate spans the
  // whole window.
  while (samples_.size() > 2 && samples_[1].first <= elapsed - kSpan) samples_.pop_front();
}

std::optional<double> rateWindow::rate(base::Duration elapsed, int64_t bytesDone) const {
  const auto& [t0, b0] = samples_.front();
  double secs = std::chrono::duration<double>(elapsed - t0).count();
  if (secs <= 0 || bytesDone <= b0) return std::nullopt;
  return static_cast<double>(bytesDone - b0) / secs;
}

etaEstimate etaLeft(int64_t done, int64_t total, base::Duration elapsed, const rateWindow& w) {
  if (done <= 0 || done >= total || elapsed < std::chrono::seconds(5)) return {};
  double secs = std::chrono::duration<double>(elapsed).count();
  double rate = w.rate(elapsed, done).value_or(static_cast<double>(done) / secs);
  double left = static_cast<double>(total - done) / rate;
  return {std::chrono::seconds(static_cast<int64_t>(std::llround(left))), true};
}

std::string etaText(const etaEstimate& e) {
  if (!e.ok) return "";
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(e.left).count();
  int64_t mins = (secs + 30) / 60;
  if (mins < 60) {
    if (secs < 60) return fmt::format("about {}s left", secs);
    return fmt::format("about {}m left", mins);
  }
  return fmt::format("about {}h {}m left", mins / 60, mins % 60);
}

ProgressEvent transferEvent(int done, int total, int64_t bytesDone, int64_t bytesTotal, base::Duration elapsed,
                            const rateWindow& w) {
  ProgressEvent ev;
  ev.Phase = "transfer";
  ev.Done = done;
  ev.Total = total;
  if (bytesTotal > 0) {
    ev.BytesDone = bytesDone;
    ev.BytesTotal = bytesTotal;
    etaEstimate e = etaLeft(bytesDone, bytesTotal, elapsed, w);
    ev.ETA = e.left;
    ev.HasETA = e.ok;
  }
  return ev;
}

std::string transferLine(const ProgressEvent& ev) {
  std::string line = fmt::format("transfer: {}/{}", ev.Done, ev.Total);
  if (ev.BytesTotal > 0) {
    line += fmt::format(" ({} of {}", humanBytes(ev.BytesDone), humanBytes(ev.BytesTotal));
    std::string eta = etaText({ev.ETA, ev.HasETA});
    if (!eta.empty()) line += ", " + eta;
    line += ")";
  }
  return line;
}

std::optional<ProgressEvent> transferMeter::record(int64_t bytes, base::Time now) {
  ++done_;
  bytesDone_ += bytes;
  base::Duration elapsed = now - start_;
  window_.add(elapsed, bytesDone_);
  if (done_ % 10 != 0 && done_ != total_ && now - last_ < std::chrono::seconds(5)) return std::nullopt;
  last_ = now;
  return transferEvent(done_, total_, bytesDone_, bytesTotal_, elapsed, window_);
}

void Engine::progress(const ProgressEvent& ev, const std::string& line) const {
  if (Progress) Progress(line);
  if (OnProgress) OnProgress(ev);
}

WalkProgress Engine::remoteProgress(const std::string& phase) const {
  if (!Progress && !OnProgress) return nullptr;
  auto threshold = std::make_shared<int>(1);
  int hereNow = here;
  return [this, threshold, phase, hereNow](int folders, int items) {
    if (folders < *threshold) return;
    *threshold = folders + 25;
    ProgressEvent ev;
    ev.Phase = phase;
    ev.Here = hereNow;
    ev.Listing = true;
    ev.Listed = items;
    ev.ListedFolders = folders;
    progress(ev, fmt::format("{}: listed {} server folder(s), {} item(s) so far", phase, folders, items));
  };
}

}  // namespace tavmo::filesync
