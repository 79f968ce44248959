// A one-time signal: Notify sets it and wakes every waiter; waits end when
// it is set, when their time is up or when their context ends.
//
// Copies share one signal, so a waiter may hold a copy while the owner
// replaces its own with a fresh Wake. Every operation is thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/time.h"

namespace tavmo::base {

class Wake {
 public:
  Wake() : s_(std::make_shared<State>()) {}

  // Sets the signal; later calls change nothing.
  void Notify() const {
    {
      std::lock_guard lock(s_->mu);
      s_->set = true;
    }
    s_->cv.notify_all();
  }
  bool Notified() const {
    std::lock_guard lock(s_->mu);
    return s_->set;
  }
  // Whether the signal was set within d.
  bool WaitFor(Duration d) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [this] { return s_->set; });
  }
  // Waits until the signal is set or ctx ends; whether it was set.
  bool Wait(const Context& ctx) const {
    CancelRegistration reg = ctx.OnCancel([s = s_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    bool set;
    {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return s_->set || ctx.Done(); });
      set = s_->set;
    }
    reg.Unregister();
    return set;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tavmo::base
