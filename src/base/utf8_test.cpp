#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tavmo::base {
namespace {

TEST(UTF8, DecodeAndTrim) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\u00e9", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\ufffd", kReplacementRune, 3},             // a real U+FFFD is valid
      {"\xc0\xaf", kReplacementRune, 1},           // overlong
      {"\xe0\x80\xaf", kReplacementRune, 1},       // overlong, three bytes
      {"\xed\xa0\x80", kReplacementRune, 1},       // surrogate
      {"\xf4\x90\x80\x80", kReplacementRune, 1},   // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacementRune, 1},   // no such lead byte
      {"\x80", kReplacementRune, 1},
      {"\xe2\x82", kReplacementRune, 1},           // cut short
      {"\xe2\x82x", kReplacementRune, 1},          // not a continuation
  };
  for (const auto& c : cases) {
    auto d = DecodeRune(c.in, 0);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
    EXPECT_EQ(InvalidRune(d), c.width == 1 && c.rune == kReplacementRune) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), !InvalidRune(d) && c.width == c.in.size()) << Quote(c.in);
  }
  EXPECT_EQ(TrimUnicodeSpace("\u3000\t a b\u00a0\u2009\n"), "a b");
  EXPECT_EQ(TrimUnicodeSpace(" \xa0"), "\xa0");  // a lone continuation byte is not a space
  EXPECT_EQ(TrimUnicodeSpace("\u00a0"), "");
  EXPECT_EQ(TrimUnicodeSpace("x\u200b"), "x\u200b");  // zero-width space is not white space
}

TEST(UTF8, AppendRoundTripsAndReplacesInvalid) {
  std::string out;
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    out.clear();
    AppendRune(out, r);
    auto d = DecodeRune(out, 0);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.width, out.size());
  }
  for (char32_t r : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) {
    out.clear();
    AppendRune(out, r);
    EXPECT_EQ(out, "\ufffd");
  }
}

TEST(UTF8, PrefixAndClipNeverCutACharacter) {
  // "şe" is c5 9f 65; "😀" is four bytes.
  struct Case {
    std::string_view in;
    size_t n;
    std::string_view prefix;
    std::string clip;
  };
  const Case cases[] = {
      {"abc", 3, "abc", "abc"},
      {"abcd", 3, "abc", "abc…"},
      {"şe", 1, "", "…"},
      {"şe", 2, "ş", "ş…"},
      {"a😀b", 4, "a", "a…"},
      {"a😀b", 5, "a😀", "a😀…"},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Prefix(c.in, c.n), c.prefix) << c.in << " " << c.n;
    EXPECT_EQ(ClipText(c.in, c.n), c.clip) << c.in << " " << c.n;
  }
}

}  // namespace
}  // namespace tavmo::base
