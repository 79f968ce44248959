#include "kit/namefold/namefold.h"

#include <gtest/gtest.h>

namespace tavmo::namefold {
namespace {

TEST(Canonical, ComposesAndDropsDotAboveAfterI) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\u00e9", "caf\u00e9"},               // already composed
      {"cafe\u0301", "caf\u00e9"},              // composed
      {"I\u0307stanbul", "\u0130stanbul"},     // I + dot composes to U+0130
      {"i\u0307x", "ix"},                      // dot after i removed
      {"j\u0307\u0307x", "jx"},                // through other dots too
      {"\u0131\u0307", "\u0131"},
      {"a\u0307", "\u0227"},                   // composes with other letters
      {"o\u0307", "\u022f"},
      {"e\u0323\u0307", "\u1eb9\u0307"},       // dot above kept when not after an i
      {"q\u0307", "q\u0307"},
      {"a\u0301\u0323", "\u1ea1\u0301"},     // marks out of canonical order
      {"\u1100\u1161", "\uac00"},             // Hangul jamo compose
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.in), c.want) << c.in;
}

TEST(Canonical, InvalidUTF8) {
  // Already composed: returned byte for byte.
  EXPECT_EQ(Canonical("a\xff" "b"), "a\xff" "b");
  // Needs composing: each bad byte becomes one U+FFFD.
  EXPECT_EQ(Canonical("\xc3" "e\u0301"), "\ufffd\u00e9");
}

TEST(Rune, Folds) {
  struct Case {
    char32_t in, want;
  };
  const Case cases[] = {
      {'I', 'i'},     {'i', 'i'},       {0x130, 'i'},     {0x131, 'i'},   {'A', 'a'},
      {'Z', 'z'},     {'@', '@'},       {'[', '['},       {0xC9, 0xE9},   {0x0416, 0x0436},
      {0xDF, 0xDF},   {0x1E9E, 0xDF},   {0x212A, 'k'},    {0x3A3, 0x3C3}, {0xFFFD, 0xFFFD},
  };
  for (const auto& c : cases) EXPECT_EQ(Rune(c.in), c.want) << std::hex << uint32_t(c.in);
  for (char32_t r : {U'I', U'i', char32_t{0x130}, char32_t{0x131}}) EXPECT_TRUE(IsI(r));
  for (char32_t r : {U'j', U'l', char32_t{0xEC}, char32_t{0x1D62}}) EXPECT_FALSE(IsI(r));
}

TEST(String, FoldsNames) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\u0130stanbul", "istanbul"},
      {"ISTANBUL", "istanbul"},
      {"istanbul", "istanbul"},
      {"\u0131stanbul", "istanbul"},
      {"I\u0307stanbul", "istanbul"},
      {"Stra\u00dfe", "stra\u00dfe"},  // no full case folding
      {"CAFE\u0301", "caf\u00e9"},
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},
      {"Report 2024.PDF", "report 2024.pdf"},
      {"bad\xff", "bad\ufffd"},
      {"\xe2\x82", "\ufffd\ufffd"},  // truncated sequence: one U+FFFD per byte
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.in), c.want) << c.in;
}

TEST(Loose, DropsAccents) {
  EXPECT_EQ(Loose("cafe"), Loose("caf\u00e9"));
  EXPECT_EQ(Loose("CAF\u00c9"), "cafe");
  EXPECT_EQ(Loose("\u0130stanbul"), "istanbul");
  EXPECT_EQ(Loose("Cr\u00e8me Br\u00fbl\u00e9e"), "creme brulee");
  EXPECT_NE(String("cafe"), String("caf\u00e9"));
  EXPECT_EQ(Loose("\u00f8"), "\u00f8");  // no decomposition: kept
}

TEST(Words, FoldedUniqueInOrder) {
  EXPECT_EQ(Words({"Foo", "foo", ""}), std::vector<std::string>{"foo"});
  EXPECT_EQ(Words({"B", "a", "\u0130", "b", "i", "A"}), (std::vector<std::string>{"b", "a", "i"}));
  EXPECT_TRUE(Words({}).empty());
}

}  // namespace
}  // namespace tavmo::namefold
