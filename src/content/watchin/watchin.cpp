#include "content/watchin/watchin.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace tavmo::watchin {

void to_json(nlohmann::json& j, const AgentStatus& v) {
  j = nlohmann::json{{"agent", v.Agent},     {"seen_at", base::FormatRFC3339(v.SeenAt)},
                     {"seq", v.Seq},         {"reports", v.Reports},
                     {"folders", v.Folders}, {"resyncs", v.Resyncs}};
  if (v.LastResyncAt) j["last_resync_at"] = base::FormatRFC3339(*v.LastResyncAt);
}

// ---- agents ----

bool Agents::Note(int64_t keyID, const watchproto::Report& r) {
  base::Time t = Clock ? Clock() : base::Now();
  std::lock_guard lock(mu_);
  auto [it, made] = byKey_.try_emplace(keyID);
  AgentStatus& s = it->second;
  bool duplicate = !made && r.Seq != 0 && s.Agent.ID == r.Agent.ID && s.Seq == r.Seq;
  s.Agent = r.Agent;
  s.SeenAt = t;
  s.Reports++;
  if (!duplicate) {
    s.Seq = r.Seq;
    s.Folders += static_cast<int64_t>(r.Folders.size() + r.Subtrees.size());
    if (r.Resync) {
      s.Resyncs++;
      s.LastResyncAt = t;
    }
  }
  return duplicate;
}

std::optional<AgentStatus> Agents::Get(int64_t keyID) const {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(keyID);
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

void Agents::Forget(int64_t keyID) {
  std::lock_guard lock(mu_);
  byKey_.erase(keyID);
}

// ---- inbox ----

Inbox::Inbox(std::shared_ptr<Rescanner> r) : r_(std::move(r)) {}

Inbox::~Inbox() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& [id, t] : tasks_) t.join();
}

Inbox::SteadyTime Inbox::now() const { return Clock ? Clock() : std::chrono::steady_clock::now(); }

void Inbox::collapse(box& b) const {
  if (MaxPending > 0 && b.changed.size() + b.resync.size() > static_cast<size_t>(MaxPending)) {
    b.changed.clear();
    b.resync = {"/"};
  } else if (b.resync.contains("/") && b.resync.size() > 1) {
    b.resync = {"/"};
  }
}

base::Duration Inbox::due(const box& b, SteadyTime t) const {
  base::Duration quiet = std::max(base::Duration(0), std::chrono::duration_cast<base::Duration>(b.last + Quiet - t));
  base::Duration cap = std::max(base::Duration(0), std::chrono::duration_cast<base::Duration>(b.first + MaxWait - t));
  return std::max(std::min(quiet, cap), std::chrono::duration_cast<base::Duration>(b.notBefore - t));
}

void Inbox::Add(int64_t storageID, const std::vector<std::string>& changed, const std::vector<std::string>& resync) {
  if (changed.empty() && resync.empty()) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  box& b = boxes_[storageID];
  SteadyTime t = now();
  if (b.changed.empty() && b.resync.empty()) b.first = t;
  b.last = t;
  b.resync.insert(resync.begin(), resync.end());
  b.changed.insert(changed.begin(), changed.end());
  collapse(b);
  if (!b.draining) {
    b.draining = true;
    // The storage's previous task has given up the lock for good.
    auto& t = tasks_[storageID];
    if (t.joinable()) t.join();
    t = std::thread([this, storageID] { drain(storageID); });
  }
}

int Inbox::Pending(int64_t storageID) const {
  std::lock_guard lock(mu_);
  auto it = boxes_.find(storageID);
  return it == boxes_.end() ? 0 : static_cast<int>(it->second.changed.size() + it->second.resync.size());
}

void Inbox::drain(int64_t storageID) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = boxes_.find(storageID);
    if (stopping_ || it == boxes_.end() || (it->second.changed.empty() && it->second.resync.empty())) {
      if (it != boxes_.end()) boxes_.erase(it);
      return;
    }
    base::Duration wait = due(it->second, now());
    if (wait > base::Duration(0)) {
      wake_.wait_for(lock, wait);
      continue;
    }
    std::vector<std::string> changed(it->second.changed.begin(), it->second.changed.end());
    std::vector<std::string> resync(it->second.resync.begin(), it->second.resync.end());
    it->second.changed.clear();
    it->second.resync.clear();
    lock.unlock();
    std::vector<std::string> leftChanged, leftResync;
    bool alive = pass(storageID, changed, resync, leftChanged, leftResync);
    lock.lock();
    it = boxes_.find(storageID);
    if (!alive) {
      if (it != boxes_.end()) boxes_.erase(it);
      return;
    }
    if (it == boxes_.end()) return;
    if (!leftChanged.empty() || !leftResync.empty()) {
      box& b = it->second;
      b.resync.insert(leftResync.begin(), leftResync.end());
      b.changed.insert(leftChanged.begin(), leftChanged.end());
      collapse(b);
      b.notBefore = now() + RetryAfter;
    }
  }
}

bool Inbox::pass(int64_t storageID, const std::vector<std::string>& changed, const std::vector<std::string>& resync,
                 std::vector<std::string>& leftChanged, std::vector<std::string>& leftResync) {
  auto failed = [&](const char* what, const base::Error& err) {
    base::DefaultLogger().Warn("watch: a reported change could not be handed to the catalogue",
                               {{"storage", storageID}, {"what", what}, {"err", err}});
  };
  base::Context ctx = base::Background();
  if (!resync.empty()) {
    Handled h = r_->ExternalResync(ctx, storageID, resync);
    if (h.Err && Gone && Gone(*h.Err)) return false;
    if (h.Err) failed("resync", *h.Err);
    leftResync = std::move(h.LeftOver);
  }
  if (changed.empty()) return true;
  Handled h = r_->ExternalChanges(ctx, storageID, changed);
  if (h.Err && Gone && Gone(*h.Err)) return false;
  if (h.Err) failed("changes", *h.Err);
  leftChanged = std::move(h.LeftOver);
  return true;
}

}  // namespace tavmo::watchin
