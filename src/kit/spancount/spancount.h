// Per-key counters over fixed time spans that remember the previous span:
// the base of the request limiters.
//
// The owner sets Span (and Max when wanted) and leaves the rest alone. A
// count covers the current span plus the one directly before it, so a
// limit built on it holds over one to two spans. A Window has no lock of
// its own: the owner serialises every call.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::spancount {

struct Window {
  base::Duration Span{};  // length of one span; must be positive
  int Max = 0;            // most distinct keys counted in one span; 0 or less: 200000

  // Adds n to the key's count in the current span and returns the current
  // plus the previous count. A new key in a span that already holds Max
  // keys is not counted and answers 0.
  base::Result<int> Add(base::Time now, std::string_view key, int n);
  // Current plus previous count, adding nothing.
  base::Result<int> Count(base::Time now, std::string_view key);
  // Drops the key from both spans.
  void Forget(std::string_view key);
  // Keys in the current and in the previous span.
  std::pair<int, int> Clients() const;

 private:
  base::Status turn(base::Time now);
  int prevCount(const std::string& key) const;

  base::Time start_{};
  bool used_ = false;  // cur_ exists
  bool has_prev_ = false;
  std::unordered_map<std::string, int> cur_;
  std::unordered_map<std::string, int> prev_;
};

}  // namespace tavmo::spancount
