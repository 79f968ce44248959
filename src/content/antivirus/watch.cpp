#include "content/antivirus/watch.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/enginebin/enginebin.h"
#include "lib/proc/proc.h"

namespace tavmo::antivirus {

namespace {

std::mutex& watchedMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
WatchState& watched() {
  static auto* w = new WatchState();
  return *w;
}

constexpr auto kMaxProbeWait = std::chrono::minutes(5);
// Probes closer together than this give the first one's answer: workers
// that fail at once judge the scanner once.
constexpr auto kJudgedFor = std::chrono::seconds(1);

bool isClamdscan(const Scanner& s) {
  return s.Mode() == "binary" && std::filesystem::path(s.Bin()).filename().string().starts_with("clamdscan");
}

// A daemon's PING or clamdscan's is cheap; clamscan loads every signature
// for each probe.
bool cheapProbe(const Scanner& s) { return s.Mode() == "daemon" || isClamdscan(s); }

// An error's words without the package's prefix, for sentences.
std::string words(const base::Error& err) {
  std::string why = err.message();
  if (why.starts_with("antivirus: ")) why.erase(0, 11);
  return why;
}

std::string firstLineOf(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(base::TrimSpace(t));
}

}  // namespace

WatchState Watched() {
  std::lock_guard lock(watchedMu());
  return watched();
}

base::Status Probe(const base::Context& ctx, const Scanner& s) {
  if (!s.Supports()) return s.Health(ctx);
  if (s.Mode() == "daemon") return s.Health(ctx);
  if (isClamdscan(s)) {
    proc::Command cmd;
    cmd.Argv = {s.Bin(), "--ping", "1"};
    cmd.Env = enginebin::ChildEnv();
    auto [run, cancel] = base::WithTimeout(ctx, base::seconds(15));
    base::Defer release([&] { cancel(); });
    proc::Outcome out = proc::Run(run, cmd);
    if (!out.Err && out.ExitCode == 0) return base::Ok();
    std::string said = firstLineOf(out.Stderr.empty() ? out.Stdout : out.Stderr);
    if (said.empty()) said = out.Err ? out.Err->message() : fmt::format("exit status {}", out.ExitCode);
    return base::Fail(base::Error(fmt::format("clamdscan reaches no clamd: {}", said)));
  }
  // clamscan: a one-byte file judged (clean or not) proves its signatures
  // load.
  base::StringReader one("\n");
  auto v = s.Scan(ctx, one);
  if (!v) return base::Fail(base::Error(words(v.error())));
  return base::Ok();
}

Watch::Watch(std::shared_ptr<Scanner> primary, std::shared_ptr<Scanner> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {
  publish();
}

Watch::~Watch() {
  std::lock_guard lock(watchedMu());
  watched() = WatchState();
}

bool Watch::Answering() const {
  std::lock_guard lock(mu_);
  return answering_;
}

std::shared_ptr<Scanner> Watch::current() const {
  std::lock_guard lock(mu_);
  if (!answering_) return nullptr;
  return onFallback_ ? fallback_ : primary_;
}

void Watch::SetWaiting(int64_t n) const {
  {
    std::lock_guard lock(mu_);
    waiting_ = std::max<int64_t>(0, n);
  }
  publish();
}

void Watch::CountedWaiting(int64_t n) const {
  {
    std::lock_guard lock(mu_);
    waiting_ = std::max<int64_t>(waiting_, n);
  }
  publish();
}

void Watch::AddWaiting(int64_t n) const {
  {
    std::lock_guard lock(mu_);
    waiting_ = std::max<int64_t>(0, waiting_ + n);
  }
  publish();
}

void Watch::publish() const {
  WatchState st;
  st.Running = true;
  {
    std::lock_guard lock(mu_);
    st.Answering = answering_;
    st.Using = !answering_ ? "" : onFallback_ ? fallback_->BinName() : primary_->BinName();
    st.Reason = reason_;
    st.Since = since_;
    st.Waiting = waiting_;
  }
  std::lock_guard lock(watchedMu());
  watched() = std::move(st);
}

base::Result<Verdict> Watch::Scan(const base::Context& ctx, base::Reader& src) const {
  auto notAnswering = [this] {
    std::lock_guard lock(mu_);
    return base::Fail(base::Error(fmt::format("{}: {}", base::Error(kErrNotAnswering).message(), reason_))
                          .WithSentinel(kErrNotAnswering));
  };
  auto s = current();
  if (!s) return notAnswering();
  auto v = s->Scan(ctx, src);
  if (v || ctx.Done()) return v;
  // The file's failure, or the scanner's? A probe tells.
  if (Judge(ctx, true)) return v;
  return notAnswering();
}

bool Watch::due(const Scanner& s, const backoff& b) const {
  return cheapProbe(s) || std::chrono::steady_clock::now() >= b.next;
}

void Watch::failed(const Scanner& s, backoff& b) const {
  if (cheapProbe(s)) return;
  b.wait = b.wait <= base::Duration::zero() ? probeEvery_ : std::min<base::Duration>(b.wait * 2, kMaxProbeWait);
  b.next = std::chrono::steady_clock::now() + b.wait;
}

bool Watch::Judge(const base::Context& ctx, bool after_failure) const {
  std::lock_guard judging(judging_);
  bool wasJudged, wasAnswering, wasFallback;
  std::string wasWhy;
  {
    std::lock_guard lock(mu_);
    wasJudged = judged_;
    wasAnswering = answering_;
    wasFallback = onFallback_;
    wasWhy = reason_;
  }
  auto now = std::chrono::steady_clock::now();
  if (wasJudged && now - lastJudged_ < kJudgedFor) return wasAnswering;

  bool ok = false, fallback = false;
  std::string why = wasWhy;
  if (after_failure || due(*primary_, primaryWait_)) {
    if (auto st = Probe(ctx, *primary_); st) {
      ok = true;
      primaryWait_ = backoff{};
    } else {
      why = words(st.error());
      failed(*primary_, primaryWait_);
    }
  }
  if (!ok && fallback_) {
    if (wasFallback && wasAnswering && !after_failure) {
      // Scanning with the fallback while the daemon is away: a periodic
      // look keeps it without loading its signatures again.
      ok = fallback = true;
    } else if (after_failure || due(*fallback_, fallbackWait_)) {
      if (auto st = Probe(ctx, *fallback_); st) {
        ok = fallback = true;
        fallbackWait_ = backoff{};
      } else {
        why += "; clamscan: " + words(st.error());
        failed(*fallback_, fallbackWait_);
      }
    }
  }
  // A probe cut short by its caller judges nothing.
  if (ctx.Done()) return wasAnswering;

  lastJudged_ = now;
  bool outage = false, back = false;
  {
    std::lock_guard lock(mu_);
    judged_ = true;
    if (ok) {
      back = !wasAnswering || !wasJudged;
      answering_ = true;
      onFallback_ = fallback;
      reason_.clear();
    } else {
      outage = wasAnswering;
      answering_ = false;
      reason_ = why;
      if (outage) since_ = base::Now();
    }
  }
  publish();
  auto log = base::DefaultLogger();
  if (outage) {
    log.Warn("antivirus: no virus scanner answers; new files wait for a scan until one does", {{"reason", why}});
    if (onOutage_) onOutage_(why);
  }
  if (ok && fallback != wasFallback) {
    if (fallback) {
      log.Warn("antivirus: clamdscan reaches no clamd; files are scanned with clamscan meanwhile",
               {{"clamscan", fallback_->Bin()}, {"reason", why}});
    } else if (wasJudged) {
      log.Info("antivirus: clamd answers again; files are scanned by it");
    }
  }
  if (back) {
    if (wasJudged) {
      log.Info("antivirus: a virus scanner answers again",
               {{"scanner", fallback ? fallback_->BinName() : primary_->BinName()}});
    }
    if (onBack_) onBack_();
  }
  return ok;
}

void Watch::Run(const base::Context& ctx) const {
  Judge(ctx);
  while (!ctx.Done()) {
    if (!base::Sleep(ctx, probeEvery_)) return;
    bool look;
    {
      std::lock_guard lock(mu_);
      look = !answering_ || onFallback_;
    }
    if (look) Judge(ctx);
  }
}

}  // namespace tavmo::antivirus
