#include "backends/rowgate/rowgate.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/wake.h"
#include "backends/rowgate/rowgate_testing.h"

namespace tavmo::rowgate {

namespace {

std::atomic<base::Time (*)()> g_clock{nullptr};

base::Time now() {
  auto fn = g_clock.load(std::memory_order_relaxed);
  return fn ? fn() : base::Now();
}

base::Error endReason(const base::Context& ctx) {
  base::Status st = ctx.Err();
  return st ? base::Error(base::kErrCanceled) : st.error();
}

struct FenceHold {
  std::vector<std::string> prefixes;
  base::Time since;
};

struct Gate {
  int64_t id = 0;
  std::mutex mu;
  std::map<uint64_t, base::Time> changes;
  uint64_t next = 0;
  bool judged = false;
  int waiting = 0;
  int wants = 0;
  base::Wake eased;  // notified once, then replaced by a fresh one
  std::atomic<uint64_t> moves{0};
  std::atomic<uint64_t> longHolds{0};
  std::atomic<uint64_t> deferred{0};
  std::atomic<uint64_t> lapsed{0};
  std::map<uint64_t, FenceHold> fences;
  std::atomic<std::shared_ptr<const FenceSet::Data>> fenced;

  // Lock held.
  void ease() {
    eased.Notify();
    eased = base::Wake();
  }
  bool open() const { return !judged && changes.empty() && waiting == 0 && wants == 0; }

  // Lock held.
  void refence() {
    if (fences.empty()) {
      fenced.store(nullptr);
      return;
    }
    auto d = std::make_shared<FenceSet::Data>();
    std::unordered_set<std::string> seen;
    for (const auto& [n, h] : fences) {
      for (const auto& p : h.prefixes) {
        if (seen.insert(p).second) d->list.push_back(p);
      }
    }
    std::sort(d->list.begin(), d->list.end());
    for (const auto& p : d->list) {
      d->under.push_back(p + "/");
      size_t slash = p.rfind('/');
      std::string parent = slash == 0 ? "/" : p.substr(0, slash);
      d->kids[parent].push_back(p);
    }
    fenced.store(std::move(d));
  }
};

// Gates are created on first use and never removed, so pointers stay valid.
class Registry {
 public:
  Gate* get(int64_t id) {
    {
      std::shared_lock lock(mu_);
      auto it = gates_.find(id);
      if (it != gates_.end()) return it->second.get();
    }
    std::unique_lock lock(mu_);
    auto& slot = gates_[id];
    if (!slot) {
      slot = std::make_unique<Gate>();
      slot->id = id;
    }
    return slot.get();
  }
  std::vector<Gate*> all() {
    std::shared_lock lock(mu_);
    std::vector<Gate*> out;
    out.reserve(gates_.size());
    for (auto& [id, g] : gates_) out.push_back(g.get());
    return out;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<int64_t, std::unique_ptr<Gate>> gates_;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may outlive main
  return *r;
}

// A release that runs fn the first time only.
Release once(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true)) fn();
  };
}

// The change-side wait: runs step under the lock once no judgement holds.
base::Status whenFree(const base::Context& ctx, Gate* g, const std::function<void()>& step) {
  bool waited = false;
  for (;;) {
    if (ctx.Done()) {
      if (waited) {
        std::lock_guard lock(g->mu);
        --g->waiting;
        g->ease();
      }
      return base::Fail(endReason(ctx));
    }
    base::Wake sig;
    {
      std::lock_guard lock(g->mu);
      if (!g->judged) {
        step();
        if (waited) {
          --g->waiting;
          g->ease();
        }
        return base::Ok();
      }
      if (!waited) ++g->waiting;
      sig = g->eased;
    }
    if (sig.Wait(ctx)) {
      waited = true;
      continue;
    }
    std::lock_guard lock(g->mu);
    --g->waiting;
    g->ease();
    return base::Fail(endReason(ctx));
  }
}

