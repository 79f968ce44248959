#include "backends/queue/worker.h"

#include <algorithm>

#include "base/defer.h"
#include "base/retry.h"

namespace tavmo::queue {

PoolOption WithPollInterval(base::Duration d) {
  return [d](Pool& p) { p.setPollInterval(d); };
}
PoolOption WithMaxBackoff(base::Duration d) {
  return [d](Pool& p) { p.setMaxBackoff(d); };
}
PoolOption WithLogger(base::Logger logger) {
  return [logger](Pool& p) { p.setLogger(logger); };
}

base::Duration NextBackoff(base::Duration cur, base::Duration max) { return std::min(cur * 2, max); }

void RunLeases(const base::Context& ctx, Driver& drv, const base::Logger& log, base::Duration every) {
  while (!ctx.WaitFor(every)) {
    if (auto st = drv.Renew(ctx); !st && !ctx.Done()) log.Warn("queue: renew leases", {{"err", st.error()}});
    Recovered back = drv.RecoverExpired(ctx);
    if (!back.Err && !ctx.Done()) log.Warn("queue: recover expired leases", {{"err", back.Err.error()}});
    if (back.Count > 0) {
      log.Info("queue: recovered the running ops of a server whose lease ran out",
               {{"count", back.Count}, {"driver", drv.Name()}});
    }
  }
}

namespace {

// A finished run's record on a busy store (SQLite's lock, a lost
// connection) is written again for a while: given up, the op would stay
// "running" until the next start's orphan recovery.
constexpr base::Duration kRecordRetry = base::seconds(30);

// Writes a run's record, again while the store is busy. A refusal with
// kErrNotFound is final (the op is gone, or its lease ran out and another
// server holds it now): lost is then set and success answered.
base::Status recordRun(const std::function<base::Status()>& write, bool& lost) {
  lost = false;
  return base::RetryFor(kRecordRetry, [&]() -> base::Status {
    base::Status st = write();
    if (!st && base::Is(st.error(), kErrNotFound)) {
      lost = true;
      return base::Ok();
    }
    return st;
  });
}

}  // namespace

Pool::Pool(std::shared_ptr<Driver> drv, int workers, std::initializer_list<PoolOption> options)
    : drv_(std::move(drv)),
      workers_(workers < 1 ? 1 : workers),
      pollInterval_(base::milliseconds(500)),
      maxBackoff_(base::seconds(30)),
      logger_(base::DefaultLogger()) {
  auto [stop, fn] = base::WithCancel(base::Background());
  stop_ = stop;
  stopFn_ = fn;
  for (const auto& opt : options) opt(*this);
}

Pool::~Pool() { Stop(); }

void Pool::Register(std::string type, Handler handler) {
  if (type.empty() || !handler) return;
  std::unique_lock lock(mu_);
  handlers_[std::move(type)] = std::move(handler);
}

std::vector<std::string> Pool::Types() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [t, h] : handlers_) out.push_back(t);
  return out;
}

void Pool::Start(const base::Context& ctx) {
  for (int i = 0; i < workers_; ++i) {
    wg_.Go("queue worker " + std::to_string(i), [this, ctx, i] { loop(ctx, i); });
  }
}

void Pool::Stop() {
  stopFn_();
  std::lock_guard lock(stopMu_);
  wg_.Wait();
}

std::function<void()> Pool::Waker() const {
  return [bell = bell_] {
    std::lock_guard lk(bell->mu);
    ++bell->rings;
    for (auto* wake : bell->sleepers) (*wake)();
  };
}

bool Pool::sleepCtx(const base::Context& ctx, base::Duration d) const {
  uint64_t seen = 0;
  {
    std::lock_guard lk(bell_->mu);
    seen = bell_->rings;
  }
  return sleepCtx(ctx, d, seen);
}

