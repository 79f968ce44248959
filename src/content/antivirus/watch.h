// The running server's judgement of its scanner: whether anything answers
// (the clamd daemon, clamdscan's daemon, or clamscan with its signatures),
// judged by a probe once and again while nothing answers, never by each
// file. While nothing answers no file is copied or run through a program;
// the scan job keeps such files waiting and scans them once a scanner
// answers again. A clamdscan whose daemon is gone falls back to clamscan
// when that is installed and works, and goes back to the daemon once it
// answers.
//
// The state is also kept process-wide (Watched), as the boot resolution is,
// for the administration's protection page. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "content/antivirus/antivirus.h"

namespace tavmo::antivirus {

// A scan refused because no scanner answers; the file was not read.
inline const base::Sentinel kErrNotAnswering{"antivirus: no virus scanner answers"};

struct WatchState {
  bool Running = false;     // a watch runs in this process
  bool Answering = true;    // false: nothing answers (an outage)
  std::string Using;        // "clamd", "clamdscan" or "clamscan": what scans now
  std::string Reason;       // why nothing answers (the probe's words)
  base::Time Since{};       // when the outage began
  int64_t Waiting = 0;      // files kept for a scan once a scanner answers
};

// The state of this process's watch; Running false when there is none.
WatchState Watched();

// Whether the scanner answers a probe now (a PING, clamdscan --ping, or
// clamscan judging a one-byte file); the error says why not.
base::Status Probe(const base::Context& ctx, const Scanner& s);

class Watch final : public AVScanner {
 public:
  // primary: the scanner of the start; fallback: clamscan, or null.
  Watch(std::shared_ptr<Scanner> primary, std::shared_ptr<Scanner> fallback);
  ~Watch() override;

  // The scanner that answers now; kErrNotAnswering, without reading src,
  // while none does. A failure of the scanner itself (not of the file) is
  // judged at once by a probe and told as kErrNotAnswering.
  base::Result<Verdict> Scan(const base::Context& ctx, base::Reader& src) const override;
  bool Supports() const override { return primary_->Supports(); }
  bool Answering() const override;

  // Called once when an outage begins (with the reason) and once when a
  // scanner answers again; set before Run.
  void OnOutage(std::function<void(const std::string& reason)> f) { onOutage_ = std::move(f); }
  void OnBack(std::function<void()> f) { onBack_ = std::move(f); }
  // The count of waiting files shown with the state.
  void SetWaiting(int64_t n) const;
  void AddWaiting(int64_t n) const;
  // The waiting files the catalogue counted: never fewer than the files
  // added meanwhile, whose rows the count may have read too early.
  void CountedWaiting(int64_t n) const;

  // Judges at once, then while nothing answers (or the fallback scans)
  // every few seconds (clamscan, which loads its signatures each time:
  // less and less often, at most every five minutes), until ctx ends.
  void Run(const base::Context& ctx) const;
  // One judgement now; true when a scanner answers. After a failed scan
  // the fallback is probed too; a periodic look while the fallback scans
  // asks the daemon only.
  bool Judge(const base::Context& ctx, bool after_failure = false) const;

  // How often an outage is probed first (tests shorten it).
  void SetProbeEvery(base::Duration d) { probeEvery_ = d; }

 private:
  // When a costly probe (clamscan) that failed may run again.
  struct backoff {
    std::chrono::steady_clock::time_point next{};
    base::Duration wait{};
  };
  bool due(const Scanner& s, const backoff& b) const;
  void failed(const Scanner& s, backoff& b) const;

  std::shared_ptr<Scanner> current() const;
  void publish() const;

  std::shared_ptr<Scanner> primary_, fallback_;
  base::Duration probeEvery_ = base::seconds(5);
  std::function<void(const std::string&)> onOutage_;
  std::function<void()> onBack_;
  mutable std::mutex mu_;
  mutable std::mutex judging_;  // one probe at a time; guards the three below
  mutable backoff primaryWait_, fallbackWait_;
  mutable std::chrono::steady_clock::time_point lastJudged_{};
  mutable bool judged_ = false;
  mutable bool answering_ = true;
  mutable bool onFallback_ = false;
  mutable std::string reason_;
  mutable base::Time since_{};
  mutable int64_t waiting_ = 0;
};

}  // namespace tavmo::antivirus
