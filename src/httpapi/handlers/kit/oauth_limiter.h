// The per-network limit of the code exchanges that client applications
// call without a session (desktop and connect sign-in, the OAuth token
// endpoint), and the form check of their PKCE challenges.
//
// OAuthLimiter keeps one token bucket per client network behind its own
// lock; safe for concurrent use. Each owner holds a limiter of its own.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {

// The network key of a client: an IPv4 address by itself, an IPv6
// address's /64 network (written with "/64"), the text itself when it is
// no address.
std::string OAuthNetworkOf(std::string_view client);
// OAuthNetworkOf the request's client address.
std::string OAuthNetwork(const http::Request& r);

// A bucket of 20 per network, full at first, one back per minute; an
// allowed request takes one. At most 4,096 buckets: a new network that
// finds them all taken first drops the full ones, and is refused when
// 4,096 still remain.
class OAuthLimiter {
 public:
  static constexpr double kBurst = 20;
  static constexpr size_t kMaxBuckets = 4096;

  // Whether the request's network may go on (one token taken).
  bool allow(const http::Request& r);
  // The same for a network key at a time.
  bool allowKey(const std::string& key, base::Time now);

 private:
  struct oauthBucket {
    double tokens = kBurst;
    base::Time at;
  };
  std::mutex mu_;
  std::map<std::string, oauthBucket> buckets_;
};

// Whether challenge is an S256 code challenge: 43 characters of unpadded
// base64url that decode to 32 bytes.
bool OAuthChallengeValid(std::string_view challenge);

}  // namespace tavmo::handlers::kit
