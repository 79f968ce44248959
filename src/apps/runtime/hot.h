// The warm pool of a compiled app: instances kept started for the exports
// that answer visitors while they wait (routes and the link shortener),
// each serving one call at a time and reused up to 10,000 calls. The pool
// bounds how many instances an app holds and how many callers queue behind
// them and for how long, and its breaker stops calling an app for a while
// when half of its last 20 calls failed, letting one trial call through
// afterwards.
//
// A pool and its breaker are safe for concurrent use.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/wasmkernel/kernel.h"

namespace tavmo::runtime {

class Compiled;

// Calls an instance serves before it is closed.
inline constexpr int64_t kMaxWarmCalls = 10000;
// How long an open breaker refuses calls.
inline constexpr base::Duration kBreakerPause = std::chrono::seconds(30);

// The pool size for the route pool setting: the setting when above zero,
// else half the usable processors; within 1 to 16.
int64_t PoolSize(int64_t setting, int64_t processors);

class Breaker {
 public:
  // Whether a call may go ahead now; *trial is set for the one call let
  // through an open breaker whose pause has passed.
  bool Allow(base::Time now, bool* trial = nullptr);
  // The outcome of a call that reached an instance.
  void Record(base::Time now, bool failed);
  // A trial call ended before it reached an instance: the next call may be
  // the trial.
  void Abandon();

  enum class State { kClosed, kOpen, kHalfOpen, kTrial };
  State StateAt(base::Time now) const;

 private:
  static constexpr int kRing = 20;
  mutable std::mutex mu_;
  std::array<bool, kRing> ring_{};
  int n_ = 0, next_ = 0, fails_ = 0;
  base::Time openUntil_{};
  bool probing_ = false;
};

class HotPool {
 public:
  HotPool(Compiled& c, int64_t size, std::function<base::Time()> now);
  ~HotPool();

  // Calls the export on a warm instance: busy when the breaker refuses,
  // when every instance is in use and the queue is full, or when none
  // comes within wait (or before ctx ends); else the call's answer, as
  // Compiled::Call answers.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view name, std::string_view input,
                                 base::Duration limit, base::Duration wait);
  // Closes the idle instances; those in use close when their calls end.
  void Close();

  int64_t Size() const { return size_; }
  // Instances started so far, and those alive now.
  int64_t Started() const;
  int64_t Alive() const;
  // Instances serving a call now.
  int64_t InUse() const;
  // Callers waiting for an instance now.
  int64_t Waiting() const;
  Breaker& breaker() { return br_; }

 private:
  struct warm {
    std::unique_ptr<wasmkernel::Plugin> inst;
    int64_t calls = 0;
  };
  base::Result<std::unique_ptr<warm>> acquire(const base::Context& ctx, base::Duration wait);
  base::Result<std::unique_ptr<warm>> start(const base::Context& ctx);
  void release(std::unique_ptr<warm> w, bool keep);

  Compiled& c_;
  const int64_t size_, queue_;
  std::function<base::Time()> now_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<warm>> idle_;
  int64_t slots_ = 0, waiting_ = 0, started_ = 0;
  bool closed_ = false;
  Breaker br_;
};

}  // namespace tavmo::runtime
