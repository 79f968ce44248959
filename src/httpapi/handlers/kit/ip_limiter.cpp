#include "httpapi/handlers/kit/ip_limiter.h"

namespace tavmo::handlers::kit {

IPLimiter::IPLimiter(base::Duration span, int limit, int max_keys) : limit_(limit) {
  w_.Span = span;
  w_.Max = max_keys;
}

bool IPLimiter::allow(std::string_view address) { return allowN(ClientKey(address), 1); }

bool IPLimiter::allowN(std::string_view key, int n) {
  if (key.empty() || n <= 0) return true;
  if (n > limit_) return false;
  base::Time t = now ? now() : base::Now();
  std::lock_guard lock(mu_);
  auto seen = w_.Count(t, key);
  if (!seen) return false;
  if (*seen + n > limit_) return false;
  return static_cast<bool>(w_.Add(t, key, n));
}

}  // namespace tavmo::handlers::kit
