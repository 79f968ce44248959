#include "edge/clientip/clientip.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edge/clientip/auto.h"
#include "lib/http/request.h"

namespace tavmo::clientip {
namespace {

// Keeps "auto" at loopback only (a plain host) for these tests.
class ClientIPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_auto_ = SetResolverForTest([] {
      AutoResolution r;
      r.Environment = "plain";
      return r;
    });
    restore_log_ = SetLoggerForTest(log_.TextLogger());
  }
  void TearDown() override {
    restore_log_();
    restore_auto_();
    if (restore_source_) restore_source_();
  }
  void Trust(const char* list) {
    if (restore_source_) restore_source_();
    auto set = ParseList(list);
    ASSERT_TRUE(set) << set.error().message();
    SetPtr s = *set;
    restore_source_ = SetSource([s] { return s; });
  }
  base::CapturedLog log_;
  std::function<void()> restore_auto_, restore_log_, restore_source_;
};

// Both forms of a request give the same answer.
std::string From(std::string_view peer, std::vector<Header> headers) {
  std::string got = FromRequest(Request{peer, headers, false});
  http::Request hr;
  hr.remote_addr = std::string(peer);
  for (const auto& h : headers) hr.header.Add(h.name, h.value);
  EXPECT_EQ(Of(hr), got) << peer;
  return got;
}

TEST_F(ClientIPTest, LoopbackPeerWithForwardedForYieldsTheClient) {
  // No source: the default set (auto) trusts loopback.
  EXPECT_EQ(From("127.0.0.1:5555", {{"X-Forwarded-For", "203.0.113.9"}}), "203.0.113.9");
  EXPECT_EQ(From("[::1]:5555", {{"x-forwarded-for", "203.0.113.9:4711"}}), "203.0.113.9");
  // An untrusted peer is its own client, whatever it sends.
  EXPECT_EQ(From("198.51.100.1:80", {{"X-Forwarded-For", "203.0.113.9"}}), "198.51.100.1");
}

TEST_F(ClientIPTest, NoneTrustsNobody) {
  Trust("none");
  EXPECT_EQ(From("127.0.0.1:5555", {{"X-Forwarded-For", "203.0.113.9"}}), "127.0.0.1");
  EXPECT_EQ(From("127.0.0.1:5555", {{"X-Real-IP", "203.0.113.9"}}), "127.0.0.1");
}

TEST_F(ClientIPTest, ForwardedChainWalk) {
  Trust("10.0.0.0/8");
  struct Case {
    const char* name;
    const char* trust;
    std::vector<Header> headers;
    const char* want;
  } cases[] = {
      {"right-most untrusted item", "10.0.0.0/8", {{"X-Forwarded-For", "198.51.100.7, 10.0.0.5"}}, "198.51.100.7"},
      {"all trusted gives the left-most",
       "10.0.0.0/8 198.51.100.7",
       {{"X-Forwarded-For", "198.51.100.7, 10.0.0.5"}},
       "198.51.100.7"},
      {"unparsable item ends the walk", "10.0.0.0/8", {{"X-Forwarded-For", "junk, 10.0.0.5"}}, "10.0.0.9"},
      {"two header lines form one chain",
       "10.0.0.0/8",
       {{"X-Forwarded-For", "203.0.113.1"}, {"X-Forwarded-For", "198.51.100.7, 10.0.0.5"}},
       "198.51.100.7"},
      {"two lines trusted throughout give the first line's left-most",
       "10.0.0.0/8 198.51.100.0/24",
       {{"X-Forwarded-For", "198.51.100.1, 198.51.100.2"}, {"X-Forwarded-For", "10.0.0.5"}},
       "198.51.100.1"},
      {"an unparsable item on an earlier line is reached only past trusted ones",
       "10.0.0.0/8",
       {{"X-Forwarded-For", "junk"}, {"X-Forwarded-For", "203.0.113.8, 10.0.0.5"}},
       "203.0.113.8"},
      {"empty items are dropped", "10.0.0.0/8", {{"X-Forwarded-For", " , 203.0.113.4,,"}}, "203.0.113.4"},
      {"x-real-ip with brackets and port", "10.0.0.0/8", {{"X-Real-IP", "[2001:db8::1]:443"}}, "2001:db8::1"},
      {"bad x-real-ip falls back to the peer", "10.0.0.0/8", {{"X-Real-IP", "nope"}}, "10.0.0.9"},
      {"forwarded is never read", "10.0.0.0/8", {{"Forwarded", "for=203.0.113.1"}}, "10.0.0.9"},
  };
  for (const auto& c : cases) {
    Trust(c.trust);
    EXPECT_EQ(From("10.0.0.9:1234", c.headers), c.want) << c.name;
  }
}

