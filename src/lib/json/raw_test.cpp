#include <gtest/gtest.h>

#include <string>

#include "lib/json/raw.h"

namespace tavmo::json {
namespace {

TEST(RawJSON, GrammarTable) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"{}", true},           {" [ 1 , -0.5e+3 , \"a\\u00e9\\ud83d\\ude00\" , true , null ] ", true},
      {"{\"a\":1,}", false},  {"[1 2]", false},   {"01", false},  {"1.", false}, {"-", false},
      {"\"a\tb\"", false},    {"\"\\x\"", false}, {"{\"a\"}", false}, {"nul", false}, {"{} x", false},
      {"\"\\ud800\"", true},  {std::string(600, '[') + std::string(600, ']'), false},
      {std::string(500, '[') + std::string(500, ']'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(ParseRaw(c.in)), c.ok) << c.in.substr(0, 40);
  EXPECT_EQ(ParseRaw("\"\\ud800x\"")->text, "\xEF\xBF\xBDx");
  EXPECT_EQ(ParseRaw("\"\\ud83d\\ude00\"")->text, "\xF0\x9F\x98\x80");
}

// A prefix read stops after the value and its white space and leaves the
// rest, whatever it is, to the caller.
TEST(RawJSON, PrefixLeavesTheRest) {
  struct Case {
    std::string in;
    size_t end;
  } cases[] = {{" [1] ", 5}, {"1 2", 2}, {"{} x", 3}, {"\"a\"\n\"b\"", 4}, {"true}", 4}};
  for (const auto& c : cases) {
    size_t end = 99;
    ASSERT_TRUE(ParseRawPrefix(c.in, end)) << c.in;
    EXPECT_EQ(end, c.end) << c.in;
  }
  size_t end = 0;
  EXPECT_FALSE(ParseRawPrefix("  ", end));
  EXPECT_EQ(ParseRaw("1 2").error().message(), "json: bytes after the value at offset 2");
}

TEST(RawJSON, CanonicalAndCompactForms) {
  auto v = ParseRaw(" { \"b\" : [ 1.50 , { \"y\":2, \"x\" : 1 } ], \"a\":\"\\u0041\\/\", \"b\": 3 } ").value();
  // Members sorted, the last of a repeated name, numbers as written,
  // strings re-escaped.
  EXPECT_EQ(Canonical(v), "{\"a\":\"A/\",\"b\":3}");
  std::string src = "{ \"b\" : [ 1.50 , { \"y\":2, \"x\" : 1 } ], \"a\":\"\\u0041\" }";
  auto w = ParseRaw(src).value();
  EXPECT_EQ(Compact(src, w), "{\"b\":[1.50,{\"y\":2,\"x\":1}],\"a\":\"\\u0041\"}");
  EXPECT_EQ(Canonical(w), "{\"a\":\"A\",\"b\":[1.50,{\"x\":1,\"y\":2}]}");
  EXPECT_EQ(Canonical(ParseRaw("\"a\\n\\u0001\\\"\"").value()), "\"a\\n\\u0001\\\"\"");
  EXPECT_EQ(w.Find("b")->items[0].begin, src.find("1.50"));
}

TEST(RawJSON, Integers) {
  EXPECT_EQ(RawInteger(ParseRaw("3").value()), 3);
  EXPECT_EQ(RawInteger(ParseRaw("-9223372036854775808").value()), INT64_MIN);
  EXPECT_FALSE(RawInteger(ParseRaw("9223372036854775808").value()));
  EXPECT_FALSE(RawInteger(ParseRaw("3.0").value()));
  EXPECT_FALSE(RawInteger(ParseRaw("3e0").value()));
  EXPECT_FALSE(RawInteger(ParseRaw("\"3\"").value()));
  EXPECT_EQ(RawDouble(ParseRaw("3e0").value()), 3.0);
}

}  // namespace
}  // namespace tavmo::json
