#include "backends/jobpool/ordered.h"

#include <algorithm>

#include "base/log.h"

namespace tavmo::jobpool {

Ordered::Ordered(std::string name, size_t workers, size_t capacity)
    : workers_(workers == 0 ? 1 : workers),
      capacity_(capacity == 0 ? 1 : capacity),
      pool_(std::move(name), workers_, capacity_) {}

Ordered::~Ordered() {
  Drain();
  pool_.Close();
}

bool Ordered::headEverywhere(const JobPtr& j) const {
  for (const auto& k : j->keys) {
    auto it = lines_.find(k);
    if (it == lines_.end() || it->second.empty() || it->second.front() != j) return false;
  }
  return true;
}

bool Ordered::start(const JobPtr& j) {
  // The pool holds as many jobs as may be pending, so only a closed pool
  // refuses one counted here.
  j->started = true;
  return pool_.TryGo([this, j] {
    try {
      j->fn();
    } catch (...) {
      base::DefaultLogger().Warn("jobpool: ordered job panic", {{"recover", PanicText(std::current_exception())}});
    }
    finish(j);
  });
}

void Ordered::unlink(const JobPtr& j, std::vector<JobPtr>* next) {
  for (const auto& k : j->keys) {
    auto it = lines_.find(k);
    if (it == lines_.end()) continue;
    auto& line = it->second;
    line.erase(std::remove(line.begin(), line.end(), j), line.end());
    if (line.empty()) {
      lines_.erase(it);
    } else if (next) {
      next->push_back(line.front());
    }
  }
  --pending_;
  if (pending_ == 0) idle_.notify_all();
}

bool Ordered::Go(std::vector<std::string> keys, std::function<void()> fn) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto j = std::make_shared<Job>();
  j->keys = std::move(keys);
  j->fn = std::move(fn);
  std::lock_guard lk(mu_);
  if (pending_ >= capacity_) return false;
  ++pending_;
  for (const auto& k : j->keys) lines_[k].push_back(j);
  if (headEverywhere(j) && !start(j)) {
    unlink(j, nullptr);
    return false;
  }
  return true;
}

void Ordered::finish(const JobPtr& j) {
  std::vector<JobPtr> refused;
  {
    std::lock_guard lk(mu_);
    std::vector<JobPtr> next;
    unlink(j, &next);
    for (const auto& n : next)
      if (!n->started && headEverywhere(n) && !start(n)) refused.push_back(n);
  }
  for (const auto& n : refused) {
    base::DefaultLogger().Warn("jobpool: ordered job dropped by a closed pool");
    finish(n);
  }
}

size_t Ordered::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void Ordered::Drain() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return pending_ == 0; });
}

}  // namespace tavmo::jobpool
