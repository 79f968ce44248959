#include "lib/http/worker_pool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>

namespace tavmo::http {

namespace {

constexpr int kKeptThreads = 4;

// The pool whose task runs on this thread, and whether it detached.
thread_local WorkerPool* tls_pool = nullptr;
thread_local bool tls_detached = false;
thread_local bool tls_parked = false;

}  // namespace

WorkerPool::WorkerPool(int max_workers, size_t stack_bytes) : max_(std::max(1, max_workers)), stack_(stack_bytes) {}

void WorkerPool::Post(std::string_view lane, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (idle_head_ != nullptr && !stop_) {
    // Queued tasks keep their turn: the idle thread takes the next one.
    if (queued_.load(std::memory_order_relaxed) > 0) {
      Enqueue(lane, std::move(fn));
      fn = Take();
    }
    Idle* w = idle_head_;
    idle_head_ = w->next;
    idle_--;
    w->handed = true;
    w->task = std::move(fn);
    lock.unlock();
    w->Wake();
    return;
  }
  Enqueue(lane, std::move(fn));
  if (threads_ < max_ && !stop_) Spawn();
}

void WorkerPool::Enqueue(std::string_view lane, std::function<void()> fn) {
  size_t key = std::hash<std::string_view>{}(lane);
  auto& l = lanes_[key];
  l.q.push_back(std::move(fn));
  if (!l.listed) {
    l.listed = true;
    turns_.push_back(key);
  }
  queued_.fetch_add(1, std::memory_order_relaxed);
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

// Notified under m: the thread cannot see go, run and end (its Idle with
// it) before the notify is done.
void WorkerPool::Idle::Wake() {
  std::lock_guard lock(m);
  go = true;
  cv.notify_one();
}

bool WorkerPool::WaitIdle(std::unique_lock<std::mutex>& lock, Idle& me) {
  me.handed = false;
  me.next = idle_head_;
  idle_head_ = &me;
  idle_++;
  // A kept thread sleeps until work comes; others retire after 10 s.
  const bool kept = threads_ <= kKeptThreads;
  lock.unlock();
  {
    std::unique_lock own(me.m);
    auto ready = [&] { return me.go; };
    if (kept) me.cv.wait(own, ready);
    else me.cv.wait_for(own, std::chrono::seconds(10), ready);
    if (me.go) {
      me.go = false;
      return true;
    }
  }
  lock.lock();
  if (me.handed) {
    // Handed a task (or the stop) just as the wait ended.
    lock.unlock();
    std::unique_lock own(me.m);
    me.cv.wait(own, [&] { return me.go; });
    me.go = false;
    return true;
  }
  for (Idle** p = &idle_head_; *p != nullptr; p = &(*p)->next)
    if (*p == &me) {
      *p = me.next;
      break;
    }
  idle_--;
  return false;
}

void WorkerPool::Loop() {
  tls_pool = this;
  Idle me;
  std::unique_lock lock(mu_);
  while (true) {
    std::function<void()> fn;
    if (queued_.load(std::memory_order_relaxed) > 0) {
      fn = Take();
      lock.unlock();
    } else {
      if (stop_) break;
      if (!WaitIdle(lock, me)) {
        // Timed out (mu_ held again).
        if (threads_ > kKeptThreads) break;
        continue;
      }
      // Woken with a task, or with none at Stop.
      fn = std::move(me.task);
      me.task = nullptr;
      if (!fn) {
        lock.lock();
        continue;
      }
    }
    fn();
    fn = nullptr;
    lock.lock();
    if (tls_detached) {
      detached_--;
      done_cv_.notify_all();
      tls_pool = nullptr;
      return;
    }
    // Over the cap since parked threads came back while others had taken
    // their place: the thread that is free goes now.
    if (threads_ > max_) break;
  }
  threads_--;
  tls_pool = nullptr;
  // The last thread of a surge leaves: what the surge's threads freed
  // (each had a malloc arena of its own) goes back to the system rather
  // than staying resident until the arenas are used again.
  const bool surge_over = !stop_ && parked_ == 0 && (threads_ == max_ || threads_ == kKeptThreads);
  done_cv_.notify_all();
  lock.unlock();
  if (surge_over) (void)::malloc_trim(0);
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

bool WorkerPool::Park() {
  if (tls_pool != this || tls_detached || tls_parked) return false;
  std::lock_guard lock(mu_);
  tls_parked = true;
  threads_--;
  parked_++;
  if (queued_.load(std::memory_order_relaxed) > static_cast<size_t>(idle_) && threads_ < max_ && !stop_) Spawn();
  return true;
}

void WorkerPool::Resume() {
  if (tls_pool != this || !tls_parked) return;
  std::lock_guard lock(mu_);
  tls_parked = false;
  parked_--;
  // Back in the cap, above it for a while when others took its place:
  // threads above the kept ones retire once idle.
  threads_++;
}

int WorkerPool::Parked() {
  std::lock_guard lock(mu_);
  return parked_;
}

int WorkerPool::Stop(std::chrono::steady_clock::duration deadline) {
  std::unique_lock lock(mu_);
  stop_ = true;
  lanes_.clear();
  turns_.clear();
  queued_ = 0;
  while (idle_head_ != nullptr) {
    Idle* w = idle_head_;
    idle_head_ = w->next;
    idle_--;
    w->handed = true;
    w->Wake();
  }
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
