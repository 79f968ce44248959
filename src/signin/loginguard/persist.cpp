// Write-through of the counters, the one-time load, the table's capacity
// and the maintenance loop.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "signin/loginguard/loginguard.h"

namespace tavmo::loginguard {

namespace {

base::Logger persistLog() { return base::DefaultLogger(); }

constexpr int64_t kDefaultCapacity = 100'000;
constexpr base::Duration kIdleAfter = std::chrono::hours(24);

}  // namespace

void Guard::ensureLoaded(const base::Context& ctx) {
  if (loaded_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(loadMu_);
  if (loaded_.load(std::memory_order_relaxed)) return;
  (void)load(ctx);
  loaded_.store(true, std::memory_order_release);
}

base::Status Guard::Load(const base::Context& ctx) {
  std::lock_guard lock(loadMu_);
  auto st = load(ctx);
  loaded_.store(true, std::memory_order_release);
  return st;
}

base::Status Guard::load(const base::Context& ctx) {
  auto settings = reloadSettings(ctx);
  auto counters = loadCounters(ctx);
  if (!settings) return settings;
  return counters;
}

base::Status Guard::loadCounters(const base::Context& ctx) {
  if (!Store) return base::Ok();
  int64_t cap = MaxCounters > 0 ? MaxCounters : kDefaultCapacity;
  auto rows = Store->LoadLoginThrottles(ctx, now() - kIdleAfter, cap);
  std::lock_guard lock(mu_);
  if (!rows) {
    needLoad_ = true;
    persistLog().Warn("loginguard: could not read the counters; counting in memory, the table is read again at the "
                    "next sweep",
                    {{"err", rows.error()}});
    return base::Fail(rows.error());
  }
  needLoad_ = false;
  for (auto& r : *rows) {
    if (static_cast<int64_t>(counters_.size()) >= cap) break;
    Key k{r.Scope, r.Subject};
    if (counters_.contains(k) || pending_.contains(k)) continue;
    counters_.emplace(std::move(k), std::move(r));
  }
  return base::Ok();
}

bool Guard::idle(const model::LoginThrottle& c, base::Time t) const {
  if (t - c.LastFailAt <= kIdleAfter) return false;
  return !c.LockedUntil || t - *c.LockedUntil > kIdleAfter;
}

void Guard::makeRoom(base::Time t) {
  int64_t cap = MaxCounters > 0 ? MaxCounters : kDefaultCapacity;
  if (static_cast<int64_t>(counters_.size()) < cap) return;
  for (auto it = counters_.begin(); it != counters_.end();) {
    if (idle(it->second, t)) {
      pending_.erase(it->first);
      it = counters_.erase(it);
    } else {
      ++it;
    }
  }
  if (static_cast<int64_t>(counters_.size()) < cap) return;
  struct cand {
    const Key* k;
    bool locked;
    base::Time last;
  };
  std::vector<cand> cands;
  cands.reserve(counters_.size());
  for (const auto& [k, c] : counters_) cands.push_back({&k, c.LockedUntil && *c.LockedUntil > t, c.LastFailAt});
  int64_t n = static_cast<int64_t>(counters_.size()) - cap + cap / 10 + 1;
  n = std::min<int64_t>(n, static_cast<int64_t>(cands.size()));
  std::partial_sort(cands.begin(), cands.begin() + n, cands.end(), [](const cand& a, const cand& b) {
    if (a.locked != b.locked) return !a.locked;
    return a.last < b.last;
  });
  std::vector<Key> drop;
  drop.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) drop.push_back(*cands[static_cast<size_t>(i)].k);
  for (const auto& k : drop) {
    pending_.erase(k);
    counters_.erase(k);
  }
}

void Guard::persist(const base::Context& ctx, const std::vector<Key>& keys) {
  if (keys.empty() || !Store) return;
  std::lock_guard db(dbMu_);
  auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(5));
  if (writeLocked(dctx, keys)) flushLocked(dctx);
  cancel();
}

