#include "kit/rtl/rtl.h"

#include <gtest/gtest.h>

namespace tavmo::rtl {
namespace {

TEST(RTL, TheFirstScriptSubtagDecidesElseThePrimaryLanguage) {
  struct {
    const char* tag;
    bool rtl;
  } cases[] = {
      {"ar", true},         {"AR-eg", true},     {" fa ", true},      {"he-IL", true},    {"iw", true},
      {"ckb", true},        {"nqo", true},       {"yi", true},        {"ar-Latn", false}, {"en-Hebr", true},
      {"pa-Arab-PK", true}, {"sr-Cyrl-RS", false}, {"az-Latn", false}, {"en", false},     {"tr", false},
      {"", false},          {"ku", false},       {"ar-EG-Latn", false}, {"en-US-Adlm", true}, {"arab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRTL(c.tag), c.rtl) << c.tag;
}

}  // namespace
}  // namespace tavmo::rtl
