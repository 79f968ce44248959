#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/semver/semver.h"

namespace tavmo::semver {
namespace {

TEST(SemVer, ParsesReleasesAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t major, minor, patch;
    std::string pre;
  };
  const std::vector<Case> cases = {
      {"0.47.0", true, 0, 47, 0, ""},
      {" v1.2.3 ", true, 1, 2, 3, ""},
      {"1.0.0-beta", true, 1, 0, 0, "beta"},
      {"0.63.0-nightly.20261130", true, 0, 63, 0, "nightly.20261130"},
      {"1.0.0+abc", true, 1, 0, 0, ""},
      {"1.0.0-rc.1+build.5", true, 1, 0, 0, "rc.1"},
      {"1.2", false, 0, 0, 0, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"1.x.3", false, 0, 0, 0, ""},
      {"1.-2.3", false, 0, 0, 0, ""},
      {"v", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
      {"99999999999999999999.0.0", false, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(v.error().message().starts_with("not a semantic version: \"")) << v.error().message();
      continue;
    }
    EXPECT_EQ(v->Major, c.major) << c.text;
    EXPECT_EQ(v->Minor, c.minor) << c.text;
    EXPECT_EQ(v->Patch, c.patch) << c.text;
    EXPECT_EQ(v->Pre, c.pre) << c.text;
  }
}

TEST(SemVer, OrdersNumbersThenReleasesThenPreReleases) {
  const std::vector<std::string> ascending = {"0.9.9", "0.10.0", "1.0.0-alpha", "1.0.0-beta", "1.0.0-beta.2",
                                              "1.0.0",  "1.0.1", "2.0.0"};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(Parse(ascending[i])->Compare(*Parse(ascending[j])), want) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_EQ(Parse("v1.0.0+x")->Compare(*Parse("1.0.0")), 0);
}

TEST(SemVer, PrintsAndJudgesNewerReleases) {
  struct Case {
    std::string text;
    std::string printed;  // "" when the text must fail
    bool pre;
  };
  const std::vector<Case> cases = {
      {"  v1.2.3-rc.1+build.5 ", "v1.2.3-rc.1", true},
      {"1.2.3+build7", "v1.2.3", false},
      {"01.002.3", "v1.2.3", false},
      {"1.2.3-", "v1.2.3", false},  // a dash with nothing after it is a release
      {"V1.2.3", "", false},        // only a lower-case v is dropped
      {"x.y.z", "", false},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    ASSERT_EQ(v.has_value(), !c.printed.empty()) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->String(), c.printed) << c.text;
    EXPECT_EQ(v->IsPre(), c.pre) << c.text;
  }
  EXPECT_EQ(Parse(" v1.2.3-rc.1+build.5 ")->Raw, "v1.2.3-rc.1+build.5");
  EXPECT_LT(Parse("1.2.3-rc.10")->Compare(*Parse("1.2.3-rc.9")), 0);  // byte order, not numeric
  // Only a release above is newer; a pre-release never is.
  EXPECT_TRUE(Parse("1.2.3")->Newer(*Parse("1.2.4")));
  EXPECT_FALSE(Parse("1.2.3")->Newer(*Parse("1.2.3")));
  EXPECT_FALSE(Parse("1.2.3")->Newer(*Parse("1.3.0-rc.1")));
  EXPECT_TRUE(Parse("1.2.3-rc.1")->Newer(*Parse("1.2.3")));
}

}  // namespace
}  // namespace tavmo::semver
