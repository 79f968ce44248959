#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/json_quote.h"
#include "base/path_clean.h"

namespace tavmo::base {
namespace {

TEST(Strings, SplitAndFields) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (std::vector<std::string>{"a", "b=c"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(FieldsAny(";a,,b ;c;", ",; "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(FieldsAny(",,", ",").empty());
  EXPECT_EQ(FieldsAny("a b", ""), (std::vector<std::string>{"a b"}));
  EXPECT_EQ(Join({"x", "y"}, ", "), "x, y");
  auto c = Cut("key=value=x", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  EXPECT_FALSE(Cut("novalue", "=").found);
  EXPECT_EQ(TrimSpace(" \t x y \n"), "x y");
  EXPECT_EQ(Trim("--x--", "-"), "x");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
}

TEST(Strings, HexAndBase64KnownValues) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*HexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  // RFC 4648 test vectors.
  const char* b64[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& v : b64) {
    EXPECT_EQ(Base64Encode(v[0]), v[1]);
    EXPECT_EQ(*Base64Decode(v[1]), v[0]);
  }
  EXPECT_EQ(Base64RawURLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64RawURLDecode("-_8"), "\xfb\xff");
  EXPECT_FALSE(Base64Decode("Zm9"));
  EXPECT_FALSE(Base64Decode("Zm9v!A=="));
  EXPECT_FALSE(Base64RawURLDecode("Zh"));  // non-canonical trailing bits
}

TEST(Strings, URLEscaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape("a+b%26c"), "a b&c");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_FALSE(QueryUnescape("%zz"));
  EXPECT_FALSE(QueryUnescape("abc%4"));
}

TEST(Strings, QuoteLikePrintfQ) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("日本"), "\"日本\"");
}

TEST(Strings, CleanPathTable) {
  const char* cases[][2] = {
      {"", "."},          {"a/b", "a/b"},     {"/a//b/./", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},
      {"../a", "../a"},   {"a/../..", ".."},  {"/", "/"},           {"//", "/"},       {"a/./b/..", "a"},
      {"./", "."},        {"a/b/../../c", "c"},
  };
  for (auto& c : cases) EXPECT_EQ(CleanPath(c[0]), c[1]) << c[0];
  EXPECT_EQ(JoinPath({"a", "", "b/../c"}), "a/c");
  EXPECT_EQ(PathBase("a/b/"), "b");
  EXPECT_EQ(PathBase("/"), "/");
  EXPECT_EQ(PathDir("a/b"), "a");
  EXPECT_EQ(PathDir("b"), ".");
  EXPECT_EQ(PathDir("/a"), "/");
  EXPECT_EQ(PathExt("x/a.tar.gz"), ".gz");
  EXPECT_EQ(PathExt("x.d/a"), "");
}

TEST(Strings, PathSegmentsCleanMeansCleanPathKeepsIt) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/a/b", true}, {"a/b", true},  {"/a", true},     {"", false},     {"/", false},    {"//a", false},
      {"/a/", false}, {"/./a", false}, {"/a/..", false}, {"..", false},   {".", false},    {"a//b", false},
  };
  for (const auto& [p, clean] : cases) {
    EXPECT_EQ(PathSegmentsClean(p), clean) << p;
    if (clean) {
      EXPECT_EQ(CleanPath(p), p) << p;
    }
  }
}

TEST(Strings, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8("héllo"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
}

TEST(Strings, EscapeMarkupJSONTable) {
  const std::string longText(300000, 'a');
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {R"({"a":"b"})", R"({"a":"b"})"},
      {"<", "\\u003c"},
      {R"(<b>&</b>)", R"(\u003cb\u003e\u0026\u003c/b\u003e)"},
      {R"({"n":"x<y"})", R"({"n":"x\u003cy"})"},
      {R"({"n":"a&"})", R"({"n":"a\u0026"})"},
      {"\u00e9 caf\xc3\xa9 >", "\u00e9 caf\xc3\xa9 \\u003e"},
      {longText + "&" + longText, longText + "\\u0026" + longText},
      {longText, longText},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeMarkupJSON(c.in), c.want) << c.in.substr(0, 40);
}

}  // namespace
}  // namespace tavmo::base
