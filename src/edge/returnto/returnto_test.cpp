#include "edge/returnto/returnto.h"

#include <gtest/gtest.h>

namespace tavmo::returnto {
namespace {

TEST(ReturnTo, ParseReasons) {
  struct Case {
    std::string in, reason, origin, host;
  } cases[] = {
      {"", "empty", "", ""},
      {"https://a.example/" + std::string(2048 - 18, 'x'), "", "https://a.example", "a.example"},
      {"https://a.example/" + std::string(2049 - 18, 'x'), "too_long", "", ""},
      {"https://a.example/a b", "character", "", ""},
      {"https://a.example/\xC3\xA9", "character", "", ""},
      {"https://a.example/a\\b", "backslash", "", ""},
      {"https://a.example/#x", "fragment", "", ""},
      {"HTTPS://a.example/", "scheme", "", ""},
      {"ftp://a.example/", "scheme", "", ""},
      {"http://a.example/cb", "scheme", "", ""},
      {"http://localhost:8765/cb", "", "http://localhost:8765", "localhost"},
      {"http://127.0.0.1:8765/cb", "", "http://127.0.0.1:8765", "127.0.0.1"},
      {"https://user@a.example/", "authority", "", ""},
      {"https:///x", "authority", "", ""},
      {"https://a%41.example/", "authority", "", ""},
      {"https://a.example:0/", "host", "", ""},
      {"https://a.example:08/", "host", "", ""},
      {"https://a.example:/", "host", "", ""},
      {"https://-a.example/", "host", "", ""},
      {"https://[::1]:9000/x", "", "https://[::1]:9000", "::1"},
      {"https://[127.0.0.1]/", "host", "", ""},
      {"https://[::ffff:127.0.0.1]/", "host", "", ""},
      {"https://App.Example:443/cb?x=1", "", "https://app.example", "app.example"},
      {"https://app.example:8443", "", "https://app.example:8443", "app.example"},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.in);
    if (c.reason.empty()) {
      ASSERT_TRUE(a) << c.in.substr(0, 60) << ": " << a.error().message();
      EXPECT_EQ(a->Origin, c.origin);
      EXPECT_EQ(a->Host, c.host);
      EXPECT_EQ(a->Raw, c.in);
    } else {
      ASSERT_FALSE(a) << c.in.substr(0, 60);
      EXPECT_EQ(ReasonOf(a.error()), c.reason) << c.in.substr(0, 60);
      EXPECT_EQ(a.error().message(), "return address refused: " + c.reason);
    }
  }
  EXPECT_TRUE(Loopback("[::1]"));
  EXPECT_TRUE(Loopback("LOCALHOST"));
  EXPECT_TRUE(Loopback("127.1.2.3"));
  EXPECT_FALSE(Loopback("localhost.example"));
  EXPECT_EQ(ReasonOf(base::Error("other")), "");
}

TEST(ReturnTo, OriginsAndLists) {
  EXPECT_EQ(*ParseOrigin(" https://app.example/ "), "https://app.example");
  EXPECT_EQ(ReasonOf(ParseOrigin("https://app.example/x").error()), "malformed");
  EXPECT_EQ(ReasonOf(ParseOrigin("https://app.example?x").error()), "malformed");

  auto list = ParseList({" https://b.example ", "", "https://B.example:443", "http://localhost:1"});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"https://b.example", "http://localhost:1"}));
  auto bad = ParseList({"https://ok.example", "http://evil.example"});
  ASSERT_FALSE(bad);
  const auto* ee = base::As<EntryError>(bad.error());
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->Entry, "http://evil.example");
  EXPECT_EQ(ee->Reason, "scheme");
  EXPECT_EQ(bad.error().message(), "not an address such as https://app.example.com: http://evil.example");

  EXPECT_EQ(Split(" a,b;c\td\r\ne  "), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  Origins o;
  EXPECT_EQ(ReasonOf(o.Target("https://app.example/cb").error()), "no_list");
  o.Set({"https://other.example", "junk", "https://other.example/"});
  EXPECT_EQ(o.List(), std::vector<std::string>{"https://other.example"});
  EXPECT_EQ(ReasonOf(o.Target("https://app.example/cb").error()), "not_listed");
  EXPECT_EQ(ReasonOf(o.Target("bad").error()), "scheme");
  auto n = NewOrigins({"https://app.example"});
  EXPECT_TRUE(n->Has("https://app.example"));
  EXPECT_EQ(n->Target("https://app.example/cb?x=1")->Raw, "https://app.example/cb?x=1");
  n->Set({});
  EXPECT_TRUE(n->List().empty());
}

TEST(ReturnTo, AppendingParameters) {
  base::Values v;
  v.Set("z", "1 2");
  v.Set("a", "&");
  EXPECT_EQ(With("https://a.example/cb", v), "https://a.example/cb?a=%26&z=1+2");
  EXPECT_EQ(With("https://a.example/cb?", v), "https://a.example/cb?a=%26&z=1+2");
  EXPECT_EQ(With("https://a.example/cb?x=1", v), "https://a.example/cb?x=1&a=%26&z=1+2");
  EXPECT_EQ(With("https://a.example/cb?x=1&", v), "https://a.example/cb?x=1&a=%26&z=1+2");
  EXPECT_EQ(With("https://a.example/cb", {}), "https://a.example/cb");
  EXPECT_EQ(Failed("https://a.example/cb"), "https://a.example/cb?tavmo_sso=failed");
}

}  // namespace
}  // namespace tavmo::returnto
