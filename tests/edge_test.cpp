// The global request edge (request log, recovery, security headers and the
// base path) in front of a router, served over real sockets.
#include <gtest/gtest.h>

#include "httpapi/routes/request_log.h"
#include "base/strings.h"
#include "edge/basepath/basepath.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/testclient_test.h"
#include "edge/secheaders/secheaders.h"

namespace tavmo {
namespace {

using http::testing::RawConn;

class Edge : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = cap_.TextLogger();
    http::Router rt;
    rt.Use(routes::LoggerAt("/tavmo", logger_));
    rt.Use(routes::RecovererMiddleware(logger_));
    rt.Use(secheaders::Middleware({}));
    rt.Use(basepath::Middleware("/tavmo"));
    http::Router app;
    app.Get("/page", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write("<!doctype html><p>hi</p>");
    });
    app.Get("/data", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("{\"ok\":true}");
    });
    app.Get("/boom", [](http::ResponseWriter&, http::Request&) -> void { throw std::runtime_error("kaboom"); });
    app.Get("/healthz", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("{\"status\":\"ok\"}"); });
    rt.Mount("/", app);
    http::ServerOptions o;
    o.handler = rt;
    o.logger = logger_;
    auto s = http::Server::Listen(o);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    srv_->Start();
  }
  void TearDown() override {
    if (srv_) srv_->Close();
  }

  std::optional<http::testing::RawResponse> Get(std::string method, std::string path) {
    RawConn c(srv_->Port());
    if (!c.Send(method + " " + path + " HTTP/1.1\r\nHost: files.example\r\n\r\n")) return std::nullopt;
    return c.Read(method == "HEAD");
  }
  std::vector<std::string> LinesWith(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : cap_.Lines())
      if (base::Contains(l, needle)) out.push_back(l);
    return out;
  }

  base::CapturedLog cap_;
  base::Logger logger_;
  std::unique_ptr<http::Server> srv_;
};

TEST_F(Edge, BasePathRedirectsAndRefuses) {
  auto r = Get("GET", "/tavmo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header.Get("Location"), "/tavmo/");
  r = Get("GET", "/tavmox");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  r = Get("GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Edge, SecurityHeadersByContentType) {
  auto page = Get("GET", "/tavmo/page");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header.Get("Content-Security-Policy"), "frame-ancestors 'self'; frame-src 'self'");
  EXPECT_EQ(page->header.Get("X-Content-Type-Options"), "nosniff");

  auto data = Get("GET", "/tavmo/data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->body, "{\"ok\":true}");
  EXPECT_EQ(data->header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(data->header.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_FALSE(data->header.Has("Content-Security-Policy"));
}

TEST_F(Edge, ThrowingHandlerGivesJSON500AndTwoLogLines) {
  auto r = Get("GET", "/tavmo/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r->body, "{\"error\":\"internal server error\"}\n");
  auto panics = LinesWith("msg=panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_TRUE(base::Contains(panics[0], "rec=kaboom"));
  auto http_lines = LinesWith("msg=http method=GET path=/tavmo/boom");
  ASSERT_EQ(http_lines.size(), 1u);
  EXPECT_TRUE(base::Contains(http_lines[0], "status=500")) << http_lines[0];

  // The server keeps serving.
  auto again = Get("GET", "/tavmo/data");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(Edge, WrongMethodGets405WithAllowAndHeadIsGetWithoutItsBody) {
  auto r = Get("DELETE", "/tavmo/data");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header.Values("Allow"), (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
  for (const char* path : {"/tavmo/data", "/healthz"}) {
    auto get = Get("GET", path), head = Get("HEAD", path);
    ASSERT_TRUE(get && head) << path;
    EXPECT_EQ(head->status, 200) << path;
    EXPECT_EQ(head->body, "") << path;
    EXPECT_EQ(head->header.Get("Content-Length"), std::to_string(get->body.size())) << path;
    EXPECT_EQ(head->header.Get("Content-Type"), get->header.Get("Content-Type")) << path;
    EXPECT_EQ(head->header.Get("X-Content-Type-Options"), "nosniff") << path;
  }
  auto lines = LinesWith("msg=http method=DELETE");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(base::Contains(lines[0], "status=405"));
}

}  // namespace
}  // namespace tavmo
