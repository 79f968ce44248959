// Per-client request limits of the public endpoints: events per client key
// counted over the current and the previous span of a fixed length, so a
// limit holds over one to two spans. Safe for concurrent use.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"
#include "kit/spancount/spancount.h"
#include "httpapi/shortlink/shortlink.h"

namespace tavmo::handlers::kit {

// The limiters' key of a client address, as the short-link door keys them.
using shortlink::ClientKey;

class IPLimiter {
 public:
  // At most limit events per key; span is the counting span, max_keys the
  // most keys one span counts (0: 200,000).
  IPLimiter(base::Duration span, int limit, int max_keys = 0);
  // allowN of the address's client key and 1.
  bool allow(std::string_view address);
  // Counts n events of key when they stay within the limit; an empty key
  // or n <= 0 is admitted without counting.
  bool allowN(std::string_view key, int n);

  // The clock; the system's when unset. Set before use.
  std::function<base::Time()> now;

 private:
  std::mutex mu_;
  spancount::Window w_;
  int limit_;
};

}  // namespace tavmo::handlers::kit
