// Counting failures, locks, and what the guard answers.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "signin/loginguard/loginguard.h"

namespace tavmo::loginguard {

namespace {

base::Logger guardLog() { return base::DefaultLogger(); }

// An event's audit metadata, held apart so the header needs no JSON library.
std::unique_ptr<nlohmann::ordered_json> loginEventMeta(nlohmann::ordered_json m) {
  return std::make_unique<nlohmann::ordered_json>(std::move(m));
}

// An attempt's place taken by Check is given back after this long even
// when the caller never reports (a request that died half-way).
constexpr base::Duration kInflightTTL = base::seconds(30);

// Keys whose last row read is remembered; past this many all are read again.
constexpr size_t kReadMarks = 100'000;

bool allowlisted(const Config& c, std::string_view ip) {
  if (!c.Allow) return false;
  return c.Allow->ContainsString(base::TrimSpace(ip));
}

bool lockRuns(const model::LoginThrottle& c, base::Time now) { return c.LockedUntil && *c.LockedUntil > now; }

}  // namespace

size_t Guard::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string>()(k.first) * 31 + std::hash<std::string>()(k.second);
}

base::Time Guard::now() const { return Now ? Now() : base::Now(); }

size_t Guard::Len() {
  std::lock_guard lock(mu_);
  return counters_.size();
}

int64_t Guard::inflightLocked(const Key& k, base::Time now) {
  auto it = inflight_.find(k);
  if (it == inflight_.end()) return 0;
  auto& q = it->second;
  while (!q.empty() && now - q.front() > kInflightTTL) q.pop_front();
  if (q.empty()) {
    inflight_.erase(it);
    return 0;
  }
  return static_cast<int64_t>(q.size());
}

void Guard::touchedLocked(const Key& k) { ++writes_[KeyHash()(k) % writes_.size()]; }

void Guard::releaseLocked(const Key& k) {
  auto it = inflight_.find(k);
  if (it == inflight_.end()) return;
  if (!it->second.empty()) it->second.pop_front();
  if (it->second.empty()) inflight_.erase(it);
  reported_.notify_all();
}

Verdict Guard::Check(const base::Context& ctx, const Attempt& a) {
  Config cfg = GetConfig(ctx);
  Verdict v;
  if (!cfg.Enabled) {
    v.Disabled = true;
    return v;
  }
  if (allowlisted(cfg, a.IP)) {
    v.Allowlisted = true;
    return v;
  }
  std::vector<std::pair<Key, int64_t>> keys{{{"ip", IPSubject(a.IP)}, cfg.IPMax}};
  if (!accountExempt(ctx, a)) keys.push_back({{"account", SubjectIn(a.Realm, a.Identifier)}, cfg.AccountMax});
  if (Store) {
    // Other servers on the catalogue count and lock too.
    std::vector<Key> read;
    for (const auto& [k, limit] : keys) read.push_back(k);
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(5));
    refresh(dctx, read);
    cancel();
  }
  const auto waitUntil = std::chrono::steady_clock::now() +
                         (InflightWait > base::Duration{} ? InflightWait : base::Duration(base::seconds(10)));
  std::unique_lock lock(mu_);
  base::Time t = now();
  for (;;) {
    base::Duration longest{};
    for (const auto& [k, limit] : keys) {
      auto it = counters_.find(k);
      if (it == counters_.end() || !lockRuns(it->second, t)) continue;
      base::Duration left = *it->second.LockedUntil - t;
      if (left > longest) {
        longest = left;
        v.Blocked = true;
        v.Scope = k.first;
        v.RetryAfter = left;
      }
    }
    if (v.Blocked) return v;
    // Attempts still being verified count as failures until they report,
    // so that guesses sent at once are judged no more than the limit at a
    // time: one that would pass a limit with them waits for one of them to
    // report, and is refused only when the failures alone reach the limit
    // or none reports in time.
    bool full = false;
    for (const auto& [k, limit] : keys) {
      auto it = counters_.find(k);
      int64_t fails = it == counters_.end() ? 0 : it->second.Fails;
      if (fails + inflightLocked(k, t) < limit) continue;
      full = true;
      if (fails >= limit || std::chrono::steady_clock::now() >= waitUntil || ctx.Done()) {
        v.Blocked = true;
        v.Scope = k.first;
        v.RetryAfter = base::seconds(1);
        return v;
      }
    }
    if (!full) break;
    // Woken by a report; also every 100 ms for the context and places
    // that expired.
    reported_.wait_for(lock, std::chrono::milliseconds(100));
    t = now();
  }
  for (const auto& [k, limit] : keys) inflight_[k].push_back(t);
  return v;
}

