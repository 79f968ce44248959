// Worker threads for handlers: small stacks, grown on demand up to a cap,
// retired after 10 s idle (four stay, asleep until work comes). A posted
// task starts at once on an idle thread or a new one while the cap allows;
// only at the cap does it queue, and queued tasks are taken from their
// lanes (one per client) in turn, so that one client's many connections
// cannot push another client's requests back. A task for an idle thread
// is handed to that thread and it alone is woken (the one idle last
// first), so a wake-up never waits for the pool's lock.
// A task that keeps its thread for good (a taken-over connection) calls
// Detach: the thread leaves the cap and another may start in its place.
// A task about to wait for a client (the next bytes of a request body)
// calls Park, and Resume once they came: while parked its thread does not
// count toward the cap, so clients that stall their bodies never keep
// runnable requests waiting. A thread back from a park while the pool is
// over its cap ends once its task does; when the last thread of such a
// surge (or the last above the four kept ones) ends, the memory the
// surge's threads freed is handed back to the system (malloc_trim).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tavmo::http {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(int max_workers, size_t stack_bytes);

  // lane names who the task serves (the client's address); tasks of one
  // lane run in the order posted.
  void Post(std::string_view lane, std::function<void()> fn);
  void Post(std::function<void()> fn) { Post({}, std::move(fn)); }
  // Called from a task: its thread stops counting toward the cap and ends
  // when the task returns. False when not called from a task of this pool.
  bool Detach();
  // Called from a task about to wait on a client: its thread leaves the
  // cap until Resume, and another may start for tasks waiting. False (and
  // nothing to resume) when not called from a task of this pool, or one
  // parked or detached already.
  bool Park();
  // After a Park that answered true, on the same thread.
  void Resume();
  // Threads parked now.
  int Parked();
  // Asks every thread to end once idle; waits up to deadline for the idle
  // ones to go and returns the threads still busy (left detached).
  int Stop(std::chrono::steady_clock::duration deadline);
  // Threads counting toward the cap (busy or idle).
  int Threads();
  // The cap.
  int Cap() const { return max_; }
  // Tasks waiting for a thread.
  size_t Queued();
  // Whether tasks wait for a thread (no lock).
  bool Backlogged() const { return queued_.load(std::memory_order_relaxed) > 0; }
  int Detached();

 private:
  struct Lane {
    std::deque<std::function<void()>> q;
    bool listed = false;  // in turns_
  };
  // An idle thread, on its own stack; listed in idle_head_ while it waits.
  struct Idle {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;             // m: handed over
    std::function<void()> task;  // handed over with go (empty: stop)
    bool handed = false;         // mu_: taken off the list for a task or stop
    Idle* next = nullptr;
    void Wake();
  };
  void Spawn();  // mu_ held
  void Loop();
  std::function<void()> Take();  // mu_ held, queued_ > 0
  void Enqueue(std::string_view lane, std::function<void()> fn);  // mu_ held
  // Waits on me (mu_ held, released while waiting); false when it timed
  // out with nothing handed over.
  bool WaitIdle(std::unique_lock<std::mutex>& lock, Idle& me);

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::unordered_map<size_t, Lane> lanes_;  // by the lane name's hash
  std::deque<size_t> turns_;                // lanes with tasks, in turn
  std::atomic<size_t> queued_{0};
  Idle* idle_head_ = nullptr;  // the idle threads, the one idle last first
  int idle_ = 0, threads_ = 0, detached_ = 0, parked_ = 0;
  int max_;
  size_t stack_;
  bool stop_ = false;
};

}  // namespace tavmo::http
