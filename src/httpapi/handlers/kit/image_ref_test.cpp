#include "httpapi/handlers/kit/image_ref.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmo::handlers::kit {
namespace {

TEST(ImageRefTest, Rules) {
  std::string ok48 = "data:image/png;base64," + std::string(49152 - 22, 'A');
  struct {
    std::string value;
    const char* err;
  } cases[] = {{"", nullptr},
               {"  /avatars/1.png ", nullptr},
               {"//cdn.example/x.png", nullptr},
               {"https://example.org/a.png", nullptr},
               {ok48, nullptr},
               {ok48 + "A", "avatar_url data URI exceeds 48 KB"},
               {"data:text/html,hi", "avatar_url data URI must be an image"},
               {"ftp://x/y", "avatar_url must be an http(s) URL, a site-relative path or a data:image/\u2026 URI"},
               {"https://x/" + std::string(2048, 'a'), "avatar_url is too long"}};
  for (const auto& c : cases) {
    auto st = validateImageRef("avatar_url", c.value, 49152);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << c.value.substr(0, 40);
    } else {
      ASSERT_FALSE(st) << c.value.substr(0, 40);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace tavmo::handlers::kit