void Guard::Release(const Attempt& a) {
  std::lock_guard lock(mu_);
  releaseLocked({"ip", IPSubject(a.IP)});
  releaseLocked({"account", SubjectIn(a.Realm, a.Identifier)});
}

std::optional<Guard::Event> Guard::expiredLock(model::LoginThrottle& c, base::Time now) {
  if (!c.LockedUntil || *c.LockedUntil > now) return std::nullopt;
  base::Time ended = *c.LockedUntil;
  c.LockedUntil.reset();
  Event e;
  e.action = "login.unlocked";
  if (c.Scope == "account") e.a.Identifier = c.Subject;
  e.a.IP = c.Scope == "ip" ? c.Subject : c.LastIP;
  e.meta = loginEventMeta({{"scope", c.Scope}, {"reason", "expired"}, {"ended_at", base::FormatRFC3339(ended)}});
  return e;
}

bool Guard::bump(const Key& k, int64_t limit, const Attempt& a, base::Time t, std::vector<Event>& events,
                 model::LoginThrottle& copy) {
  auto it = counters_.find(k);
  if (it == counters_.end()) {
    makeRoom(t);
    it = counters_.emplace(k, fresh(k, t)).first;
  }
  bool locked = count(it->second, limit, a, t, events);
  copy = it->second;
  touchedLocked(k);
  return locked;
}

model::LoginThrottle Guard::fresh(const Key& k, base::Time t) {
  model::LoginThrottle c;
  c.Scope = k.first;
  c.Subject = k.second;
  c.WindowStart = t;
  return c;
}

bool Guard::count(model::LoginThrottle& c, int64_t limit, const Attempt& a, base::Time t,
                  std::vector<Event>& events) {
  Config cfg;
  if (auto s = settings_.Get()) cfg = s->cfg;
  if (auto e = expiredLock(c, t)) events.push_back(std::move(*e));
  if (t - c.WindowStart > cfg.Window) {
    c.Fails = 0;
    c.WindowStart = t;
  }
  if (c.LockLevel > 0 && !c.LockedUntil && t - c.LastFailAt > cfg.Window + cfg.LockMax) c.LockLevel = 0;
  ++c.Fails;
  c.LastFailAt = t;
  c.LastIP = a.IP;
  c.LastProtocol = a.Protocol;
  bool locked = false;
  if (c.Fails >= limit) {
    ++c.LockLevel;
    base::Duration length = cfg.LockBase;
    for (int64_t i = 1; i < c.LockLevel && length < cfg.LockMax; ++i) length *= 2;
    c.LockedUntil = t + std::min(length, cfg.LockMax);
    c.Fails = 0;
    c.WindowStart = t;
    Event e;
    e.action = "login.locked";
    if (c.Scope == "ip") {
      e.a.IP = c.Subject;
      e.a.Protocol = a.Protocol;
    } else {
      e.a = a;
    }
    e.meta = loginEventMeta(
        {{"scope", c.Scope}, {"level", c.LockLevel}, {"locked_until", base::FormatRFC3339(*c.LockedUntil)}});
    events.push_back(std::move(e));
    locked = true;
  }
  return locked;
}

