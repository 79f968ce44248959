#include "httpapi/handlers/kit/ip_limiter.h"

#include <gtest/gtest.h>

namespace tavmo::handlers::kit {
namespace {

TEST(IPLimiter, ClientKeysAndLimitsOverTwoSpans) {
  struct {
    const char* in;
    const char* key;
  } keys[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& k : keys) EXPECT_EQ(ClientKey(k.in), k.key) << k.in;

  base::Time now = base::FromUnixSeconds(3600 * 1000 + 10);
  IPLimiter l(std::chrono::hours(1), 40);
  l.now = [&] { return now; };
  for (int i = 0; i < 40; i++) ASSERT_TRUE(l.allow("2001:db8:1:2::1")) << i;
  // The same /64 shares the budget; another address has its own.
  EXPECT_FALSE(l.allow("2001:db8:1:2::99"));
  EXPECT_TRUE(l.allow("2001:db8:1:3::1"));
  // The next span still counts the previous one; the one after does not.
  now += std::chrono::hours(1);
  EXPECT_FALSE(l.allow("2001:db8:1:2::1"));
  now += std::chrono::hours(1);
  EXPECT_TRUE(l.allow("2001:db8:1:2::1"));
  // n above the limit is refused; empty keys and n <= 0 pass uncounted.
  EXPECT_FALSE(l.allowN("k", 41));
  EXPECT_TRUE(l.allowN("k", 40));
  EXPECT_FALSE(l.allowN("k", 1));
  EXPECT_TRUE(l.allowN("", 1000));
  EXPECT_TRUE(l.allowN("k", 0));
}

}  // namespace
}  // namespace tavmo::handlers::kit
