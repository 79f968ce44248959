#include "cmd/tavmo/sync_claims.h"

#include "cmd/tavmo/sync_live.h"

namespace tavmo::cmd {

void pairLocks::retain(const std::set<std::string>& keep) {
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->Release();
    it = held_.erase(it);
  }
}

base::Status pairLocks::take(const std::string& id) {
  std::lock_guard lock(mu_);
  if (held_.contains(id)) return base::Ok();
  std::shared_ptr<filesync::PairLock> l = TRY(st_.LockPair(id));
  held_[id] = std::move(l);
  return base::Ok();
}

std::shared_ptr<filesync::PairLock> pairLocks::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = held_.find(id);
  return it == held_.end() ? nullptr : it->second;
}

std::shared_ptr<filesync::PairLock> heldLock(pairLocks* locks, const std::string& id) {
  return locks == nullptr ? nullptr : locks->get(id);
}

// ---- the live loop's claims ----

std::vector<filesync::Pair> liveLoop::claim(const std::vector<filesync::Pair>& pairs) {
  {
    std::lock_guard lock(mu_);
    wanted_ = pairs;
  }
  if (locker == nullptr) return pairs;
  const base::Time now = this->now();
  std::vector<filesync::Pair> claimed;
  std::set<std::string> keep;
  for (const filesync::Pair& p : pairs) {
    keep.insert(p.ID);
    auto b = busy_.find(p.ID);
    if (b != busy_.end() && b->second.next > now) continue;
    base::Status took = locker->take(p.ID);
    if (!took) {
      if (b == busy_.end()) b = busy_.emplace(p.ID, busyPair{now, now, false, ""}).first;
      busyPair& bp = b->second;
      const base::Error& err = took.error();
      if (!base::Is(err, filesync::ErrPairBusy)) {
        if (err.message() != bp.lastErr) {
          bp.lastErr = err.message();
          reporter().lockFailed(p.ID, bp.lastErr);
        }
      } else if (!bp.reported && now - bp.since >= lockGrace) {
        bp.reported = true;
        reporter().lockBusy(false, p.ID, err);
      }
      bp.next = now + (bp.reported || !bp.lastErr.empty() ? lockRetry : lockRetryFast);
      continue;
    }
    if (b != busy_.end()) {
      const bool wasReported = b->second.reported;
      busy_.erase(b);
      if (wasReported) {
        syncEvent ev{"lock", p.ID, "lock.acquired"};
        ev.Params = {{"state", std::string("acquired")}};
        reporter().emit(false, p.ID + ": lock: acquired", std::move(ev));
      }
    }
    claimed.push_back(p);
  }
  std::erase_if(busy_, [&](const auto& kv) { return !keep.contains(kv.first); });
  locker->retain(keep);
  return claimed;
}

base::Time liveLoop::lockDue() const {
  base::Time soonest{};
  for (const auto& [id, b] : busy_) {
    if (base::IsZero(soonest) || b.next < soonest) soonest = b.next;
  }
  return soonest;
}

void liveLoop::retryLocks() {
  std::vector<filesync::Pair> wanted;
  size_t installed = 0;
  {
    std::lock_guard lock(mu_);
    wanted = wanted_;
    installed = pairs_.size();
  }
  std::vector<filesync::Pair> claimed = claim(wanted);
  if (claimed.size() != installed) install(claimed);
}

}  // namespace tavmo::cmd
