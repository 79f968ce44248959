// Calls a drawer (the office drawer, an app) on a thread of its own and
// waits for its answer only as long as the caller's context lives: a
// drawer that ignores its context cannot hold the caller, or the slot the
// caller holds, past the deadline. Its late answer is dropped when it
// comes; whatever the call needs must be owned by the callable.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::thumb {

// The drawer's answer, or none when ctx ended first. An exception thrown by
// the drawer is thrown again here, on the caller's thread.
template <class F>
std::optional<base::Result<std::string>> callWithin(const base::Context& ctx, F f) {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::string>> out;
    std::exception_ptr fault;
    bool done = false;
  };
  auto s = std::make_shared<shared>();
  std::thread([s, f = std::move(f)]() mutable {
    std::optional<base::Result<std::string>> out;
    std::exception_ptr fault;
    try {
      out = f();
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard l(s->mu);
    s->out = std::move(out);
    s->fault = fault;
    s->done = true;
    s->cv.notify_all();
  }).detach();
  base::CancelRegistration reg = ctx.OnCancel([s] {
    std::lock_guard l(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock l(s->mu);
  s->cv.wait(l, [&] { return s->done || ctx.Done(); });
  bool done = s->done;
  std::optional<base::Result<std::string>> out = std::move(s->out);
  std::exception_ptr fault = s->fault;
  l.unlock();
  reg.Unregister();
  if (!done) return std::nullopt;
  if (fault) std::rethrow_exception(fault);
  return out;
}

}  // namespace tavmo::thumb
