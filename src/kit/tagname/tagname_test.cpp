#include "kit/tagname/tagname.h"

#include <gtest/gtest.h>

namespace tavmo::tagname {
namespace {

TEST(Clean, CollapsesWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  a\t\nb", "a b"},
      {"Work  Items ", "Work Items"},
      {"\u3000x\u00a0\u2003y\u0085", "x y"},
      {"cafe\u0301", "caf\u00e9"},
      {"\u00c9t\u00e9", "\u00c9t\u00e9"},  // case is kept
  };
  for (const auto& c : cases) {
    auto got = Clean(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Clean, Refusals) {
  struct Case {
    std::string in;
    const base::Sentinel* want;
  };
  const std::string r64(64, 'x');
  std::string wide64;
  for (int i = 0; i < 64; ++i) wide64 += "\u00e9";  // 64 runes, 128 bytes
  const Case cases[] = {
      {"", &kErrEmpty},
      {" \t\n ", &kErrEmpty},
      {"a\u0007b", &kErrControl},
      {"a\u0080", &kErrControl},
      {"bad\xff", &kErrControl},
      {"a\ufffd", &kErrControl},
      {std::string("a\0b", 3), &kErrControl},
      {r64 + "x", &kErrTooLong},
      {"a  " + std::string(63, 'b'), &kErrTooLong},  // the kept space counts, the dropped one not
      {"a  " + std::string(62, 'b'), nullptr},
      {r64, nullptr},
      {wide64, nullptr},
      {"  " + r64 + "  ", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Clean(c.in);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << c.in;
      continue;
    }
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.in << ": " << got.error().message();
  }
}

TEST(Key, SameTag) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Stra\u00dfe", "STRASSE", true},  // full case folding
      {"Work  Items", "work items", true},
      {" Work\tItems\n", "work items", true},
      {"\u0130stanbul", "istanbul", true},
      {"ISTANBUL", "\u0131stanbul", true},
      {"caf\u00e9", "CAFE\u0301", true},
      {"caf\u00e9", "cafe", false},
      {"work items", "workitems", false},
      {"\u03a3\u03bf\u03c6\u03af\u03b1", "\u03c3\u03bf\u03c6\u03b9\u0301\u03b1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.a) == Key(c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(Key("  Work   Items "), "work items");
}

}  // namespace
}  // namespace tavmo::tagname
