#include "httpapi/handlers/kit/surface_prefs.h"

#include <gtest/gtest.h>

#include "httpapi/handlers/kit/raw_members.h"

namespace tavmo::handlers::kit {
namespace {

TEST(FolderViewDefault, NormalisesOrRefuses) {
  struct Case {
    const char* in;
    const char* out;  // normalised text, or the error when err
    bool err;
  } cases[] = {
      {"", "", false},
      {" null ", "", false},
      {"{}", "", false},
      {R"({"d":"desc"})", "", false},
      {R"({"v":"grid","hidden":["owner","owner","size"]})", R"({"v":"grid","hidden":["owner","size"]})", false},
      {R"({"hidden":["size"],"x":1,"d":"asc","k":"name","v":"list"})",
       R"({"v":"list","k":"name","d":"asc","hidden":["size"]})", false},
      {R"({"k":"date"})", R"(sort "date" is not name, type, modified or size)", true},
      {R"({"v":"Grid"})", R"(view "Grid" is not list, grid or gallery)", true},
      {R"({"k":"size","d":"up"})", R"(direction "up" is not asc or desc)", true},
      {R"({"hidden":["name"]})", R"(column "name" cannot be hidden by default)", true},
      {R"({"v":"a\"b"})", R"(view "a\"b" is not list, grid or gallery)", true},
  };
  for (const auto& c : cases) {
    auto got = NormaliseFolderViewDefault(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.out) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  for (const char* bad : {"[]", "{", R"({"v":3})"}) {
    auto got = NormaliseFolderViewDefault(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message().starts_with("default folder view must be a JSON object: ")) << bad;
  }
}

TEST(SurfacePrefs, RawMembersTakeOnlyOneObject) {
  auto m = rawMembers(R"( {"k":"v\"}","n":{"x":[1,{"y":"]"}]},"k":true} )");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("k"), "true");
  EXPECT_EQ(m->at("n"), R"({"x":[1,{"y":"]"}]})");
  for (const char* bad : {"[]", "{} {}", "\"{}\"", "{\"a\":}", ""}) EXPECT_FALSE(rawMembers(bad)) << bad;
  EXPECT_EQ(compactJSON("{ \"a b\" : [ 1 , 2 ] }"), "{\"a b\":[1,2]}");
}

}  // namespace
}  // namespace tavmo::handlers::kit
