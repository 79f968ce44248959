#include "edge/basepath/basepath.h"

#include <gtest/gtest.h>

#include "lib/http/recorder.h"

namespace tavmo::basepath {
namespace {

TEST(BasePath, Normalize) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "", ""},
      {"  / ", "", ""},
      {" /tavmo ", "/tavmo", ""},
      {"/a/b-c.d_e~f", "/a/b-c.d_e~f", ""},
      {"tavmo", "", "base path \"tavmo\" must start with a slash, for example /tavmo"},
      {"/tavmo/", "", "base path \"/tavmo/\" must not end with a slash: use \"/tavmo\""},
      {"/a//b", "", "base path \"/a//b\" has an empty segment (//)"},
      {"/a/../b", "", "base path \"/a/../b\" must not contain a \"..\" segment"},
      {"/a b", "", "base path \"/a b\" may only use letters, digits and - . _ ~ (found \" \")"},
      {"/a\xc3\xa7" "b\xc3\xa7", "", "base path \"/a\xc3\xa7" "b\xc3\xa7\" may only use letters, digits and - . _ ~ (found \"\xc3\xa7\")"},
      // A lone lead byte is shown as that byte, never as the bytes after it.
      {"/a\xe2x", "", "base path \"/a\\xe2x\" may only use letters, digits and - . _ ~ (found \"\\xe2\")"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_EQ(*FromURL("https://example.com/tavmo/"), "/tavmo");
  EXPECT_EQ(*FromURL("https://example.com"), "");
  EXPECT_EQ(*FromURL("not a url"), "");
  auto enc = FromURL("https://example.com/a%2Fb");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "the path of \"https://example.com/a%2Fb\" must not be percent-encoded");
}

TEST(BasePath, ContextHelpersAndStrip) {
  EXPECT_EQ(CookiePath(base::Background()), "/");
  auto ctx = With(base::Background(), "/tavmo");
  EXPECT_EQ(From(ctx), "/tavmo");
  EXPECT_EQ(Path(ctx, "/s/x"), "/tavmo/s/x");
  EXPECT_EQ(CookiePath(ctx), "/tavmo");
  EXPECT_EQ(Strip("/tavmo", "/tavmo").path, "/");
  EXPECT_EQ(Strip("/tavmo", "/tavmo/api").path, "/api");
  EXPECT_FALSE(Strip("/tavmo", "/tavmox").ok);
  EXPECT_EQ(Strip("", "/x").path, "/x");
}

TEST(BasePath, Middleware) {
  http::Handler inner = [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(r.url.path + "|" + r.url.raw_path + "|" + Path(r.Context(), "/s/x"));
  };
  auto h = Middleware("/tavmo")(inner);
  struct Case {
    std::string target;
    int code;
    std::string body_or_location;
  } cases[] = {
      {"/tavmo/api/me", 200, "/api/me||/tavmo/s/x"},
      {"/tavmo/a%2Fb", 200, "/a/b|/a%2Fb|/tavmo/s/x"},
      {"/tavmo", 301, "/tavmo/?a=1"},
      {"/healthz", 200, "/healthz||/s/x"},
      {"/api/me", 404, ""},
      {"/tavmox", 404, ""},
  };
  for (const auto& c : cases) {
    std::string target = c.target == "/tavmo" ? "/tavmo?a=1" : c.target;
    auto rec = http::Serve(h, http::NewRequest("GET", target));
    EXPECT_EQ(rec.code, c.code) << c.target;
    if (c.code == 200) {
      EXPECT_EQ(rec.body, c.body_or_location);
    } else if (c.code == 301) {
      EXPECT_EQ(rec.Result().Get("Location"), c.body_or_location);
    } else {
      EXPECT_EQ(rec.body, "404 page not found\n");
    }
  }
  // The decoded path under the base, the raw one elsewhere: refused.
  http::Request odd = http::NewRequest("GET", "/tavmo/x");
  odd.url.raw_path = "/other%2Fx";
  EXPECT_EQ(http::Serve(h, odd).code, 404);
  // No base path: the handler itself.
  EXPECT_EQ(http::Serve(Middleware("")(inner), http::NewRequest("GET", "/x")).body, "/x||/s/x");
}

}  // namespace
}  // namespace tavmo::basepath
