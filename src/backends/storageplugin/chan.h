// A bounded queue between one producing task and one receiver: the
// producer waits while it is full, the receiver while it is empty; the
// producer closes it at the end of its stream, and a receiver that goes
// away lets a waiting producer go. Every member is thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "base/context.h"

namespace tavmo::storageplugin {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  // Waits for room; false (nothing queued) when ctx ended, the queue was
  // closed or its receiver left first.
  bool Push(const base::Context& ctx, T v) {
    base::CancelRegistration reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    bool queued = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return q_.size() < cap_ || closed_ || left_ || ctx.Done(); });
      if (!closed_ && !left_ && !ctx.Done()) {
        q_.push_back(std::move(v));
        queued = true;
      }
    }
    reg.Unregister();
    cv_.notify_all();
    return queued;
  }

  // No more items come; the receiver still gets those queued.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The receiver is gone: queued items are dropped, pushes fail.
  void Leave() {
    {
      std::lock_guard lock(mu_);
      left_ = true;
      q_.clear();
    }
    cv_.notify_all();
  }

  bool Left() const {
    std::lock_guard lock(mu_);
    return left_;
  }

  // Waits for the next item; false once the queue is closed and empty.
  bool Next(T& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return true;
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  bool left_ = false;
};

}  // namespace tavmo::storageplugin