std::optional<bool> Guard::bumpShared(const base::Context& ctx, const Key& k, int64_t limit, const Attempt& a,
                                      base::Time t, std::vector<Event>& events, model::LoginThrottle& copy) {
  constexpr int kTries = 8;
  std::lock_guard order(tallyOrder_[KeyHash()(k) % tallyOrder_.size()]);
  for (int i = 0; i < kTries; ++i) {
    auto seen = Store->GetLoginThrottle(ctx, k.first, k.second);
    if (!seen) return std::nullopt;
    model::LoginThrottle next = *seen ? **seen : fresh(k, t);
    std::vector<Event> mine;
    bool locked = count(next, limit, a, t, mine);
    auto swapped = Store->SwapLoginThrottle(ctx, *seen, next);
    if (!swapped) return std::nullopt;
    if (!*swapped) continue;  // another server or request counted first: count again
    {
      // The count lands and the attempt's place goes in one step: a Check
      // in between would see neither and let one more guess through.
      std::lock_guard lock(mu_);
      auto it = counters_.find(k);
      if (it == counters_.end()) makeRoom(t);
      counters_[k] = next;
      pending_.erase(k);
      releaseLocked(k);
      touchedLocked(k);
    }
    for (auto& e : mine) events.push_back(std::move(e));
    copy = std::move(next);
    return locked;
  }
  return std::nullopt;
}

void Guard::refresh(const base::Context& ctx, const std::vector<Key>& keys) {
  // Read before the rows: a row written in between moves it past the mark
  // kept with the row, so that row is read again next time.
  std::optional<int64_t> counter;
  if (auto c = Store->Changes(ctx)) counter = c->LoginThrottles;
  for (const auto& k : keys) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      if (counter) {
        auto at = readAt_.find(k);
        if (at != readAt_.end() && at->second.counter == *counter && at->second.present == counters_.contains(k))
          continue;
      }
      seen = writes_[KeyHash()(k) % writes_.size()];
    }
    auto row = Store->GetLoginThrottle(ctx, k.first, k.second);
    if (!row) return;  // unreachable: memory answers
    std::lock_guard lock(mu_);
    if (pending_.contains(k)) continue;  // memory holds what is not written yet
    // Counted here while the row was read: memory is the newer of the two.
    if (writes_[KeyHash()(k) % writes_.size()] != seen) continue;
    const bool present = row->has_value();
    if (present) {
      if (!counters_.contains(k)) makeRoom(now());
      counters_[k] = std::move(**row);
    } else {
      counters_.erase(k);
    }
    if (counter) {
      if (readAt_.size() >= kReadMarks) readAt_.clear();
      readAt_[k] = {*counter, present};
    }
  }
}

