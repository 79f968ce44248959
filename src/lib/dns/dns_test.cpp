#include "lib/dns/dns.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "lib/dns/dns_testkit.h"

namespace tavmo::dns {
namespace {

class DNSPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer = new testing::Peer("lib", testing::Peer::ScriptFrom(__FILE__, "../../..")); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override {
    if (!peer->skip().empty()) GTEST_SKIP() << peer->skip();
  }
  static testing::Peer* peer;
};
testing::Peer* DNSPeer::peer = nullptr;

TEST_F(DNSPeer, CanonicalNames) {
  peer->Zone(
      "shop.example CNAME Acme.Files.Example.\n"
      "acme.files.example A 192.0.2.1\n"
      "chain.example CNAME hop.example.\n"
      "hop.example CNAME end.example.\n"
      "end.example A 192.0.2.2\n"
      "dangling.example CNAME gone.example.\n"
      "plain.example A 192.0.2.3\n"
      "six.example AAAA 2001:db8::6\n"
      "loop.example CNAME loop.example.\n"
      "txtonly.example TXT x\n");
  System r(peer->address());
  auto ctx = base::Background();
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"shop.example", "acme.files.example."}, {"SHOP.example.", "acme.files.example."},
      {"chain.example", "end.example."},       {"dangling.example", "gone.example."},
      {"plain.example", "plain.example."},     {"six.example", "six.example."},
      {"loop.example", "loop.example."},
  };
  for (const auto& c : cases) {
    auto got = r.LookupCNAME(ctx, c.host);
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().message();
    // Case as the server gave it: callers compare without regard to it.
    std::string lower = *got;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower, c.want) << c.host;
  }
  for (const char* missing : {"nothing.example", "txtonly.example"}) {
    auto got = r.LookupCNAME(ctx, missing);
    ASSERT_FALSE(got.has_value()) << missing;
    EXPECT_TRUE(base::Is(got.error(), ErrNotFound)) << got.error().message();
  }
}

TEST_F(DNSPeer, FailuresAreNotNotFound) {
  peer->Zone("broken.example SERVFAIL\nclosed.example REFUSED\nfrozen.example DROP\n");
  System r(peer->address());
  for (const char* host : {"broken.example", "closed.example"}) {
    auto got = r.LookupCNAME(base::Background(), host);
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_FALSE(base::Is(got.error(), ErrNotFound)) << got.error().message();
    EXPECT_NE(got.error().message().find(host), std::string::npos) << got.error().message();
  }
  // A server that never answers costs the caller's deadline, not more.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(2));
  base::Time start = base::Now();
  auto got = r.LookupCNAME(ctx, "frozen.example");
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), ErrNotFound));
  EXPECT_EQ(got.error().message(), "lookup frozen.example: no answer in time");
  EXPECT_LT(base::Now() - start, base::seconds(15));
}

TEST(DNSServer, AnAddressThatIsNoServerIsRefused) {
  for (const char* bad : {"files.example", "127.0.0.1:x", "127.0.0.1:0", "::1"}) {
    auto got = System(bad).LookupCNAME(base::Background(), "shop.example");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_NE(got.error().message().find("is not an IPv4 address"), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace tavmo::dns
