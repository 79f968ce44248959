#include "httpapi/handlers/kit/oauth_limiter.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "base/strings.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/kit/ip_limiter.h"

namespace tavmo::handlers::kit {

std::string OAuthNetworkOf(std::string_view client) { return ClientKey(client); }

std::string OAuthNetwork(const http::Request& r) { return OAuthNetworkOf(clientip::Of(r)); }

bool OAuthLimiter::allow(const http::Request& r) { return allowKey(OAuthNetwork(r), base::Now()); }

bool OAuthLimiter::allowKey(const std::string& key, base::Time now) {
  auto refill = [now](oauthBucket& b) {
    double minutes = std::chrono::duration<double>(now - b.at).count() / 60.0;
    if (minutes > 0) b.tokens = std::min(kBurst, b.tokens + minutes);
    if (now > b.at) b.at = now;
  };
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) {
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        refill(b->second);
        b = b->second.tokens >= kBurst ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= kMaxBuckets) return false;
    }
    it = buckets_.emplace(key, oauthBucket{kBurst, now}).first;
  }
  refill(it->second);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

bool OAuthChallengeValid(std::string_view challenge) {
  if (challenge.size() != 43) return false;
  auto raw = base::Base64RawURLDecode(challenge);
  return raw && raw->size() == 32;
}

}  // namespace tavmo::handlers::kit
