// One figure of the table bench/run-all ends with, printed by the bench
// that measures it as "RESULT|measure|ratio|goal|met".
#pragma once

#include <cstdio>

namespace tavmo::bench {

// ratio as the goal reads it: a time ratio (ours/reference, lower is
// better) when at_most, else a speed ratio (higher is better).
inline void ResultLine(const char* measure, double ratio, const char* goal, double bound, bool at_most) {
  bool met = ratio > 0 && (at_most ? ratio <= bound : ratio >= bound);
  std::printf("RESULT|%s|%.2f|%s|%s\n", measure, ratio, goal, met ? "met" : "not met");
  std::fflush(stdout);
}

}  // namespace tavmo::bench
