// Waits for a condition a test checks: true once cond() holds, false when
// limit passed first. Checks every 50 ms.
#pragma once

#include <chrono>
#include <thread>

namespace tavmo::testproc {

template <class F>
bool Within(std::chrono::seconds limit, F cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace tavmo::testproc
