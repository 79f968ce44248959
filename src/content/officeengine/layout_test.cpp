#include "content/officeengine/layout.h"

#include <gtest/gtest.h>

namespace tavmo::officeengine {
namespace {

TEST(LayoutTest, StageNamesAreCleanedToShortLowerCaseWords) {
  struct Case {
    const char* stage;
    const char* want;
  } cases[] = {
      {"Load Fonts!", "loadfonts"},
      {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnop"},
      {"draw-page 2", "draw-page2"},
      {"!!!", "failed"},
      {"", "failed"},
      {"Ünïcode", "ncode"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.stage), c.want) << c.stage;
}

}  // namespace
}  // namespace tavmo::officeengine
