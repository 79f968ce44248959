#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/json.h"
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

// Every typed read of a body member answers what json::GetOptional and
// json::Get answer for the same text, value and error message alike, so a
// decoder moved off the tree keeps its refusals word for word.
template <class T>
void expectReadsAsTree(const std::string& doc, std::string_view key) {
  SCOPED_TRACE(doc + " [" + std::string(key) + "]");
  auto raw = ParseRaw(doc);
  auto tree = Parse(doc);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(tree);
  auto same = [](const auto& r, const auto& t) {
    ASSERT_EQ(bool(r), bool(t));
    if (r) {
      EXPECT_EQ(*r, *t);
    } else {
      EXPECT_EQ(r.error().message(), t.error().message());
    }
  };
  same(RawGetOptional<T>(*raw, key), GetOptional<T>(*tree, key));
  same(RawGet<T>(*raw, key), Get<T>(*tree, key));
}

TEST(RawJSON, MemberReadsAnswerAsTheTree) {
  const std::string doc =
      R"({"s":"a\u00e9","n":-42,"big":9007199254740993,"f":2.5,"b":false,"z":null,"o":{"s":1},)"
      R"("ls":["x","y"],"li":[1,-2],"mixed":["x",1],"e":[],"dup":1,"dup":"last"})";
  for (std::string_view k : {"s", "n", "b", "z", "o", "ls", "li", "missing", "dup", "f"}) {
    expectReadsAsTree<std::string>(doc, k);
    expectReadsAsTree<bool>(doc, k);
    expectReadsAsTree<std::vector<std::string>>(doc, k);
  }
  for (std::string_view k : {"s", "n", "big", "z", "o", "ls", "missing", "dup"}) {
    expectReadsAsTree<int64_t>(doc, k);
    expectReadsAsTree<double>(doc, k);
  }
  for (std::string_view k : {"li", "ls", "mixed", "e", "s", "z"}) {
    expectReadsAsTree<std::vector<int64_t>>(doc, k);
    expectReadsAsTree<std::vector<std::string>>(doc, k);
  }
  expectReadsAsTree<std::string>("[1]", "s");
  // The tree reads the exact integer past 2^53; so does the raw read.
  EXPECT_EQ(*RawGet<int64_t>(*ParseRaw(doc), "big"), 9007199254740993);
}

// Where the tree would truncate a fraction, wrap a number past the 64-bit
// range or take true for 1, the raw read refuses it instead.
TEST(RawJSON, WholeNumbersAreWrittenAsOne) {
  for (std::string_view v : {"2.5", "1e3", "-0.0", "9223372036854775808", "-9223372036854775809"}) {
    auto doc = ParseRaw(std::string(R"({"n":)") + std::string(v) + "}");
    ASSERT_TRUE(doc) << v;
    auto n = RawGetOptional<int64_t>(*doc, "n");
    ASSERT_FALSE(n) << v;
    EXPECT_EQ(n.error().message(), "json: field \"n\": must be a whole number") << v;
  }
  auto flag = ParseRaw(R"({"b":true})");
  EXPECT_EQ(RawGet<int64_t>(*flag, "b").error().message(), "json: field \"b\": type must be number, but is boolean");
  EXPECT_EQ(RawGet<double>(*flag, "b").error().message(), "json: field \"b\": type must be number, but is boolean");
  auto edge = ParseRaw(R"({"lo":-9223372036854775808,"hi":9223372036854775807})");
  EXPECT_EQ(*RawGet<int64_t>(*edge, "lo"), INT64_MIN);
  EXPECT_EQ(*RawGet<int64_t>(*edge, "hi"), INT64_MAX);
}

// A body read strictly is refused exactly where the tree refuses it, so a
// route that reads its body without the tree answers "bad json" for the
// same texts.
TEST(RawJSON, StrictReadRefusesAsTheTree) {
  const std::string cases[] = {
      R"({"a":"\ud83d\ude00"})", R"({"a":"\ud800"})", R"({"a":"\udc00x"})", R"({"a":"\ud800\u0041"})",
      "{\"a\":\"\xff\"}", "{\"a\":\"\xc3\xa9\"}", "{\"a\":\"\xed\xa0\x80\"}", R"({"n":1e999})",
      R"({"n":-1e400})", R"({"n":1e308})", R"({"n":123456789012345678901234567890})", " {} ", "{} x",
      R"({"a":1 /* c */})", R"([1,])", "\"\\\\ud800\"",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(ParseRawStrict(c)), bool(Parse(c))) << c;
  }
  // The lenient read keeps what it can.
  EXPECT_EQ(ParseRaw(R"("\ud800")")->text, "\xEF\xBF\xBD");
  EXPECT_EQ(ParseRawStrict(R"( "\ud800")").error().message(), "json: lone surrogate escape at offset 8");
}

}  // namespace
}  // namespace tavmo::json
