#include "lib/http/worker_pool.h"

#include <pthread.h>

#include <algorithm>

namespace tavmo::http {

WorkerPool::WorkerPool(int max_workers, size_t stack_bytes) : max_(std::max(1, max_workers)), stack_(stack_bytes) {}

void WorkerPool::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  q_.push_back(std::move(fn));
  // Each idle thread takes one task: wake one while the queue holds no
  // more tasks than there are idle threads, else start another.
  if (q_.size() <= static_cast<size_t>(idle_)) {
    cv_.notify_one();
    return;
  }
  if (threads_ < max_ && !stop_) Spawn();
}

void WorkerPool::Spawn() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread keeps the pool alive: a thread left busy at Stop may end
  // after the server is gone.
  auto* self = new std::shared_ptr<WorkerPool>(shared_from_this());
  pthread_t t;
  threads_++;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::shared_ptr<WorkerPool>> keep(static_cast<std::shared_ptr<WorkerPool>*>(p));
        (*keep)->Loop();
        return nullptr;
      },
      self);
  if (rc != 0) {
    threads_--;
    delete self;
  }
  pthread_attr_destroy(&attr);
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (q_.empty()) {
      if (stop_) break;
      idle_++;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stop_ || !q_.empty(); });
      idle_--;
      if (!woke && threads_ > 4) break;
      continue;
    }
    auto fn = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  threads_--;
  done_cv_.notify_all();
}

int WorkerPool::Stop(std::chrono::steady_clock::duration deadline) {
  std::unique_lock lock(mu_);
  stop_ = true;
  q_.clear();
  cv_.notify_all();
  done_cv_.wait_for(lock, deadline, [&] { return threads_ == 0; });
  return threads_;
}

int WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t WorkerPool::Queued() {
  std::lock_guard lock(mu_);
  return q_.size();
}

}  // namespace tavmo::http
