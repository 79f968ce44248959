#include "kit/spancount/spancount.h"

namespace tavmo::spancount {

namespace {

constexpr int kDefaultMax = 200000;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch: spans are counted
// from the start of year 1, which for spans dividing a day gives the same
// boundaries as counting from the epoch.
constexpr __int128 kYearOneToEpochNanos = static_cast<__int128>(62135596800LL) * 1000000000;

base::Time truncateToSpan(base::Time t, base::Duration span) {
  __int128 abs = static_cast<__int128>(base::UnixNanos(t)) + kYearOneToEpochNanos;
  __int128 s = span.count();
  __int128 r = abs % s;
  if (r < 0) r += s;
  return base::FromUnixNanos(static_cast<int64_t>(abs - r - kYearOneToEpochNanos));
}

}  // namespace

base::Status Window::turn(base::Time now) {
  if (Span <= base::Duration::zero()) return base::Fail("spancount: a Window needs a Span");
  base::Time t = truncateToSpan(now, Span);
  if (!used_) {
    used_ = true;
    start_ = t;
    cur_.clear();
    return base::Ok();
  }
  if (t <= start_) return base::Ok();
  if (t - start_ == Span) {
    prev_ = std::move(cur_);
    has_prev_ = true;
  } else {
    prev_.clear();
    has_prev_ = false;
  }
  cur_ = {};
  start_ = t;
  return base::Ok();
}

int Window::prevCount(const std::string& key) const {
  if (!has_prev_) return 0;
  auto it = prev_.find(key);
  return it == prev_.end() ? 0 : it->second;
}

base::Result<int> Window::Add(base::Time now, std::string_view key, int n) {
  TRY(turn(now));
  std::string k(key);
  auto it = cur_.find(k);
  if (it == cur_.end()) {
    int max = Max > 0 ? Max : kDefaultMax;
    if (static_cast<int>(cur_.size()) >= max) return 0;
    it = cur_.emplace(k, 0).first;
  }
  it->second += n;
  return it->second + prevCount(k);
}

base::Result<int> Window::Count(base::Time now, std::string_view key) {
  TRY(turn(now));
  std::string k(key);
  auto it = cur_.find(k);
  return (it == cur_.end() ? 0 : it->second) + prevCount(k);
}

void Window::Forget(std::string_view key) {
  std::string k(key);
  cur_.erase(k);
  prev_.erase(k);
}

std::pair<int, int> Window::Clients() const {
  return {static_cast<int>(cur_.size()), has_prev_ ? static_cast<int>(prev_.size()) : 0};
}

}  // namespace tavmo::spancount
