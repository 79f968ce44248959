// Worker threads for handlers: small stacks, grown on demand up to a cap,
// retired after 10 s idle (four stay). A posted task starts at once on an idle
// thread or a new one while the cap allows; only at the cap does it queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmo::http {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(int max_workers, size_t stack_bytes);

  void Post(std::function<void()> fn);
  // Asks every thread to end once idle; waits up to deadline for the idle
  // ones to go and returns the threads still busy (left detached).
  int Stop(std::chrono::steady_clock::duration deadline);
  int Threads();
  // Tasks waiting for a thread.
  size_t Queued();

 private:
  void Spawn();  // mu_ held
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> q_;
  int idle_ = 0, threads_ = 0;
  int max_;
  size_t stack_;
  bool stop_ = false;
};

}  // namespace tavmo::http
