#include "files/ops/runstate.h"

namespace tavmo::ops {

HandlePtr newCancelHandle(base::CancelFunc cancel) {
  auto h = std::make_shared<cancelHandle>();
  h->cancel = [flag = h->cancelled, cancel = std::move(cancel)] {
    flag->store(true);
    cancel();
  };
  return h;
}

// ---- cancel handles and claims ----------------------------------------------------

void RunState::addCancel(int64_t id, HandlePtr h) {
  std::lock_guard<std::mutex> lock(cancelsMu_);
  cancels_[id] = std::move(h);
}

void RunState::dropCancel(int64_t id) {
  std::lock_guard<std::mutex> lock(cancelsMu_);
  cancels_.erase(id);
}

void RunState::cancelHandleOf(int64_t id) {
  HandlePtr h;
  {
    std::lock_guard<std::mutex> lock(cancelsMu_);
    if (auto it = cancels_.find(id); it != cancels_.end()) h = it->second;
  }
  if (h) h->cancel();
}

bool RunState::requestCancel(int64_t id) {
  std::lock_guard<std::mutex> lock(claimMu_);
  HandlePtr h;
  {
    std::lock_guard<std::mutex> cl(cancelsMu_);
    if (auto it = cancels_.find(id); it != cancels_.end()) h = it->second;
  }
  if (h) {
    h->cancel();
    return true;
  }
  if (auto it = claimed_.find(id); it != claimed_.end()) {
    it->second = true;
    return true;
  }
  return false;
}

void RunState::markClaimed(int64_t id) {
  std::lock_guard<std::mutex> lock(claimMu_);
  claimed_[id] = false;
}

void RunState::unclaim(int64_t id) {
  std::lock_guard<std::mutex> lock(claimMu_);
  claimed_.erase(id);
}

bool RunState::takeClaim(int64_t id, const std::function<bool(bool requested)>& then) {
  std::lock_guard<std::mutex> lock(claimMu_);
  bool requested = false;
  if (auto it = claimed_.find(id); it != claimed_.end()) {
    requested = it->second;
    claimed_.erase(it);
  }
  return then(requested);
}

bool RunState::begin(const Op& op, const HandlePtr& h) {
  return takeClaim(op.ID, [&](bool requested) {
    if (!requested && !finishesOnceStarted(op.Kind)) addCancel(op.ID, h);
    return requested;
  });
}

// ---- in-memory jobs and settled sources ----------------------------------------------

base::Result<int64_t> RunState::queueJob(const Insert& insert, QueuedJob job) {
  std::lock_guard<std::mutex> lock(jobsMu_);
  auto id = insert();
  if (id) jobs_[*id] = std::move(job);
  return id;
}

std::optional<RunState::QueuedJob> RunState::takeJob(int64_t id) {
  std::lock_guard<std::mutex> lock(jobsMu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  QueuedJob job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

base::Result<int64_t> RunState::insertSettled(const Insert& insert, std::optional<std::set<std::string>> settled) {
  std::unique_lock<std::mutex> lock(settledMu_, std::defer_lock);
  if (settled) lock.lock();
  auto id = insert();
  if (id && settled) settled_[*id] = std::move(*settled);
  return id;
}

bool RunState::isSettled(int64_t id, const std::string& source) {
  std::lock_guard<std::mutex> lock(settledMu_);
  auto it = settled_.find(id);
  return it != settled_.end() && it->second.contains(source);
}

void RunState::forgetSettled(int64_t id) {
  std::lock_guard<std::mutex> lock(settledMu_);
  settled_.erase(id);
}

void RunState::dropCancelled(int64_t id) {
  std::function<void()> cleanup;
  if (auto job = takeJob(id)) cleanup = std::move(job->cleanup);
  if (cleanup) cleanup();
  forgetSettled(id);
  forgetHeld(id);
}

// ---- live progress ------------------------------------------------------------------

LivePtr RunState::liveFor(int64_t id) const {
  std::lock_guard<std::mutex> lock(liveMu_);
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

void RunState::setLive(int64_t id, LivePtr lp) {
  std::lock_guard<std::mutex> lock(liveMu_);
  live_[id] = std::move(lp);
}

void RunState::dropLive(int64_t id) {
  std::lock_guard<std::mutex> lock(liveMu_);
  live_.erase(id);
}

void RunState::attachRunning(Op& op) const {
  if (LivePtr lp = liveFor(op.ID)) {
    op.BytesDone = lp->done.load();
    op.BytesTotal = lp->total.load();
    auto [done, found] = lp->objects->Load();
    op.ObjectsTotal = found;
    op.ObjectsDone = done;
  }
  if (op.Status != StatusPending) return;
  std::lock_guard<std::mutex> lock(turnsMu_);
  if (!turns_.contains(op.ID)) return;
  op.WaitReason = "storage_scan";
  if (auto it = heldSince_.find(op.ID); it != heldSince_.end()) op.WaitingSince = it->second;
}

// ---- turns on a row gate ----------------------------------------------------------------

bool RunState::addTurn(int64_t id, TurnPtr t) {
  std::lock_guard<std::mutex> lock(turnsMu_);
  turns_[id] = std::move(t);
  if (heldSince_.contains(id)) return false;
  heldSince_[id] = base::Now();
  return true;
}

bool RunState::takeTurnIf(int64_t id, const TurnPtr& t) {
  std::lock_guard<std::mutex> lock(turnsMu_);
  auto it = turns_.find(id);
  if (it == turns_.end() || it->second != t) return false;
  turns_.erase(it);
  return true;
}

void RunState::endTurn(int64_t id) {
  TurnPtr t;
  {
    std::lock_guard<std::mutex> lock(turnsMu_);
    if (auto it = turns_.find(id); it != turns_.end()) {
      t = it->second;
      turns_.erase(it);
    }
  }
  if (t) t->end();
}

void RunState::forgetHeld(int64_t id) {
  endTurn(id);
  forgetHeldSince(id);
}

void RunState::forgetHeldSince(int64_t id) {
  std::lock_guard<std::mutex> lock(turnsMu_);
  heldSince_.erase(id);
}

std::vector<int64_t> RunState::turnStorages(bool finishing) const {
  std::vector<int64_t> out;
  std::lock_guard<std::mutex> lock(turnsMu_);
  for (const auto& [id, t] : turns_) {
    if (t->finishing == finishing) out.push_back(t->storageID);
  }
  return out;
}

// ---- life ----------------------------------------------------------------------------

base::Context RunState::lifeCtx() {
  std::lock_guard<std::mutex> lock(lifeMu_);
  if (!life_) life_ = base::WithCancel(base::Background());
  return life_->first;
}

void RunState::stopBackground() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(lifeMu_);
    if (life_) cancel = life_->second;
    life_.reset();
  }
  if (cancel) cancel();
  bg_.Wait();
}

}  // namespace tavmo::ops
