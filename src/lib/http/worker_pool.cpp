#include "lib/http/worker_pool.h"

#include <pthread.h>

#include <algorithm>

namespace tavmo::http {

namespace {

constexpr int kKeptThreads = 4;

// The pool whose task runs on this thread, and whether it detached.
thread_local WorkerPool* tls_pool = nullptr;
thread_local bool tls_detached = false;

}  // namespace

WorkerPool::WorkerPool(int max_workers, size_t stack_bytes) : max_(std::max(1, max_workers)), stack_(stack_bytes) {}

void WorkerPool::Post(std::string_view lane, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  size_t key = std::hash<std::string_view>{}(lane);
  auto& l = lanes_[key];
  l.q.push_back(std::move(fn));
  if (!l.listed) {
    l.listed = true;
    turns_.push_back(key);
  }
  size_t queued = queued_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Each idle thread takes one task: wake one while the queue holds no
  // more tasks than there are idle threads, else start another.
  if (queued <= static_cast<size_t>(idle_)) {
    cv_.notify_one();
    return;
  }
  if (threads_ < max_ && !stop_) Spawn();
}

std::function<void()> WorkerPool::Take() {
  size_t key = turns_.front();
  turns_.pop_front();
  auto it = lanes_.find(key);
  auto fn = std::move(it->second.q.front());
  it->second.q.pop_front();
  if (it->second.q.empty()) {
    lanes_.erase(it);
  } else {
    turns_.push_back(key);  // the lane's next task waits for the others' turns
  }
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return fn;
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
  tls_pool = this;
  std::unique_lock lock(mu_);
  while (true) {
    if (queued_.load(std::memory_order_relaxed) == 0) {
      if (stop_) break;
      idle_++;
      auto ready = [&] { return stop_ || queued_.load(std::memory_order_relaxed) > 0; };
      bool woke = true;
      if (threads_ > kKeptThreads) {
        woke = cv_.wait_for(lock, std::chrono::seconds(10), ready);
      } else {
        cv_.wait(lock, ready);  // a kept thread sleeps until work comes
      }
      idle_--;
      if (!woke && threads_ > kKeptThreads) break;
      continue;
    }
    auto fn = Take();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    if (tls_detached) {
      detached_--;
      done_cv_.notify_all();
      tls_pool = nullptr;
      return;
    }
  }
  threads_--;
  tls_pool = nullptr;
  done_cv_.notify_all();
}

bool WorkerPool::Detach() {
  if (tls_pool != this || tls_detached) return false;
  std::lock_guard lock(mu_);
  tls_detached = true;
  threads_--;
  detached_++;
  // Another thread takes this one's place for tasks already waiting.
  if (queued_.load(std::memory_order_relaxed) > static_cast<size_t>(idle_) && threads_ < max_ && !stop_) Spawn();
  done_cv_.notify_all();
  return true;
}

int WorkerPool::Stop(std::chrono::steady_clock::duration deadline) {
  std::unique_lock lock(mu_);
  stop_ = true;
  lanes_.clear();
  turns_.clear();
  queued_ = 0;
  cv_.notify_all();
  done_cv_.wait_for(lock, deadline, [&] { return threads_ == 0; });
  return threads_;
}

int WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

int WorkerPool::Detached() {
  std::lock_guard lock(mu_);
  return detached_;
}

size_t WorkerPool::Queued() {
  return queued_.load(std::memory_order_relaxed);
}

}  // namespace tavmo::http
