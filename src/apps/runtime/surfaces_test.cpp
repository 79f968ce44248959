#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/runtime.h"
#include "apps/runtime/surfaces.h"
#include "content/appmanifest/manifest_testkit.h"

namespace tavmo::runtime {
namespace {

TEST(SurfaceOpen, HeldToTheAppsActionsAndViews) {
  auto m = appmanifest::ParseManifest(appmanifest::test::ManifestWith(nlohmann::json::parse(R"({
    "actions": [{"id": "conv", "label": {"en": "Convert"}, "applies": {"ext": ["txt"]}}],
    "views": [{"id": "peek", "label": {"en": "Peek"}, "placement": "modal"}]})")));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  struct Case {
    pluginwire::OpenRequest open;
    std::string err;
  } cases[] = {
      {{"/a.txt", "", ""}, ""},
      {{"/a.txt", "conv", ""}, ""},
      {{"/a.txt", "", "peek"}, ""},
      {{"/a.txt", "conv", "peek"}, "view_event (plugin_error): open names both an action and a view"},
      {{"/a.txt", "zip", ""}, "view_event (plugin_error): open names an action this app does not have: zip"},
      {{"/a.txt", "", "conv"}, "view_event (plugin_error): open names a view this app does not have: conv"},
  };
  for (const Case& c : cases) {
    pluginwire::Surface s;
    s.Open = c.open;
    auto st = CheckOpen(*m, &s, "view_event");
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.err;
    EXPECT_EQ(st.error().message(), c.err);
    ASSERT_NE(AsCallError(st.error()), nullptr);
    EXPECT_EQ(AsCallError(st.error())->Code, "plugin_error");
  }
  EXPECT_TRUE(CheckOpen(*m, nullptr, "view_event").has_value());
  pluginwire::Surface none;
  EXPECT_TRUE(CheckOpen(*m, &none, "view_event").has_value());
}

}  // namespace
}  // namespace tavmo::runtime
