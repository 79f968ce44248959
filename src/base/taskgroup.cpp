#include "base/taskgroup.h"

#include <exception>

#include "base/log.h"

namespace tavmo::base {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;  // Wait took it
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();  // each has returned from its task already
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  reap();
  std::lock_guard lock(mu_);
  running_++;
  uint64_t id = next_id_++;
  threads_.emplace(id, [this, id, name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      DefaultLogger().Error("task: panic", {{"task", name}, {"err", std::string(e.what())}});
    } catch (...) {
      DefaultLogger().Error("task: panic", {{"task", name}, {"err", "unknown exception"}});
    }
    std::lock_guard l(mu_);
    running_--;
    finished_.push_back(id);
  });
}

void TaskGroup::Wait() {
  for (;;) {
    std::map<uint64_t, std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    if (ts.empty()) return;
    for (auto& [id, t] : ts) {
      if (t.joinable()) t.join();
    }
  }
}

size_t TaskGroup::Handles() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tavmo::base
