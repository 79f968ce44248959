// One timer thread for many short deadlines: a min-heap of deadlines, each
// with a handle that cancels it. The realtime hub arms one deadline per
// room, per watch and for its access notices here instead of a thread or a
// task per timer.
//
// Cancel never waits for a callback that is already running (callbacks
// take their owner's mutex, which the canceller may hold); a callback that
// runs late must find nothing to do by itself, so each owner checks that
// the handle it fires under is still the one it armed.
//
// A scheduler made with a ManualClock has no thread: Advance moves the
// clock and runs, in the calling thread, every callback whose deadline is
// reached, each with the clock set to its own deadline, so timing is tested
// to the nanosecond without sleeping.
//
// Thread safety: every operation may be called from any thread, callbacks
// included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavmo::realtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using NowFunc = std::function<SteadyTime()>;

// A clock that moves only when told. It starts one hour after the steady
// clock's epoch, so that "long ago" is representable.
class ManualClock {
 public:
  ManualClock();
  SteadyTime Now() const;
  void Set(SteadyTime t);

 private:
  mutable std::mutex mu_;
  SteadyTime now_;
};

class Scheduler {
 public:
  // 0 is never a live handle.
  using Handle = uint64_t;

  // The steady clock and a timer thread of its own.
  Scheduler();
  // Time from clock; deadlines run only in Advance.
  explicit Scheduler(std::shared_ptr<ManualClock> clock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  SteadyTime Now() const;
  // Runs fn once, at now + after (at once when after is not positive),
  // with the handle After returned, so that its owner can tell whether it
  // is still the deadline it armed.
  using Callback = std::function<void(Handle)>;
  Handle After(std::chrono::nanoseconds after, Callback fn);
  // Forgets a deadline that has not started; returns at once either way.
  void Cancel(Handle h);
  // Manual clock only: moves it by d, running what falls due in order.
  void Advance(std::chrono::nanoseconds d);
  // Deadlines armed and not yet run or cancelled.
  size_t Pending() const;
  // Ends the timer thread; deadlines not yet reached never run.
  void Stop();

 private:
  struct slot {
    SteadyTime at;
    uint64_t seq;
    Handle id;
    bool operator>(const slot& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  bool popDueLocked(SteadyTime upto, Callback* fn, Handle* id, SteadyTime* at);
  void loop();

  std::shared_ptr<ManualClock> manual_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<slot> heap_;
  std::unordered_map<Handle, Callback> live_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavmo::realtime
