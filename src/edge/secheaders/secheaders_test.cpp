#include "edge/secheaders/secheaders.h"

#include <gtest/gtest.h>

#include "lib/http/recorder.h"

namespace tavmo::secheaders {
namespace {

http::ResponseRecorder RunChain(http::Handler h, std::vector<std::string> sources = {}, std::vector<Option> opts = {}) {
  return http::Serve(Middleware(sources, std::move(opts))(std::move(h)), http::NewRequest("GET", "/p"));
}

TEST(SecHeaders, Decisions) {
  auto json = RunChain([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{}");
  });
  EXPECT_EQ(json.Result().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(json.Result().Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_FALSE(json.Result().Has("Content-Security-Policy"));

  auto html = RunChain([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
  });
  EXPECT_EQ(html.Result().Get("Content-Security-Policy"), "frame-ancestors 'self'; frame-src 'self'");

  auto own_policy = RunChain([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html");
    w.Header().Set("Content-Security-Policy", "default-src 'self';; ");
    (void)w.Write("x");
  }, {"https://a.example"});
  EXPECT_EQ(own_policy.Result().Get("Content-Security-Policy"),
            "default-src 'self'; frame-ancestors 'self' https://a.example");

  auto named = RunChain([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/xhtml+xml");
    w.Header().Set("Content-Security-Policy", "FRAME-ANCESTORS 'none'");
    w.WriteHeader(200);
  });
  EXPECT_EQ(named.Result().Get("Content-Security-Policy"), "FRAME-ANCESTORS 'none'");

  auto open_own = RunChain([](http::ResponseWriter& w, http::Request& r) {
    OpenFraming(r);
    w.Header().Set("Content-Type", "text/html");
    w.Header().Set("Content-Security-Policy", "default-src 'none'");
    w.WriteHeader(200);
  });
  EXPECT_EQ(open_own.Result().Get("Content-Security-Policy"), "default-src 'none'");
  auto open_none = RunChain([](http::ResponseWriter& w, http::Request& r) {
    OpenFraming(r);
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(200);
  });
  EXPECT_EQ(open_none.Result().Get("Content-Security-Policy"), "frame-ancestors 'self'; frame-src 'self'");

  // 103 leaves the decision to the final status and headers set after it.
  auto early = RunChain([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(103);
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(200);
  });
  EXPECT_TRUE(early.Result().Has("Content-Security-Policy"));

  auto sniffed = RunChain([](http::ResponseWriter& w, http::Request&) { (void)w.Write("<html><p>hi"); });
  EXPECT_EQ(sniffed.Result().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(sniffed.Result().Has("Content-Security-Policy"));
  auto empty = RunChain([](http::ResponseWriter& w, http::Request&) { (void)w.Write(""); w.WriteHeader(200); });
  EXPECT_FALSE(empty.Result().Has("Content-Type"));
  EXPECT_FALSE(empty.Result().Has("Content-Security-Policy"));

  auto with_opts = RunChain(
      [](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "text/html");
        w.WriteHeader(200);
      },
      {}, {WithOwnFrames([](const http::Request&) { return std::vector<std::string>{"files.example/z/"}; }),
           WithFrameSources([](const http::Request&) { return std::vector<std::string>{"https://draw.example/x"}; })});
  EXPECT_EQ(with_opts.Result().Get("Content-Security-Policy"),
            "frame-ancestors 'self'; frame-src files.example/z/ https://draw.example");
}

TEST(SecHeaders, NormalizeAndLists) {
  auto ok = Normalize({" https://*.Example.COM ", "*", "https://*.example.com", "", "http://h:8080/"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"https://*.example.com", "*", "http://h:8080"}));
  struct Bad {
    std::string item, reason;
  } bad[] = {
      {"https://a.*.example.com", "has a wildcard that is not a whole leading label"},
      {"https://*", "has a wildcard that is not a whole leading label"},
      {"https://a.example/path", "carries more than an origin (a path, a query or a user)"},
      {"https://a.example/?q", "carries more than an origin (a path, a query or a user)"},
      {"https://u@a.example", "carries more than an origin (a path, a query or a user)"},
      {"ftp://a.example", "is not an http(s) origin"},
      {"'self'", "is not an origin (no quotes, semicolons or commas)"},
  };
  for (const auto& b : bad) {
    auto r = Normalize({b.item});
    ASSERT_FALSE(r) << b.item;
    EXPECT_TRUE(r.error().message().starts_with("frame_ancestors: \"" + b.item + "\" " + b.reason))
        << r.error().message();
  }
  EXPECT_EQ(Split(" a, b\tc,,d "), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(FrameAncestors({}), "frame-ancestors 'self'");
  EXPECT_EQ(FrameAncestors({"https://a", "*"}), "frame-ancestors 'self' https://a *");
  EXPECT_EQ(FrameSrc({"h/a/../", "h/./x/", "h/nofinal", "h:8080/z/", "h:8080/z/", "[::1]/p/"},
                     {"https://x.example/path", "https://*.x", " ", "javascript:alert(1)", "https://u@x.example",
                      "https://x.example", "HTTP://Y.example"}),
            "frame-src h:8080/z/ [::1]/p/ https://x.example http://Y.example");
  EXPECT_EQ(FrameSrc({"BAD/"}, {}), "frame-src 'self'");
}

}  // namespace
}  // namespace tavmo::secheaders