TEST_F(ClientIPTest, PeerForms) {
  Trust("none");
  struct Case {
    const char* peer;
    const char* want;
  } cases[] = {
      {"[::ffff:10.0.0.1]:80", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"[fe80::1%eth0]:22", "fe80::1"},
      {"fe80::1%eth0", "fe80::1"},
      {" 192.0.2.1:80 ", "192.0.2.1"},
      {"0.0.0.0:1", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"9.10.99.100:443", "9.10.99.100"},
      {"[::ffff:101.110.200.250]:80", "101.110.200.250"},
      {"[2001:DB8:0:0::1]", "2001:db8::1"},
      {"::1.2.3.4", "::102:304"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"::", "::"},
      {"1::", "1::"},
      {"not-an-ip:80", "not-an-ip:80"},
      {"  @garbage  ", "@garbage"},
  };
  for (const auto& c : cases) EXPECT_EQ(From(c.peer, {}), c.want) << c.peer;
  EXPECT_EQ(PeerOf("[::ffff:192.0.2.7]:2121"), "192.0.2.7");
  EXPECT_EQ(PeerOf(" host.example:21 "), "host.example:21");
}

TEST(ParseList, EntriesClassesAndErrors) {
  struct Case {
    const char* text;
    std::vector<std::string> strings;  // Strings() of the result
    const char* error;                 // nullptr: no error
  } cases[] = {
      {"10.0.0.0/8; LOOPBACK,link_local", {"loopback", "link-local", "10.0.0.0/8"}, nullptr},
      {"10.1.2.3/8", {"10.0.0.0/8"}, nullptr},
      {"192.0.2.1 2001:db8::/32", {"192.0.2.1", "2001:db8::/32"}, nullptr},
      {"::ffff:10.0.0.0/104", {"10.0.0.0/8"}, nullptr},
      {"::ffff:192.0.2.1", {"192.0.2.1"}, nullptr},
      {"fe80::1%eth0", {"fe80::1"}, nullptr},
      {"none", {}, nullptr},
      {"auto private", {"auto", "private"}, nullptr},
      {"10.0.0.300", {}, "\"10.0.0.300\" is not an address or a network (CIDR)"},
      {"10.0.0.0/33", {}, "\"10.0.0.0/33\" is not an address or a network (CIDR)"},
      {"loopback, [::1]", {}, "\"[::1]\" is not an address or a network (CIDR)"},
      {"1.2.3.4:80", {}, "\"1.2.3.4:80\" is not an address or a network (CIDR)"},
  };
  for (const auto& c : cases) {
    auto s = ParseList(c.text);
    if (c.error) {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    ASSERT_NE(*s, nullptr) << c.text;
    EXPECT_EQ((*s)->Strings(), c.strings) << c.text;
  }
  // Nothing at all is the absent set, which contains nothing.
  auto empty = ParseList(" ,; \n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nullptr);
  EXPECT_FALSE(Contains(*empty, *ParseAddr("127.0.0.1")));
  EXPECT_TRUE(Strings(*empty).empty());
}

TEST(ParseEntries, NoClassWords) {
  std::vector<std::string> ok = {" 10.0.0.1 ", "", "2001:db8::/48"};
  auto s = ParseEntries(ok);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Addresses(), (std::vector<std::string>{"10.0.0.1", "2001:db8::/48"}));
  std::vector<std::string> bad = {"loopback"};
  EXPECT_FALSE(ParseEntries(bad));
}

TEST_F(ClientIPTest, ContainsByClassAndNetwork) {
  auto s = *ParseList("private link-local 203.0.113.0/24");
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.9.9.9", true},     {"172.31.255.1", true}, {"172.32.0.1", false}, {"192.168.1.1", true},
      {"fd00::1", true},      {"169.254.1.1", true},  {"fe80::9", true},     {"203.0.113.77", true},
      {"203.0.114.1", false}, {"127.0.0.1", false},   {"::ffff:10.1.1.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(s->ContainsString(c.addr), c.want) << c.addr;
  EXPECT_FALSE(s->ContainsString("10.0.0.1:80"));  // no port here
}

TEST_F(ClientIPTest, EffectiveStartsWithLoopbackForAuto) {
  auto s = *ParseList("auto loopback 10.0.0.1 10.0.0.1");
  EXPECT_EQ(s->Effective(), (std::vector<std::string>{"loopback", "10.0.0.1"}));
  EXPECT_EQ(DefaultSet()->Effective(), (std::vector<std::string>{"loopback"}));
}

TEST_F(ClientIPTest, ProxyItselfAndPeerTrusted) {
  EXPECT_TRUE(ProxyItself(Request{"127.0.0.1:1", {}, true}));
  std::vector<Header> fwd = {{"Forwarded", "for=1.2.3.4"}};
  EXPECT_FALSE(ProxyItself(Request{"127.0.0.1:1", fwd, true}));
  EXPECT_FALSE(ProxyItself(Request{"192.0.2.1:1", {}, true}));
  EXPECT_TRUE(PeerTrusted(Request{"[::1]:1", {}, false}));
  EXPECT_FALSE(PeerTrusted(Request{"bogus", {}, false}));
}

TEST_F(ClientIPTest, SourceGivingNoSetMeansAuto) {
  auto restore = SetSource([] { return SetPtr{}; });
  EXPECT_EQ(From("127.0.0.1:1", {{"X-Forwarded-For", "203.0.113.9"}}), "203.0.113.9");
  restore();
}

TEST_F(ClientIPTest, ContextCarriesTheAddress) {
  base::Context ctx;
  EXPECT_EQ(FromContext(ctx), "");
  EXPECT_EQ(FromContext(WithIP(ctx, "192.0.2.5")), "192.0.2.5");
}

TEST_F(ClientIPTest, UntrustedForwardersAreBoundedAndRateLimited) {
  ResetForwardersForTest();
  base::Time now = base::FromUnixSeconds(1'700'000'000);
  auto restore_clock = SetClockForTest([&] { return now; });
  std::vector<Header> xff = {{"X-Forwarded-For", "203.0.113.1"}};
  auto warnings = [&] {
    std::vector<std::string> out;
    for (auto& l : log_.Lines())
      if (l.find("forwarded client address") != std::string::npos) out.push_back(l);
    return out;
  };

  // Six new forwarders in one minute: five warnings, the sixth suppressed.
  for (int i = 1; i <= 6; ++i) {
    Observe(Request{fmt::format("198.51.100.{}:1", i), xff, false});
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(warnings().size(), 5u);
  // A known forwarder only counts up and logs nothing (here as the HTTP
  // server's request).
  http::Request known;
  known.remote_addr = "198.51.100.1:9";
  known.header.Add("X-Forwarded-For", "203.0.113.1");
  Observe(known);
  EXPECT_EQ(warnings().size(), 5u);
  // The next window logs again and names how many were not named.
  now += std::chrono::minutes(1);
  std::vector<Header> real = {{"X-Real-IP", "203.0.113.1"}};
  Observe(Request{"198.51.100.7:1", real, false});
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines.back().find("not_named_before=1"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("header=X-Real-IP"), std::string::npos) << lines.back();

  // Headers that hold only separators, and trusted peers, are not noted.
  std::vector<Header> blank = {{"X-Forwarded-For", " , "}};
  Observe(Request{"198.51.100.50:1", blank, false});
  Observe(Request{"127.0.0.1:1", xff, false});

  auto list = UntrustedForwarders();
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].Address, "198.51.100.1");  // count 2 first
  EXPECT_EQ(list[0].Count, 2);
  EXPECT_EQ(list[1].Address, "198.51.100.7");  // then newest

  // The 257th new forwarder evicts the one seen longest ago.
  ResetForwardersForTest();
  for (int i = 0; i < 257; ++i) {
    Observe(Request{fmt::format("10.{}.{}.1:1", i / 256, i % 256), xff, false});
    now += std::chrono::seconds(1);
  }
  list = UntrustedForwarders();
  EXPECT_EQ(list.size(), 256u);
  for (const auto& f : list) EXPECT_NE(f.Address, "10.0.0.1");

  // Entries silent for a day age out.
  now += std::chrono::hours(25);
  EXPECT_TRUE(UntrustedForwarders().empty());
  restore_clock();
}

}  // namespace
}  // namespace tavmo::clientip

namespace tavmo::clientip {
namespace {

// Listing forwarders before the automatic set was ever resolved resolves
// it (and logs) without holding the forwarder table.
TEST(UntrustedForwarders, FirstUseResolvesAutoOutsideTheTableLock) {
  base::CapturedLog log;
  auto restore_log = SetLoggerForTest(log.TextLogger());
  ResetForwardersForTest();
  auto none = *ParseList("none");
  auto restore_src = SetSource([none] { return none; });
  std::vector<Header> xff = {{"X-Forwarded-For", "203.0.113.1"}};
  Observe(Request{"198.51.100.1:1", xff, false});
  restore_src();
  auto restore_auto = SetResolverForTest([] {
    AutoResolution r;
    r.Environment = "container";
    r.Networks = {"198.51.100.0/24"};
    return r;
  });
  EXPECT_TRUE(UntrustedForwarders().empty());  // now trusted through auto: dropped
  EXPECT_NE(log.Text().find("(auto) resolved"), std::string::npos);
  restore_auto();
  restore_log();
}

}  // namespace
}  // namespace tavmo::clientip
