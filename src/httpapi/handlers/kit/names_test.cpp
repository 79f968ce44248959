// The loose match of a search against labels, and path parameters read
// as numbers.
#include "httpapi/handlers/kit/names.h"

#include <gtest/gtest.h>

#include "httpapi/handlers/kit/path_values.h"
#include "lib/http/recorder.h"

namespace tavmo::handlers::kit {
namespace {

TEST(LabelMatches, EveryWordSomewhereInTheLabelsFoldedLoosely) {
  EXPECT_TRUE(LabelMatches("ann  café", {"Ann Smith", "cafe@example.org"}));
  EXPECT_TRUE(LabelMatches("SMITH ann", {"ann@example.org", "Ann Smith"}));
  EXPECT_FALSE(LabelMatches("bob", {"Ann"}));
  EXPECT_FALSE(LabelMatches("ann bob", {"Ann Smith"}));
  EXPECT_TRUE(LabelMatches("  ", {}));
  // Words do not run across the join of two labels.
  EXPECT_FALSE(LabelMatches("smithann", {"smith", "ann"}));
}

TEST(PathInt, OnlyWholeDecimalNumbers) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  } cases[] = {{"7", 7},           {"0", 0},       {"-3", -3},  {"", std::nullopt}, {"7x", std::nullopt},
               {" 7", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/x", "");
    r.SetPathValue("id", c.value);
    EXPECT_EQ(PathInt(r, "id"), c.want) << c.value;
  }
}

}  // namespace
}  // namespace tavmo::handlers::kit
