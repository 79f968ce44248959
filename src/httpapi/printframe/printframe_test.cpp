#include "httpapi/printframe/printframe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "edge/secheaders/secheaders.h"
#include "lib/crypto/hash.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::printframe {
namespace {

// The handler behind the server-wide security headers and a middleware
// that sets a cookie first, as the server's chain may.
http::ResponseRecorder serve(const std::string& method, const std::vector<std::string>& origins) {
  http::Middleware cookie = [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) {
      w.Header().Add("Set-Cookie", "tavmo_session=abc; Path=/; HttpOnly");
      next(w, r);
    };
  };
  http::Handler h = http::Chain({secheaders::Middleware(origins), cookie}, Handler(origins));
  return http::Serve(h, http::NewRequest(method, "/_print/"));
}

TEST(PrintFrame, GetAndHeadAnswerThePageWithItsPolicy) {
  const std::string page(Page());
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto rec = serve(method, {});
    auto& h = rec.Result();
    EXPECT_EQ(rec.code, 200);
    EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(h.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.Values("Referrer-Policy"), std::vector<std::string>{"no-referrer"});
    EXPECT_FALSE(h.Has("Set-Cookie"));
    EXPECT_EQ(h.Get("Content-Length"), std::to_string(page.size()));
    // The security headers keep a policy that names its own ancestors.
    EXPECT_EQ(h.Values("Content-Security-Policy"), std::vector<std::string>{Policy({})});
    EXPECT_EQ(rec.body, std::string(method) == "GET" ? page : "");
  }
  auto post = serve("POST", {});
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.Result().Get("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "method not allowed");
}

TEST(PrintFrame, ThePolicyAllowsOnlyItsScriptAndNamesItsAncestors) {
  const std::string base =
      "default-src 'none'; script-src " + ScriptHash() +
      "; style-src 'unsafe-inline'; frame-src blob:; child-src blob:; object-src blob:; connect-src 'none'; "
      "img-src 'none'; font-src 'none'; media-src 'none'; worker-src 'none'; manifest-src 'none'; "
      "form-action 'none'; base-uri 'none'; ";
  struct Case {
    std::vector<std::string> origins;
    std::string ancestors;
  } cases[] = {
      {{}, "frame-ancestors 'self' app://tavmo"},
      {{"https://a.example", "https://b.example"}, "frame-ancestors 'self' https://a.example https://b.example app://tavmo"},
  };
  for (const Case& c : cases) EXPECT_EQ(Policy(c.origins), base + c.ancestors);

  // The hash is the served script's, byte for byte.
  const std::string page(Page());
  size_t open = page.find("<script>"), close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  std::string served = page.substr(open + 8, close - open - 8);
  EXPECT_EQ(served, Script());
  EXPECT_EQ(ScriptHash(), "'sha256-" + base::Base64Encode(crypto::Sha256(served)) + "'");
  EXPECT_EQ(page.find("<script", close), std::string::npos) << "one script only";
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>tavmo print</title>"));
}

}  // namespace
}  // namespace tavmo::printframe
