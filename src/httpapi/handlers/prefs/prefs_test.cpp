#include "httpapi/handlers/prefs/prefs.h"

#include <gtest/gtest.h>

namespace tavmo::handlers::prefs {
namespace {

TEST(PrefsDocuments, OpenWithIsMergedAndRemovedKeepingOtherValuesExact) {
  const std::string doc = R"({ "z": 1.50, "big": 12345678901234567890123, "openWith": "{}", "a": [1, 2] })";
  EXPECT_EQ(withoutOpenWith(doc), R"({"a":[1,2],"big":12345678901234567890123,"z":1.50})");
  EXPECT_EQ(withoutOpenWith(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(withoutOpenWith("not json"), "not json");

  EXPECT_EQ(withOpenWith(R"({"b":2.0})", {{"docx", "office"}}), R"({"b":2.0,"openWith":"{\"docx\":\"office\"}"})");
  EXPECT_EQ(withOpenWith(R"({ "b": 2.0 })", {}), R"({ "b": 2.0 })");
  EXPECT_EQ(withOpenWith(R"({"openWith":"x","b":1})", {}), R"({"b":1})");
  EXPECT_EQ(withOpenWith("broken", {{"md", "editor"}}), R"({"openWith":"{\"md\":\"editor\"}"})");
}

}  // namespace
}  // namespace tavmo::handlers::prefs
