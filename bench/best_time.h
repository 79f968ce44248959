// Timing for the side-by-side benchmarks.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <functional>
#include <utility>
#include <vector>

namespace tavmo::bench {

// Best wall time of rounds runs of f, in seconds.
inline double BestSeconds(int rounds, const std::function<void()>& f) {
  double b = 1e100;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

// The best times of ours and of ref over rounds, each round running both,
// the order alternating (ours first in even rounds).
inline std::pair<double, double> BestAlternating(int rounds, const std::function<void()>& ours,
                                                 const std::function<void()>& ref) {
  double a = 1e100, b = 1e100;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      a = std::min(a, BestSeconds(1, ours));
      b = std::min(b, BestSeconds(1, ref));
    } else {
      b = std::min(b, BestSeconds(1, ref));
      a = std::min(a, BestSeconds(1, ours));
    }
  }
  return {a, b};
}

// The middle value of v (0 for none).
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// An integer from the environment, or def when unset or empty.
inline int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

// The calling thread's CPU time, in nanoseconds.
inline double ThreadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The seconds a reference program printed as its only output (it times
// its own work), or -1 when it failed or printed nothing.
inline double ReportedSeconds(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[128] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  int rc = ::pclose(p);
  return rc == 0 && n ? std::atof(buf) : -1;
}

}  // namespace tavmo::bench
