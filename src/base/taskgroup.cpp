#include "base/taskgroup.h"

#include <exception>

#include "base/log.h"

namespace tavmo::base {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  running_++;
  threads_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      DefaultLogger().Error("task: panic", {{"task", name}, {"err", std::string(e.what())}});
    } catch (...) {
      DefaultLogger().Error("task: panic", {{"task", name}, {"err", "unknown exception"}});
    }
    std::lock_guard l(mu_);
    running_--;
  });
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    if (ts.empty()) return;
    for (auto& t : ts) {
      if (t.joinable()) t.join();
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tavmo::base
