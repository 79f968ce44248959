// A group of background threads started together and waited for together.
//
// Go(name, fn) starts fn on its own thread; Wait joins every thread started
// so far. A service that owns loops keeps a TaskGroup, starts its loops with
// the root context, and on Stop cancels that context and calls Wait. An
// exception escaping a task is caught and logged, never crashing the
// process. Go and Wait are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
  // Threads not joined yet: finished ones are joined by the next Go, so a
  // long-lived group keeps no handles of tasks that ended long ago.
  size_t Handles() const;

 private:
  void reap();
  mutable std::mutex mu_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
  uint64_t next_id_ = 0;
  size_t running_ = 0;
};

}  // namespace tavmo::base
