#include "content/assistant/limiter.h"

#include <algorithm>

namespace tavmo::assistant {

namespace {
constexpr base::Duration kLimiterWindow = base::seconds(60);
}  // namespace

std::pair<bool, base::Duration> Limiter::Allow(int64_t user, int perMinute) {
  const base::Time now = Now ? Now() : base::Now();
  std::lock_guard lock(mu_);

  // Users whose every request is older than the window are forgotten, at
  // most once a window, so the table holds only recent users.
  if (now - lastSweep_ >= kLimiterWindow) {
    std::erase_if(seen_, [&](const auto& entry) {
      return entry.first != user && (entry.second.empty() || now - entry.second.back() >= kLimiterWindow);
    });
    lastSweep_ = now;
  }

  std::vector<base::Time>& times = seen_[user];
  std::erase_if(times, [&](base::Time t) { return !(now - t < kLimiterWindow); });
  if (perMinute <= 0 || times.size() < static_cast<size_t>(perMinute)) {
    times.push_back(now);
    return {true, base::Duration(0)};
  }
  return {false, kLimiterWindow - (now - times.front())};
}

size_t Limiter::Users() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace tavmo::assistant