Outcome Guard::Failed(const base::Context& ctx, const Attempt& a, std::string_view reason) {
  Config cfg = GetConfig(ctx);
  Outcome out;
  if (!cfg.Enabled) {
    out.Unlimited = true;
    return out;
  }
  if (allowlisted(cfg, a.IP)) {
    Event e{"login.failed", a, loginEventMeta({{"reason", reason}, {"allowlisted", true}})};
    audit(ctx, e);
    out.Unlimited = true;
    return out;
  }
  bool exempt = accountExempt(ctx, a);
  Key ak{"account", SubjectIn(a.Realm, a.Identifier)};
  Key ik{"ip", IPSubject(a.IP)};
  std::vector<Event> events;
  model::LoginThrottle acc, ipc;
  bool accLocked = false, ipLocked = false;
  base::Time t = now();
  if (exempt) {
    std::lock_guard lock(mu_);
    releaseLocked(ak);  // not counted: its place goes now
  }
  // Each counter is counted on its catalogue row by a conditional write, so
  // that failures spread over several servers add up; memory counts (and
  // the row is written later) while the catalogue cannot be reached. The
  // attempt keeps its place among those being judged until its failure is
  // counted, and gives it back in the same step.
  std::vector<Key> unwritten;
  auto tally = [&](const Key& k, int64_t limit, model::LoginThrottle& copy) {
    std::optional<bool> shared;
    if (Store) {
      flush(ctx);
      auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(5));
      shared = bumpShared(dctx, k, limit, a, t, events, copy);
      cancel();
    }
    if (shared) return *shared;
    unwritten.push_back(k);
    std::lock_guard lock(mu_);
    bool locked = bump(k, limit, a, t, events, copy);
    releaseLocked(k);
    return locked;
  };
  if (!exempt) accLocked = tally(ak, cfg.AccountMax, acc);
  ipLocked = tally(ik, cfg.IPMax, ipc);
  persist(ctx, unwritten);
  for (const auto& e : events) audit(ctx, e);

  auto left = [&](const model::LoginThrottle& c) { return c.LockedUntil ? *c.LockedUntil - t : base::Duration{}; };
  if (exempt) {
    out.Scope = "ip";
    out.Limit = cfg.IPMax;
    if (ipLocked) {
      out.Locked = true;
      out.RetryAfter = left(ipc);
    } else {
      out.Remaining = cfg.IPMax - ipc.Fails;
    }
  } else if (accLocked || ipLocked) {
    out.Locked = true;
    bool ip = ipLocked && (!accLocked || left(ipc) > left(acc));
    out.Scope = ip ? "ip" : "account";
    out.RetryAfter = ip ? left(ipc) : left(acc);
    out.Limit = ip ? cfg.IPMax : cfg.AccountMax;
  } else {
    int64_t accRem = cfg.AccountMax - acc.Fails;
    int64_t ipRem = cfg.IPMax - ipc.Fails;
    bool ip = ipRem < accRem;
    out.Scope = ip ? "ip" : "account";
    out.Limit = ip ? cfg.IPMax : cfg.AccountMax;
    out.Remaining = ip ? ipRem : accRem;
  }
  Event e{"login.failed", a, loginEventMeta({{"reason", reason}})};
  if (out.Locked)
    (*e.meta)["locked"] = true;
  else
    (*e.meta)["remaining"] = out.Remaining;
  if (exempt) (*e.meta)["account_exempt"] = true;
  audit(ctx, e);
  return out;
}

void Guard::Succeeded(const base::Context& ctx, const Attempt& a) {
  Config cfg = GetConfig(ctx);
  Key ak{"account", SubjectIn(a.Realm, a.Identifier)};
  Key ik{"ip", IPSubject(a.IP)};
  {
    std::lock_guard lock(mu_);
    releaseLocked(ik);
    releaseLocked(ak);
  }
  if (!cfg.Enabled) return;
  bool exempt = accountExempt(ctx, a);
  base::Time t = now();
  if (allowlisted(cfg, a.IP)) {
    std::optional<Event> pass;
    {
      std::lock_guard lock(mu_);
      std::vector<Key> keys;
      if (!exempt) keys.push_back(ak);
      keys.push_back(ik);
      for (const auto& k : keys) {
        auto it = counters_.find(k);
        if (it == counters_.end() || !lockRuns(it->second, t)) continue;
        pass = Event{"login.allowlist_pass",
                     a,
                     loginEventMeta({{"lock_scope", k.first},
                                     {"locked_until", base::FormatRFC3339(*it->second.LockedUntil)}})};
        break;
      }
    }
    if (pass) audit(ctx, *pass);
    return;
  }
  if (exempt) return;
  std::optional<Event> ended;
  {
    std::lock_guard lock(mu_);
    auto it = counters_.find(ak);
    if (it == counters_.end()) return;
    auto& c = it->second;
    if (c.Fails == 0 && c.LockLevel == 0 && !c.LockedUntil) return;
    ended = expiredLock(c, t);
    counters_.erase(it);
    touchedLocked(ak);
  }
  persist(ctx, {ak});
  if (ended) audit(ctx, *ended);
}

