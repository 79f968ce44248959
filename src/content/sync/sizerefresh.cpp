#include "content/sync/sizerefresh.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace tavmo::sync {

std::string cleanDir(std::string_view path) {
  std::string_view t = base::Trim(base::TrimSpace(path), "/");
  if (t.empty() || t == ".") return {};
  std::string c = base::CleanPath("/" + std::string(t));
  return c == "/" ? std::string() : c.substr(1);
}

SizeRefresher::SizeRefresher(RecomputeFunc recompute, std::shared_ptr<realtime::Emitter> emit, base::Duration quiet,
                             base::Duration max_wait, base::Duration timeout, base::Logger log)
    : recompute_(std::move(recompute)),
      emit_(std::move(emit)),
      quiet_(quiet),
      maxWait_(max_wait),
      timeout_(timeout),
      log_(std::move(log)) {
  std::tie(root_, cancel_) = base::WithCancel(base::Background());
  tasks_.Go("sync: folder sizes", [this] { timers(); });
}

SizeRefresher::~SizeRefresher() { Stop(); }

void SizeRefresher::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  cancel_();
  tasks_.Wait();
}

void SizeRefresher::Touch(int64_t storage_id, std::string_view path) {
  if (storage_id < 1) return;
  std::string dir = cleanDir(path);
  std::lock_guard lk(mu_);
  if (stopping_) return;
  // A change made while the storage's recompute runs opens the next burst,
  // which waits as any other and starts once that recompute has ended.
  const auto now = clock::now();
  auto it = pending_.find(storage_id);
  if (it != pending_.end()) {
    burst& b = it->second;
    b.dirs.insert(std::move(dir));
    auto left = std::max(clock::duration::zero(), b.first + maxWait_ - now);
    b.due = now + std::min<clock::duration>(quiet_, left);
  } else {
    pending_.emplace(storage_id, burst{now, now + quiet_, {std::move(dir)}});
  }
  cv_.notify_all();
}

void SizeRefresher::timers() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // The next burst due among storages whose recompute is not running.
    auto next = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (running_.contains(it->first)) continue;
      if (next == pending_.end() || it->second.due < next->second.due) next = it;
    }
    if (next == pending_.end()) {
      cv_.wait(lk);
      continue;
    }
    if (next->second.due > clock::now()) {
      cv_.wait_until(lk, next->second.due);
      continue;
    }
    const int64_t id = next->first;
    std::set<std::string> dirs = std::move(next->second.dirs);
    pending_.erase(next);
    running_.insert(id);
    tasks_.Go("sync: folder size refresh", [this, id, dirs = std::move(dirs)]() mutable { fire(id, std::move(dirs)); });
  }
}

void SizeRefresher::fire(int64_t storage_id, std::set<std::string> paths) {
  auto [ctx, cancel] = base::WithTimeout(root_, timeout_);
  base::Status done = recompute_ ? recompute_(ctx, storage_id, paths) : base::Ok();
  cancel();
  if (!done) {
    log_.Warn("folder size refresh failed", {{"storage_id", storage_id}, {"err", done.error()}});
  } else {
    announce(storage_id, paths);
  }
  {
    std::lock_guard lk(mu_);
    running_.erase(storage_id);
    // A recompute told only these folders: one that failed leaves them as
    // they were, and no later burst names them again, so they go into the
    // storage's next burst, which a failure makes wait the longest wait.
    if (!done && !stopping_) {
      auto it = pending_.find(storage_id);
      if (it != pending_.end()) {
        it->second.dirs.merge(paths);
      } else {
        const auto now = clock::now();
        pending_.emplace(storage_id, burst{now, now + maxWait_, std::move(paths)});
      }
    }
  }
  cv_.notify_all();
}

void SizeRefresher::announce(int64_t storage_id, const std::set<std::string>& paths) {
  if (!emit_) return;
  std::set<std::string> said;
  for (const auto& p : paths) {
    std::string dir = p;
    for (;;) {
      if (said.insert(dir).second) emit_->EmitChange(storage_id, dir, realtime::ChangeEvent{"modify", "", "", true});
      if (dir.empty()) break;
      auto slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
  }
}

namespace {

class sizeTouchingEmitter final : public realtime::Emitter {
 public:
  sizeTouchingEmitter(std::shared_ptr<realtime::Emitter> inner, std::shared_ptr<SizeRefresher> sizes)
      : inner_(std::move(inner)), sizes_(std::move(sizes)) {}
  void EmitChange(int64_t storage_id, const std::string& path, const realtime::ChangeEvent& ev) override {
    if (inner_) inner_->EmitChange(storage_id, path, ev);
    if (sizes_) sizes_->Touch(storage_id, path);
  }

 private:
  std::shared_ptr<realtime::Emitter> inner_;
  std::shared_ptr<SizeRefresher> sizes_;
};

}  // namespace

std::shared_ptr<realtime::Emitter> SizeRefresher::Wrap(std::shared_ptr<realtime::Emitter> inner) {
  return std::make_shared<sizeTouchingEmitter>(std::move(inner), shared_from_this());
}

}  // namespace tavmo::sync
