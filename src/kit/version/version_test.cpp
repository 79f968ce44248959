#include "kit/version/version.h"

#include <gtest/gtest.h>

namespace tavmo::version {
namespace {

TEST(Version, Format) {
  struct Case {
    const char *commit, *built, *want;
  } cases[] = {
      {"abc123", "2026-12-15T06:00:00Z", "1.2.3 (abc123, 2026-12-15T06:00:00Z)"},
      {"", "", "1.2.3"},
      {"unknown", "unknown", "1.2.3"},
      {"unknown", "2026-12-15T06:00:00Z", "1.2.3 (2026-12-15T06:00:00Z)"},
      {"abc123", "", "1.2.3 (abc123)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format("1.2.3", c.commit, c.built), c.want) << c.commit << "/" << c.built;
  EXPECT_TRUE(String().starts_with(std::string(Version())));
  EXPECT_FALSE(Version().empty());
}

}  // namespace
}  // namespace tavmo::version
