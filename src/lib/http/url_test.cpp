#include "base/url.h"

#include <gtest/gtest.h>

namespace tavmo::base {
namespace {

TEST(URL, ParseParts) {
  struct Case {
    std::string in, scheme, user, host, path, raw_path, query, fragment, string;
  } cases[] = {
      {"http://example.com/a/b?x=1#f", "http", "", "example.com", "/a/b", "", "x=1", "f", "http://example.com/a/b?x=1#f"},
      {"HTTPS://u:p@h:8443/", "https", "u", "h:8443", "/", "", "", "", "https://u:p@h:8443/"},
      {"/a%2Fb/c%20d", "", "", "", "/a/b/c d", "/a%2Fb/c%20d", "", "", "/a%2Fb/c%20d"},
      {"/c%20d", "", "", "", "/c d", "", "", "", "/c%20d"},
      {"http://[::1]:80/x", "http", "", "[::1]:80", "/x", "", "", "", "http://[::1]:80/x"},
      {"//host/p", "", "", "host", "/p", "", "", "", "//host/p"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->username, c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.string) << c.in;
  }
  auto v6 = ParseURL("http://[fe80::1]:8080/");
  EXPECT_EQ(v6->Hostname(), "fe80::1");
  EXPECT_EQ(v6->Port(), "8080");
  EXPECT_EQ(ParseURL("https://u:secret@h/")->Redacted(), "https://u:xxxxx@h/");
}

TEST(URL, Refusals) {
  for (const char* bad : {"http://h/%zz", "http://a b.com/", "http://h:port/", "1http://x", ":foo",
                          "http://[::1/", "a\nb"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  EXPECT_FALSE(ParseRequestURI("relative/path"));
  EXPECT_TRUE(ParseRequestURI("*"));
  auto abs = ParseRequestURI("http://h/x?y");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->host, "h");
  // "//x" in a request target is a path, not an authority.
  EXPECT_EQ(ParseRequestURI("//x/y")->path, "//x/y");
}

TEST(URL, QueryValues) {
  auto q = ParseQuery("a=1&b=x+y&a=2&c=%2F&empty=");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Get("a"), "1");
  EXPECT_EQ(*q->All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q->Get("b"), "x y");
  EXPECT_EQ(q->Get("c"), "/");
  EXPECT_TRUE(q->Has("empty"));
  EXPECT_EQ(q->Encode(), "a=1&a=2&b=x+y&c=%2F&empty=");
  // A bad pair is an error, the good ones are kept by the lenient form.
  EXPECT_FALSE(ParseQuery("a=%zz&b=1"));
  EXPECT_EQ(ParseQueryLenient("a=%zz&b=1").Get("b"), "1");
  EXPECT_FALSE(ParseQuery("a=1;b=2"));
}

TEST(URL, ResolveReference) {
  auto base = *ParseURL("http://h/a/b/c?q");
  struct Case {
    std::string ref, want;
  } cases[] = {{"d", "http://h/a/b/d"}, {"../d", "http://h/a/d"}, {"/x/./y/../z", "http://h/x/z"},
               {"?n", "http://h/a/b/c?n"}, {"", "http://h/a/b/c?q"}, {"https://o/p", "https://o/p"}};
  for (const auto& c : cases) EXPECT_EQ(base.ResolveReference(*ParseURL(c.ref)).String(), c.want) << c.ref;
}

}  // namespace
}  // namespace tavmo::base
