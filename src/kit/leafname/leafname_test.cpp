#include "kit/leafname/leafname.h"

#include <gtest/gtest.h>

namespace tavmo::leafname {
namespace {

using namespace std::string_literals;

// The reason Check gives, or "" when the name passes.
std::string reasonOf(const base::Status& st) {
  if (st) return "";
  const Error* e = base::As<Error>(st.error());
  return e ? e->Reason : "<no payload>";
}

TEST(Check, Reasons) {
  struct Case {
    std::string name, reason;
  };
  const Case cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"\t", "control"},
      {"a/b\tc", "separator"},  // the first rule that matches wins
      {"a\\b", "separator"},
      {"a\0b"s, "nul"},
      {"\0\t"s, "nul"},
      {"line\nbreak", "control"},
      {"del\x7f", "control"},
      {".", "dots"},
      {"..", "dots"},
      {". .", "dots"},
      {" . ", "dots"},
      {"...a", ""},
      {"next\u0085line", ""},  // C1 controls pass here
      {"\u00a0", ""},          // only U+0020 counts as blank
      {"report.pdf", ""},
      {".hidden", ""},
      {"\xff\xfe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonOf(Check(c.name)), c.reason) << c.name;
}

TEST(Check, ErrorValue) {
  struct Case {
    std::string name, message;
  };
  const Case cases[] = {
      {"", "a name cannot be empty"},
      {"a/b", "a name cannot contain / or \\"},
      {"a\0"s, "a name cannot contain a NUL character"},
      {"a\tb", "a name cannot contain a control character (a tab, a line break)"},
      {"..", "a name cannot be . or .. or only dots and spaces"},
  };
  for (const auto& c : cases) {
    auto st = Check(c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(IsNotAllowed(st.error()));
    EXPECT_TRUE(base::Is(st.error(), kErrNotAllowed));
    EXPECT_TRUE(IsNotAllowed(base::Wrap(st.error(), "rename")));
    const Error* e = base::As<Error>(base::Wrap(st.error(), "rename"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Name, c.name);
  }
  EXPECT_EQ((Error{"x", "whatever"}).Message(), "a name cannot be . or .. or only dots and spaces");
  EXPECT_FALSE(IsNotAllowed(base::Error("this name is not allowed")));
}

TEST(CheckPath, EverySegment) {
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {"a/b", ""}, {"a", ""},       {"/a", "empty"}, {"a//b", "empty"}, {"a/", "empty"},
      {"", "empty"}, {"a/../b", "dots"}, {"a/b\nc/..", "control"}, {"ok/ /x", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonOf(CheckPath(c.path)), c.reason) << c.path;
}

TEST(Dots, OnlyDotsAndDotSegment) {
  struct Case {
    std::string s;
    bool onlyDots, dotSegment;
  };
  const Case cases[] = {
      {".", true, true},     {"..", true, true},    {"...", true, true},  {" .. ", true, true},
      {". .", true, false},  {" . ", true, false},  {"a..b", false, false}, {"..a", false, false},
      {"", false, false},    {"  ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OnlyDots(c.s), c.onlyDots) << "[" << c.s << "]";
    EXPECT_EQ(DotSegment(c.s), c.dotSegment) << "[" << c.s << "]";
  }
}

TEST(Display, VisibleAndSavedRune) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"invoice\u202Efdp.exe", "invoice\uFFFDfdp.exe"},
      {"\u200E\u200Fa\u061Cb\u2066\u2069", "\uFFFD\uFFFDa\uFFFDb\uFFFD\uFFFD"},
      {"plain caf\u00e9", "plain caf\u00e9"},
      {"zero\u200Bwidth\u2029", "zero\u200Bwidth\u2029"},  // not bidirectional controls
      {"bad\xff\u202A", "bad\xff\uFFFD"},                   // other bytes kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.want) << c.in;

  struct Rune {
    char32_t in, want;
  };
  const Rune runes[] = {{0x07, '_'},   {0x00, '_'},   {0x7F, '_'},  {0x85, '_'},  {0x9F, '_'},
                        {0x200F, '_'}, {0x202E, '_'}, {0x061C, '_'}, {0xE9, 0xE9}, {'/', '/'},
                        {0xA0, 0xA0},  {0x200B, 0x200B}};
  for (const auto& r : runes) EXPECT_EQ(SavedRune(r.in), r.want) << std::hex << uint32_t(r.in);
}

}  // namespace
}  // namespace tavmo::leafname
