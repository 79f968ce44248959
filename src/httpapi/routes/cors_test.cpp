#include "httpapi/routes/cors.h"

#include <gtest/gtest.h>

#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::routes {
namespace {

http::Request CorsReq(std::string method, std::string origin, std::string preflight_method = "") {
  http::Request r = http::NewRequest(method, "/api/files");
  r.host = "files.example";
  if (!origin.empty()) r.header.Add("Origin", origin);
  if (!preflight_method.empty()) r.header.Add("Access-Control-Request-Method", preflight_method);
  return r;
}

TEST(CORSTest, GrantsListedAndWildcardOriginsWithCredentials) {
  CORSOptions opts;
  opts.AllowedOrigins = {"https://partner.example", "https://*.wild.example"};
  opts.AllowedMethods = {"GET", "POST"};
  auto h = CORS(opts)([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  struct Case {
    std::string origin;
    bool granted;
  };
  for (const auto& c : std::vector<Case>{
           {"https://partner.example", true},
           {"https://a.wild.example", true},
           {"https://A.b.Wild.Example", true},
           {"https://wild.example", false},       // the label is required
           {"http://a.wild.example", false},      // another scheme
           {"https://a.wild.example.evil", false},
           {"https://evil.example", false},
       }) {
    for (bool preflight : {false, true}) {
      SCOPED_TRACE(c.origin + (preflight ? " preflight" : ""));
      auto rec = http::Serve(h, preflight ? CorsReq("OPTIONS", c.origin, "POST") : CorsReq("GET", c.origin));
      EXPECT_EQ(rec.Result().Get("Access-Control-Allow-Origin"), c.granted ? c.origin : "");
      EXPECT_EQ(rec.Result().Get("Access-Control-Allow-Credentials"), c.granted ? "true" : "");
    }
  }
}

TEST(CORSTest, StarAloneGrantsNoCredentials) {
  CORSOptions opts;
  opts.AllowedOrigins = {"*"};
  auto h = CORS(opts)([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  auto rec = http::Serve(h, CorsReq("GET", "https://any.example"));
  EXPECT_EQ(rec.Result().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(rec.Result().Get("Access-Control-Allow-Credentials"), "");
}

}  // namespace
}  // namespace tavmo::routes
