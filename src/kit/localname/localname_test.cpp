#include "kit/localname/localname.h"

#include <gtest/gtest.h>

namespace tavmo::localname {
namespace {

TEST(Safe, WindowsRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a:b", "a_b"},
      {"<>:\"|?*\\/", "_________"},
      {std::string("tab\tand\x01", 8), "tab_and_"},
      {"trailing. .", "trailing___"},
      {"ends in space ", "ends in space_"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Lpt9.log", "_Lpt9.log"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"Caf\u00e9:", "Caf\u00e9_"},
  };
  for (const auto& c : cases) EXPECT_EQ(Safe(c.in, "windows"), c.want) << c.in;
}

TEST(Safe, OtherSystemsKeepTheName) {
  for (std::string_view sys : {"linux", "darwin", "", "freebsd"}) {
    EXPECT_EQ(Safe("a:b?.", sys), "a:b?.") << sys;
    EXPECT_EQ(Safe("CON", sys), "CON") << sys;
  }
}

TEST(Fold, ComposesAndLowers) {
  EXPECT_EQ(Fold("Report.PDF"), "report.pdf");
  EXPECT_EQ(Fold("Cafe\u0301"), Fold("caf\u00e9"));
  EXPECT_EQ(Fold("\u00c9T\u00c9"), "\u00e9t\u00e9");
  EXPECT_NE(Fold("a"), Fold("b"));
}

}  // namespace
}  // namespace tavmo::localname
