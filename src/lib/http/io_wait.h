// Waiting from a blocking thread for one asynchronous operation run on an
// I/O thread: the HTTP server's connections and the WebSocket layer start
// an operation on the stream's executor and wait for its completion here.
// It names Boost's error code, so only source files of those layers include
// it, never a header that other packages include.
//
// A Waiter is safe for concurrent use: the I/O thread sets it, one blocking
// thread waits on it.
#pragma once

#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tavmo::http {

// One waiter per call: each operation gets its own, so two calls waiting
// on one connection (a body read and an answer write) never share a slot.
// The first Set wins; Abort lets a thread go when the I/O threads stopped.
class Waiter {
 public:
  void Set(boost::system::error_code ec, size_t n) {
    std::lock_guard lock(mu_);
    if (done_) return;
    ec_ = ec;
    n_ = n;
    done_ = true;
    cv_.notify_all();
  }
  std::pair<boost::system::error_code, size_t> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return {ec_, n_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  boost::system::error_code ec_;
  size_t n_ = 0;
};

}  // namespace tavmo::http
