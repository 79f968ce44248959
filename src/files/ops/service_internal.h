// Pieces of the operations service shared by its source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "files/ops/service.h"

namespace tavmo::ops {

// An operation's end record meeting a busy catalogue is written again for
// this long.
inline constexpr base::Duration kOpEndRetry = base::seconds(30);

// A lane's wake-up: a queue of capacity 1 fed by sends that never block.
struct Service::wakeQueue {
  std::mutex mu;
  std::condition_variable cv;
  bool full = false;
  // The catalogue's data version this lane last saw; none when the engine
  // cannot tell (the lane then finds other processes' rows by its poll).
  std::optional<uint64_t> seen;
  uint64_t seenOn = 0;  // the connection it was read on
  bool versionless = false;

  void send() {
    {
      std::lock_guard<std::mutex> lock(mu);
      full = true;
    }
    cv.notify_all();
  }
  void nudge() {
    { std::lock_guard<std::mutex> lock(mu); }
    cv.notify_all();
  }
};

// Closed once by Stop; the lanes see it between drains and claims.
struct Service::stopSignal {
  std::atomic<bool> closed{false};
  std::atomic<bool> ctxEnded{false};  // the context Run was given ended
  bool over() const { return closed.load() || ctxEnded.load(); }
};

// A waiting turn of one operation on its storage's row gate.
struct Service::turn {
  std::function<void()> release;  // the want's release, then the wait's cancel
  std::atomic<bool> ended{false};
  int64_t storageID = 0;
  bool finishing = false;

  void end() {
    if (!ended.exchange(true) && release) release();
  }
};

// Counts running tasks; Wait returns once none is left.
struct Service::waitGroup {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;

  void add() {
    std::lock_guard<std::mutex> lock(mu);
    n++;
  }
  void done() {
    {
      std::lock_guard<std::mutex> lock(mu);
      n--;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return n <= 0; });
  }
  // False when d passed first.
  bool waitFor(base::Duration d) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, d, [&] { return n <= 0; });
  }
};

// The text of a skip reason, used in messages.
std::string skipReasonText(std::string_view reason);

}  // namespace tavmo::ops
