#pragma once

#include <chrono>

namespace tavmo::base {

// A busy wait for something another thread does within microseconds,
// where sleeping and being woken would cost more: calls done() until it
// is true (then answers true) or about d has passed or give_up() is true
// (then false). The clock and give_up() are read every 64 turns.
template <class Done, class GiveUp>
bool SpinFor(std::chrono::nanoseconds d, Done&& done, GiveUp&& give_up) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    if (i % 64 == 0 && (give_up() || std::chrono::steady_clock::now() >= until)) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

template <class Done>
bool SpinFor(std::chrono::nanoseconds d, Done&& done) {
  return SpinFor(d, done, [] { return false; });
}

}  // namespace tavmo::base