Release changeLeaver(Gate* g, uint64_t n) {
  return once([g, n] {
    g->moves.fetch_add(1);
    base::Time start;
    {
      std::lock_guard lock(g->mu);
      auto it = g->changes.find(n);
      start = it->second;
      g->changes.erase(it);
      g->ease();
    }
    base::Duration held = now() - start;
    if (held >= LongHold) {
      g->longHolds.fetch_add(1);
      base::DefaultLogger().Warn(
          "rowgate: a change held the storage's row gate for a long time; its scan waited that long",
          {{"storage", g->id}, {"held", held}});
    }
  });
}

// Cleans the prefixes; root is set when one of them covers the root.
std::vector<std::string> cleanPrefixes(const std::vector<std::string>& in, bool& root) {
  root = false;
  std::vector<std::string> out;
  for (const auto& p : in) {
    if (base::TrimSpace(p).empty()) continue;
    std::string c = Clean(p);
    if (c == "/") {
      root = true;
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Status runHeld(base::Result<Release> hold, const DoFunc& fn, const AfterFunc& after) {
  if (!hold) return base::Fail(hold.error());
  // The release runs on every way out, also on an exception.
  base::Defer guard{[r = std::move(*hold)] {
    if (r) r();
  }};
  if (fn) TRY(fn());
  if (after) after();
  return base::Ok();
}

}  // namespace

namespace testing {
void SetClock(base::Time (*fn)()) { g_clock.store(fn); }
}  // namespace testing

std::string Clean(std::string_view path) {
  std::string p = "/";
  p.append(path);
  return base::CleanPath(p);
}

// ---- FenceSet --------------------------------------------------------------

bool FenceSet::Empty() const { return !d_ || d_->list.empty(); }

bool FenceSet::Covers(std::string_view path) const {
  if (Empty()) return false;
  std::string c = Clean(path);
  for (size_t i = 0; i < d_->list.size(); ++i) {
    if (c == d_->list[i] || c.starts_with(d_->under[i])) return true;
  }
  return false;
}

std::vector<std::string> FenceSet::Kids(std::string_view dir) const {
  if (Empty()) return {};
  auto it = d_->kids.find(Clean(dir));
  return it == d_->kids.end() ? std::vector<std::string>{} : it->second;
}

const std::vector<std::string>& FenceSet::List() const {
  static const std::vector<std::string> kNone;
  return d_ ? d_->list : kNone;
}

// ---- changes and fences ----------------------------------------------------

base::Result<Release> MoveCtx(const base::Context& ctx, int64_t storage) {
  Gate* g = registry().get(storage);
  uint64_t n = 0;
  base::Status st = whenFree(ctx, g, [&] {
    n = ++g->next;
    g->changes[n] = now();
  });
  if (!st) return base::Fail(st.error());
  return changeLeaver(g, n);
}

Release Move(int64_t storage) { return *MoveCtx(base::Background(), storage); }

base::Result<Release> FenceCtx(const base::Context& ctx, int64_t storage, const std::vector<std::string>& prefixes) {
  bool root = false;
  std::vector<std::string> list = cleanPrefixes(prefixes, root);
  if (root || list.empty()) return MoveCtx(ctx, storage);
  Gate* g = registry().get(storage);
  uint64_t n = 0;
  base::Status st = whenFree(ctx, g, [&] {
    n = ++g->next;
    g->fences[n] = FenceHold{std::move(list), now()};
    g->refence();
  });
  if (!st) return base::Fail(st.error());
  return once([g, n] {
    g->moves.fetch_add(1);
    std::lock_guard lock(g->mu);
    g->fences.erase(n);
    g->refence();
    g->ease();
  });
}

base::Result<Release> HoldCtx(const base::Context& ctx, int64_t storage, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return MoveCtx(ctx, storage);
  return FenceCtx(ctx, storage, prefixes);
}

base::Status ChangeCtx(const base::Context& ctx, int64_t storage, const DoFunc& fn, const AfterFunc& after) {
  return runHeld(MoveCtx(ctx, storage), fn, after);
}

base::Status FencedChangeCtx(const base::Context& ctx, int64_t storage, const std::vector<std::string>& prefixes,
                             const DoFunc& fn, const AfterFunc& after) {
  return runHeld(HoldCtx(ctx, storage, prefixes), fn, after);
}

// ---- judgements ------------------------------------------------------------

base::Result<Release> JudgeCtx(const base::Context& ctx, int64_t storage) {
  Gate* g = registry().get(storage);
  for (;;) {
    base::Wake sig;
    {
      std::lock_guard lock(g->mu);
      if (g->open()) {
        g->judged = true;
        return once([g] {
          std::lock_guard l(g->mu);
          g->judged = false;
          g->ease();
        });
      }
      sig = g->eased;
    }
    if (!sig.Wait(ctx)) {
      g->deferred.fetch_add(1);
      return base::Fail(endReason(ctx));
    }
  }
}

base::Result<Release> JudgeWithin(const base::Context& ctx, int64_t storage, base::Duration limit) {
  auto [lctx, cancel] = base::WithTimeout(ctx, limit);
  base::Result<Release> r = JudgeCtx(lctx, storage);
  cancel();
  if (!r && !ctx.Done()) return base::Fail(kErrDeferred);
  return r;
}

bool Judged(int64_t storage) {
  Gate* g = registry().get(storage);
  std::lock_guard lock(g->mu);
  return g->judged;
}

bool ChangeWanted(int64_t storage) {
  Gate* g = registry().get(storage);
  std::lock_guard lock(g->mu);
  return !g->changes.empty() || g->waiting > 0 || g->wants > 0;
}

base::Status Await(const base::Context& ctx, int64_t storage) {
  return whenFree(ctx, registry().get(storage), [] {});
}

// ---- announcements ---------------------------------------------------------

Release Want(int64_t storage, base::Duration d) {
  if (d <= base::Duration::zero()) d = WantFor;
  Gate* g = registry().get(storage);
  {
    std::lock_guard lock(g->mu);
    ++g->wants;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto end = [g, ended](bool lapsed) {
    if (ended->exchange(true)) return;
    if (lapsed) g->lapsed.fetch_add(1);
    std::lock_guard lock(g->mu);
    --g->wants;
    g->ease();
  };
  // The timer is a context that ends after d; only the cancel below ends
  // it early, and that has already ended the announcement by then.
  // The callback keeps the timer's context alive until it fires, even when
  // the caller drops the cancel.
  auto [timer, stop] = base::WithTimeout(base::Background(), d);
  timer.OnCancel([end, keep = timer] { end(true); });
  return [end, stop = std::move(stop)] {
    end(false);
    stop();
  };
}

// ---- reads -----------------------------------------------------------------

FenceSet Fences(int64_t storage) { return FenceSet(registry().get(storage)->fenced.load()); }

uint64_t Moves(int64_t storage) { return registry().get(storage)->moves.load(); }

std::vector<State> Snapshot() {
  base::Time t = now();
  std::vector<State> rows;
  for (Gate* g : registry().all()) {
    State s;
    s.StorageID = g->id;
    s.LongChanges = g->longHolds.load();
    s.DeferredJudgements = g->deferred.load();
    s.LapsedWants = g->lapsed.load();
    {
      std::lock_guard lock(g->mu);
      s.Changes = static_cast<int>(g->changes.size());
      s.Judged = g->judged;
      s.Waiting = g->waiting + g->wants;
      for (const auto& [n, start] : g->changes) s.OldestChange = std::max(s.OldestChange, t - start);
      for (const auto& [n, h] : g->fences) s.OldestFence = std::max(s.OldestFence, t - h.since);
      auto fs = g->fenced.load();
      s.Fences = fs ? static_cast<int>(fs->list.size()) : 0;
    }
    rows.push_back(s);
  }
  std::sort(rows.begin(), rows.end(), [](const State& a, const State& b) { return a.StorageID < b.StorageID; });
  return rows;
}

}  // namespace tavmo::rowgate