bool Guard::writeLocked(const base::Context& ctx, const std::vector<Key>& keys) {
  bool all = true;
  for (const auto& k : keys) {
    std::optional<model::LoginThrottle> copy;
    {
      std::lock_guard lock(mu_);
      if (auto it = counters_.find(k); it != counters_.end()) copy = it->second;
    }
    base::Status st = base::Ok();
    if (copy) {
      st = Store->SaveLoginThrottle(ctx, *copy);
    } else if (auto d = Store->DeleteLoginThrottle(ctx, k.first, k.second); !d) {
      st = base::Fail(d.error());
    }
    {
      std::lock_guard lock(mu_);
      if (st)
        pending_.erase(k);
      else
        pending_[k] = true;
    }
    if (!st) {
      all = false;
      persistLog().Warn("loginguard: could not write a counter; the limit goes on from memory, the write is retried",
                      {{"scope", k.first}, {"err", st.error()}});
    }
  }
  return all;
}

void Guard::flushLocked(const base::Context& ctx) {
  std::vector<Key> keys;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : pending_) keys.push_back(k);
  }
  if (!keys.empty()) (void)writeLocked(ctx, keys);
}

void Guard::flush(const base::Context& ctx) {
  if (!Store) return;
  std::lock_guard db(dbMu_);
  auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(5));
  flushLocked(dctx);
  cancel();
}

void Guard::Sweep(const base::Context& ctx) {
  ensureLoaded(ctx);
  bool reread;
  {
    std::lock_guard lock(mu_);
    reread = needLoad_;
  }
  if (reread) (void)loadCounters(ctx);
  base::Time t = now();
  struct ending {
    Key k;
    Event e;
    bool held;  // still in memory (dropped ones keep their row until the prune)
  };
  std::vector<ending> endings;
  {
    std::lock_guard lock(mu_);
    for (auto it = counters_.begin(); it != counters_.end();) {
      if (auto e = expiredLock(it->second, t)) endings.push_back({it->first, std::move(*e), true});
      if (idle(it->second, t)) {
        pending_.erase(it->first);
        it = counters_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& en : endings) en.held = counters_.contains(en.k);
  }
  std::vector<Event> events;
  std::vector<Key> ended;  // saved from memory
  for (auto& en : endings) {
    if (Store) {
      // The end of a lock is written once, by whichever server sweeps
      // first, and only that server records it.
      auto mine = endShared(ctx, en.k, t);
      if (mine) {
        if (*mine) events.push_back(std::move(en.e));
        continue;
      }
    }
    if (en.held) ended.push_back(en.k);
    events.push_back(std::move(en.e));
  }
  persist(ctx, ended);
  for (const auto& e : events) audit(ctx, e);
  flush(ctx);
  if (Store) {
    if (auto pruned = Store->PruneLoginThrottles(ctx, t - kIdleAfter); !pruned)
      persistLog().Warn("loginguard: could not prune counters", {{"err", pruned.error()}});
  }
}

std::optional<bool> Guard::endShared(const base::Context& ctx, const Key& k, base::Time t) {
  auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(5));
  auto seen = Store->GetLoginThrottle(dctx, k.first, k.second);
  std::optional<bool> out;
  if (seen) {
    if (!*seen || !(*seen)->LockedUntil || *(*seen)->LockedUntil > t) {
      out = false;  // ended, lifted or locked anew elsewhere
    } else {
      model::LoginThrottle next = **seen;
      next.LockedUntil.reset();
      if (auto swapped = Store->SwapLoginThrottle(dctx, *seen, next)) out = *swapped;
    }
  }
  cancel();
  if (out) {
    std::lock_guard lock(mu_);
    pending_.erase(k);
  }
  return out;
}

void Guard::Tick(const base::Context& ctx) {
  ensureLoaded(ctx);
  (void)reloadSettings(ctx);
  refreshExempt(ctx, true);
  Sweep(ctx);
  if (OnTick) OnTick(ctx);
}

void Guard::Run(const base::Context& ctx) {
  base::Duration every = Every > base::Duration::zero() ? Every : base::seconds(60);
  for (;;) {
    if (ctx.WaitFor(every)) return;
    Tick(ctx);
  }
}

}  // namespace tavmo::loginguard
