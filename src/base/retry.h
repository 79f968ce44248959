// Writes that must not be lost to a busy database (SQLite's write lock, a
// dropped connection): the record of a finished job, an operation's end.
// RetryFor calls a write again, waiting longer each time, until it
// succeeds or the time allowed has passed.
//
// Stateless; safe to call from any thread (it sleeps on the caller's).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/time.h"

namespace tavmo::base {

// Calls write until it answers success or `limit` has passed since the
// first call, sleeping 20 ms after the first failure and twice as long
// after each further one (at most 1 s). Answers the last result. write
// returns a Status or any Result.
template <class F>
auto RetryFor(Duration limit, F&& write) -> decltype(write()) {
  Duration wait = milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = write();
    if (r || std::chrono::steady_clock::now() >= until) return r;
    std::this_thread::sleep_for(std::min(wait, Duration(until - std::chrono::steady_clock::now())));
    wait = std::min<Duration>(wait * 2, seconds(1));
  }
}

}  // namespace tavmo::base
