// A group of background threads started together and waited for together.
//
// Go(name, fn) starts fn on its own thread; Wait joins every thread started
// so far. A service that owns loops keeps a TaskGroup, starts its loops with
// the root context, and on Stop cancels that context and calls Wait. An
// exception escaping a task is caught and logged, never crashing the
// process. Go and Wait are thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavmo::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // waits

  void Go(std::string name, std::function<void()> fn);
  void Wait();
  size_t Running() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;
};

}  // namespace tavmo::base