base::Result<bool> Guard::Unlock(const base::Context& ctx, std::string_view scope, std::string_view subject) {
  ensureLoaded(ctx);
  Key k{std::string(scope), std::string(subject)};
  bool existed;
  {
    std::lock_guard lock(mu_);
    existed = counters_.erase(k) > 0;
    touchedLocked(k);
  }
  if (!Store) return existed;
  base::Result<bool> deleted = false;
  {
    std::lock_guard db(dbMu_);
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(5));
    deleted = Store->DeleteLoginThrottle(dctx, scope, subject);
    cancel();
    std::lock_guard lock(mu_);
    if (deleted)
      pending_.erase(k);
    else
      pending_[k] = true;
  }
  if (!deleted) {
    guardLog().Warn("loginguard: could not delete a counter; lifted in memory, the delete is retried",
                    {{"scope", scope}, {"err", deleted.error()}});
    if (!existed) return base::Fail(deleted.error());
    return true;
  }
  return existed || *deleted;
}

int64_t Guard::UnlockAll(const base::Context& ctx) {
  ensureLoaded(ctx);
  base::Time t = now();
  std::vector<Key> keys;
  {
    std::lock_guard lock(mu_);
    for (auto it = counters_.begin(); it != counters_.end();) {
      if (lockRuns(it->second, t)) {
        keys.push_back(it->first);
        touchedLocked(it->first);
        it = counters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  persist(ctx, keys);
  auto n = static_cast<int64_t>(keys.size());
  if (Store) {
    auto stored = Store->ListLoginThrottles(ctx, "", t, 1000);
    if (stored) {
      for (const auto& r : *stored) {
        auto lifted = Unlock(ctx, r.Scope, r.Subject);
        if (lifted && *lifted) ++n;
      }
    }
  }
  return n;
}

std::vector<model::LoginThrottle> Guard::List(const base::Context& ctx, std::string_view scope,
                                              std::optional<base::Time> beyond, int64_t limit) {
  ensureLoaded(ctx);
  if (Store) {
    // The catalogue holds every server's counters; memory answers when it
    // cannot be read.
    if (auto rows = Store->ListLoginThrottles(ctx, scope, beyond, limit)) return std::move(*rows);
  }
  std::vector<model::LoginThrottle> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, c] : counters_) {
      if (!scope.empty() && c.Scope != scope) continue;
      if (beyond && !(c.LockedUntil && *c.LockedUntil > *beyond)) continue;
      out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end(), [](const model::LoginThrottle& a, const model::LoginThrottle& b) {
    if (a.LastFailAt != b.LastFailAt) return a.LastFailAt > b.LastFailAt;
    if (a.Scope != b.Scope) return a.Scope < b.Scope;
    return a.Subject < b.Subject;
  });
  if (limit <= 0) limit = 200;
  if (limit > 1000) limit = 1000;
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

void Guard::audit(const base::Context& ctx, const Event& e) {
  if (!Store) return;
  nlohmann::ordered_json meta = e.meta && e.meta->is_object() ? *e.meta : nlohmann::ordered_json::object();
  std::string subject;
  if (!e.a.Identifier.empty()) {
    subject = SubjectIn(e.a.Realm, e.a.Identifier);
    meta["identifier"] = subject;
  }
  if (!e.a.Protocol.empty()) meta["protocol"] = e.a.Protocol;
  model::AuditEntry row;
  row.Action = e.action;
  row.TargetType = "login";
  row.TargetID = !subject.empty() ? subject : e.a.IP;
  row.Metadata = meta.dump();
  row.IP = e.a.IP;
  row.CreatedAt = now();
  auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(5));
  auto st = Store->InsertAuditEntry(dctx, row);
  cancel();
  if (!st) guardLog().Warn("loginguard: audit insert failed", {{"action", e.action}, {"err", st.error()}});
}

}  // namespace tavmo::loginguard
