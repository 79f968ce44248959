// The name rules of local file systems: problems, shortening that keeps
// the extension and never splits a character, safe aliases, numbering,
// comparison keys and Windows' stored images of names.
#include "cmd/localname/localname.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavmo::localname {
namespace {

const Rules kAll[] = {Rules::kPlain, Rules::kWindows, Rules::kDarwin};

TEST(Localname, Problems) {
  std::string ascii256(256, 'a'), twoByte200;
  for (int i = 0; i < 200; ++i) twoByte200 += "é";
  struct Case {
    std::string name;
    Rules r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ascii256, Rules::kPlain, "too_long"},
      {ascii256, Rules::kWindows, "too_long"},
      {ascii256, Rules::kDarwin, "too_long"},
      {std::string(255, 'a'), Rules::kPlain, ""},
      {twoByte200, Rules::kPlain, "too_long"},
      {twoByte200, Rules::kDarwin, "too_long"},
      {twoByte200, Rules::kWindows, ""},  // 200 UTF-16 units
      {"a:b", Rules::kWindows, "forbidden"},
      {"a:b" + ascii256, Rules::kWindows, "too_long"},
      {"tab\there", Rules::kWindows, "forbidden"},
      {"what?", Rules::kWindows, "forbidden"},
      {"name.", Rules::kWindows, "trailing"},
      {"name ", Rules::kWindows, "trailing"},
      {"aux.txt", Rules::kWindows, "reserved"},
      {"CON", Rules::kWindows, "reserved"},
      {"a:b", Rules::kDarwin, ""},
      {"name.", Rules::kDarwin, ""},
      {"aux.txt", Rules::kPlain, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Problem(c.name, c.r), c.want) << c.name.substr(0, 20);

  for (std::string_view n : {"con", "Con.txt", "NUL .tar.gz", "lpt9.x", "COM1"}) EXPECT_TRUE(reservedOnWindows(n)) << n;
  for (std::string_view n : {"COM10", "CONSOLE", ".con", "co", "LPT0"}) EXPECT_FALSE(reservedOnWindows(n)) << n;
}

TEST(Localname, Shortening) {
  std::string long300 = std::string(296, 'x') + ".pdf";
  for (Rules r : kAll) {
    std::string fitted = Fit(long300, r);
    EXPECT_EQ(fitted.size(), 255u);
    EXPECT_TRUE(fitted.ends_with(".pdf"));
  }
  // An extension of 40 bytes is no extension: the name is simply cut.
  std::string longExt = std::string(260, 'y') + "." + std::string(39, 'e');
  EXPECT_EQ(Fit(longExt, Rules::kPlain), longExt.substr(0, 255));
  // A character is never split: 100 three-byte characters cut to 85.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "€";
  EXPECT_EQ(Fit(wide, Rules::kPlain).size(), 255u);
  EXPECT_EQ(Fit(wide + "x", Rules::kPlain).size(), 255u);
  std::string odd = "a" + wide;  // 301 bytes
  EXPECT_EQ(Fit(odd, Rules::kPlain).size(), 253u);
  EXPECT_EQ(Fit("short.txt", Rules::kPlain), "short.txt");
  // On Windows a supplementary character counts two units.
  std::string emoji;
  for (int i = 0; i < 130; ++i) emoji += "😀";
  EXPECT_EQ(Fit(emoji, Rules::kWindows), emoji.substr(0, 127 * 4));
  EXPECT_EQ(fitStem("", ".txt", Rules::kPlain), ".txt");

  EXPECT_EQ(Numbered("Report.pdf", 2, Rules::kPlain), "Report (2).pdf");
  EXPECT_EQ(Numbered("archive.tar.gz", 2, Rules::kPlain), "archive.tar (2).gz");
  EXPECT_EQ(Numbered(".profile", 3, Rules::kPlain), ".profile (3)");
  EXPECT_EQ(Numbered(long300, 12, Rules::kPlain), std::string(246, 'x') + " (12).pdf");
}

TEST(Localname, AliasesAndSafeNames) {
  struct Case {
    std::string name;
    Rules r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"aux", Rules::kWindows, "_aux"},
      {"what?", Rules::kWindows, "what_"},
      {"x. ", Rules::kWindows, "x__"},
      {"a:b.txt", Rules::kWindows, "a_b.txt"},
      {"CON", Rules::kWindows, "_CON"},
      {"a<b>c|d\"e*f\\g", Rules::kWindows, "a_b_c_d_e_f_g"},
      {"aux", Rules::kDarwin, "aux"},
      {"what?", Rules::kDarwin, "what?"},
      {"x. ", Rules::kPlain, "x. "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Alias(c.name, c.r), c.want) << c.name;
    EXPECT_EQ(Problem(Alias(c.name, c.r), c.r), "") << c.name;
  }
  // Shortening that ends in a dot or a space is repaired again.
  std::string endsInDot = std::string(254, 'a') + ". b";
  std::string alias = Alias(endsInDot, Rules::kWindows);
  EXPECT_EQ(Problem(alias, Rules::kWindows), "") << alias;
  EXPECT_EQ(Safe("CON", Rules::kPlain), "CON");
}

TEST(Localname, KeysAndImages) {
  const std::string composed = "caf\xc3\xa9.txt", decomposed = "cafe\xcc\x81.txt";
  EXPECT_EQ(Key(composed, Rules::kDarwin), Key(decomposed, Rules::kDarwin));
  EXPECT_EQ(Key("README.md", Rules::kDarwin), Key("readme.md", Rules::kDarwin));
  EXPECT_NE(Key("README.md", Rules::kPlain), Key("readme.md", Rules::kPlain));
  EXPECT_NE(Key(composed, Rules::kPlain), Key(decomposed, Rules::kPlain));
  EXPECT_EQ(Key("Report.TXT", Rules::kWindows), "report.txt");
  EXPECT_EQ(Key("ÄBC", Rules::kWindows), "äbc");
  EXPECT_EQ(Fold("ÉCOLE"), "école");

  struct Case {
    std::string name;
    ImageName want;
  };
  const std::vector<Case> cases = {
      {"name.", {"name", true}}, {"name. . ", {"name", true}}, {"a\\b", {"a", true}}, {"\\b", {}},
      {"...", {}},               {"plain", {}},                {"a\\b.", {"a", true}},
  };
  for (const Case& c : cases) {
    ImageName got = Image(c.name, Rules::kWindows);
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.changed, c.want.changed) << c.name;
  }
  EXPECT_FALSE(Image("name.", Rules::kDarwin).changed);
}

TEST(Localname, RulesOfFileSystems) {
  EXPECT_EQ(RulesFor("windows"), Rules::kWindows);
  EXPECT_EQ(RulesFor("darwin"), Rules::kDarwin);
  EXPECT_EQ(RulesFor("linux"), Rules::kPlain);
  EXPECT_EQ(RulesFor(""), Rules::kPlain);
  // This machine's own folders, and a path not made yet below one.
  EXPECT_EQ(RulesOf("/tmp"), Rules::kPlain);
  EXPECT_EQ(RulesOf("/tmp/not/made/yet"), Rules::kPlain);
}

}  // namespace
}  // namespace tavmo::localname
