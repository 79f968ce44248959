#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content/appmanifest/manifest.h"
#include "content/appmanifest/manifest_testkit.h"

namespace tavmo::appmanifest {
namespace {

using nlohmann::json;

json locales(json l) { return json{{"ui_locales", std::move(l)}}; }

TEST(AppManifestLocales, TagsKeysAndSizes) {
  const std::string big(4097, 'x');
  std::string key129 = std::string(64, 'k') + "." + std::string(64, 'k');
  // 1,048,577 bytes: a key of 5 and a text of 4,096 bytes, 255 times,
  // plus one more string to pass the limit by a byte.
  json huge = json::object();
  int64_t size = 0;
  for (int i = 0; size + 4101 <= 1048576; i++) {
    std::string k = "k" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i);
    huge[k] = std::string(4096, 'a');
    size += 4101;
  }
  int64_t left = 1048577 - size;
  huge["z.z"] = std::string(left - 3, 'b');
  json lang900k = json::object();
  for (int i = 0; i < 225; i++) lang900k["k" + std::to_string(1000 + i)] = std::string(4000 - 5, 'c');
  test::RunRows({
      {locales({{"de", {{"menu.open", "Öffnen"}}}}), ""},
      {locales({{"de-CH", {{"menu.open", "Öffnen"}}}}), ""},
      {locales({{"de", {{"a", "x"}}}, {"DE", {{"b", "y"}}}}),
       "manifest: ui_locales: \"de\" is given twice (language tags are not case-sensitive)"},
      {locales({{"de_DE", {{"a", "x"}}}}), "manifest: ui_locales: \"de_DE\" is not a language tag"},
      {locales({{"d", {{"a", "x"}}}}), "manifest: ui_locales: \"d\" is not a language tag"},
      {locales({{"de-x", {{"a", "x"}}}}), "manifest: ui_locales: \"de-x\" is not a language tag"},
      {locales({{"fr", json::object()}}),
       "manifest: ui_locales[fr] is empty - a language with no strings would be offered and then speak English"},
      {locales({{"fr", {{"menu..open", "x"}}}}),
       "manifest: ui_locales[fr]: \"menu..open\" is not a tavmo string key (dotted segments of letters, digits, _ "
       "and -, at most 128 bytes)"},
      {locales({{"fr", {{"menu open", "x"}}}}),
       "manifest: ui_locales[fr]: \"menu open\" is not a tavmo string key (dotted segments of letters, digits, _ "
       "and -, at most 128 bytes)"},
      {locales({{"fr", {{"a.__proto__", "x"}}}}),
       "manifest: ui_locales[fr]: \"a.__proto__\" is not a tavmo string key (dotted segments of letters, digits, _ "
       "and -, at most 128 bytes)"},
      {locales({{"fr", {{key129, "x"}}}}),
       "manifest: ui_locales[fr]: \"" + key129.substr(0, 80) +
           "…\" is not a tavmo string key (dotted segments of letters, digits, _ and -, at most 128 bytes)"},
      {locales({{"fr", {{"a.b", big}}}}), "manifest: ui_locales[fr]: a.b is 4097 bytes, at most 4096"},
      {locales({{"fr", huge}}),
       "manifest: ui_locales[fr] is 1048577 bytes of strings, at most 1048576 (a complete translation of tavmo is "
       "about 250 KB)"},
      {locales({{"aa", lang900k}, {"bb", lang900k}, {"cc", lang900k}, {"dd", lang900k}, {"ee", lang900k}}),
       "manifest: ui_locales is 4500000 bytes of strings across its languages, at most 4194304"},
  });
  // The tags are folded.
  auto m = ParseManifest(test::ManifestWith(locales({{" PT-br ", {{"a.b", "x"}}}})));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->UILocales.size(), 1u);
  EXPECT_EQ(m->UILocales.begin()->first, "pt-br");
}

}  // namespace
}  // namespace tavmo::appmanifest
