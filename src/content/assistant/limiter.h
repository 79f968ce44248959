// The per-user request limiter of the assistant: at most a given number of
// admitted requests per user in any 60 seconds.
//
// Safe for concurrent use: one mutex guards the whole check-and-record
// step. A default-constructed Limiter is ready; it lives as long as the
// server.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"

namespace tavmo::assistant {

class Limiter {
 public:
  // The clock; absent means the system clock. Set before first use.
  std::function<base::Time()> Now;

  // Whether user may start another request under perMinute (0 or less
  // admits everything), and when refused how long until it may.
  std::pair<bool, base::Duration> Allow(int64_t user, int perMinute);

  // Users with an entry in the table (for tests of its upkeep).
  size_t Users() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::vector<base::Time>> seen_;
  base::Time lastSweep_{};
};

}  // namespace tavmo::assistant