bool Pool::sleepCtx(const base::Context& ctx, base::Duration d, uint64_t seen) const {
  auto [wake, cancel] = base::WithCancel(ctx);
  base::CancelRegistration reg = stop_.OnCancel(cancel);
  bool rang = false;
  {
    std::lock_guard lk(bell_->mu);
    rang = bell_->rings != seen;
    if (!rang) bell_->sleepers.push_back(&cancel);
  }
  if (!rang) {
    (void)wake.WaitFor(d);
    std::lock_guard lk(bell_->mu);
    std::erase(bell_->sleepers, &cancel);
  }
  reg.Unregister();
  cancel();
  return !ctx.Done() && !stopped();
}

void Pool::loop(const base::Context& ctx, int worker) {
  base::Logger log = logger_.With({{"worker", worker}});
  base::Duration backoff = pollInterval_;
  // Results are recorded even when the root context has ended meanwhile,
  // so a finished run is not left running until the next start.
  base::Context record = base::WithoutCancel(ctx);
  // Claims end with the pool too, so Stop never waits out a blocking claim
  // (the Redis driver waits on its doorbell for up to 5 s).
  auto [claimCtx, endClaims] = base::WithCancel(ctx);
  base::CancelRegistration onStop = stop_.OnCancel(endClaims);
  base::Defer unregister{[&] {
    onStop.Unregister();
    endClaims();
  }};
  for (;;) {
    if (ctx.Done() || stopped()) return;
    std::vector<std::string> types = Types();
    if (types.empty()) {
      // No handler: claim nothing rather than fail other pools' ops.
      if (!sleepCtx(ctx, pollInterval_)) return;
      continue;
    }
    uint64_t rings = 0;
    {
      std::lock_guard lk(bell_->mu);
      rings = bell_->rings;
    }
    base::Result<Op> claimed = drv_->Dequeue(claimCtx, types);
    if (!claimed) {
      if (ctx.Done() || stopped()) return;
      if (base::Is(claimed.error(), kErrEmpty)) {
        if (!sleepCtx(ctx, pollInterval_, rings)) return;
        backoff = pollInterval_;
        continue;
      }
      log.Warn("queue: dequeue error", {{"err", claimed.error()}});
      if (!sleepCtx(ctx, backoff)) return;
      backoff = NextBackoff(backoff, maxBackoff_);
      continue;
    }
    backoff = pollInterval_;
    const Op& op = *claimed;
    Handler h;
    {
      std::shared_lock lock(mu_);
      auto it = handlers_.find(op.Type);
      if (it != handlers_.end()) h = it->second;
    }
    bool lost = false;
    if (!h) {
      (void)recordRun([&] { return drv_->Fail(record, op.ID, "no handler for type " + op.Type, false); }, lost);
      log.Warn("queue: no handler", {{"type", op.Type}, {"id", op.ID}});
      continue;
    }
    auto [hctx, hcancel] = base::WithCancel(ctx);
    base::CancelRegistration watch = stop_.OnCancel(hcancel);
    base::Status st = h(hctx, op);
    bool cutOff = hctx.Done() && (stopped() || ctx.Done());
    watch.Unregister();
    hcancel();
    auto sayLost = [&] {
      if (lost) log.Warn("queue: the op is no longer this server's; its run is not recorded", {{"type", op.Type}, {"id", op.ID}});
    };
    if (st) {
      if (auto r = recordRun([&] { return drv_->Ack(record, op.ID); }, lost); !r) {
        log.Warn("queue: ack failed", {{"err", r.error()}});
      }
      sayLost();
      continue;
    }
    // A run cut off by shutdown is not a failed attempt: back to pending.
    bool retry = cutOff || op.Attempts < op.MaxAttempts;
    auto failed = recordRun([&] { return drv_->Fail(record, op.ID, st.error().message(), retry); }, lost);
    if (!failed) {
      log.Warn("queue: fail update failed", {{"err", failed.error()}});
    }
    sayLost();
    if (lost) continue;
    if (!retry) {
      log.Warn("queue: op exhausted retries",
               {{"type", op.Type}, {"id", op.ID}, {"attempts", op.Attempts}, {"err", st.error()}});
    }
  }
}

}  // namespace tavmo::queue
