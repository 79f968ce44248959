// The web application as the real executable serves it.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/io.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
using testproc::Send;
using testproc::SendAs;

class WebappTavmo : public testproc::Process {
 public:
  explicit WebappTavmo(std::vector<std::string> env)
      : Process(TAVMO_BIN, testproc::Options{std::move(env), {"serve"}, "webapp", std::nullopt}) {}
};

TEST(WebappServe, StartPageFallbacksAndRefusals) {
  WebappTavmo t({});
  ASSERT_TRUE(t.WaitReady()) << t.Log();

  auto root = Send(t.port(), "GET", "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_TRUE(root.HasHeader("Location: /admin/")) << root.head;

  auto page = Send(t.port(), "GET", "/admin/settings/users");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.HasHeader("Content-Type: text/html; charset=utf-8")) << page.head;
  EXPECT_TRUE(page.HasHeader("Cache-Control: no-cache")) << page.head;
  EXPECT_NE(page.body.find("<title>Tavmo</title>"), std::string::npos);

  EXPECT_EQ(Send(t.port(), "GET", "/admin/assets/gone.js").status, 404);
  EXPECT_EQ(Send(t.port(), "GET", "/embed/../x").status, 404);

  auto embed = Send(t.port(), "GET", "/embed.js");
  EXPECT_EQ(embed.status, 200);
  EXPECT_TRUE(embed.HasHeader("Cache-Control: public, max-age=300")) << embed.head;
}

// The embeddable component and the module it imports load into pages of
// any origin, even when the API answers only the origins CORS names.
TEST(WebappServe, EmbedScriptsLoadFromAnyOrigin) {
  WebappTavmo t({"TAVMO_CORS_ALLOWED_ORIGINS=https://app.example"});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  const std::string from = "Origin: http://127.0.0.2:8080\r\n";
  auto embed = Send(t.port(), "GET", "/embed.js", from);
  ASSERT_EQ(embed.status, 200) << embed.head;
  EXPECT_TRUE(embed.HasHeader("Access-Control-Allow-Origin: *")) << embed.head;
  EXPECT_EQ(embed.head.find("Access-Control-Allow-Credentials"), std::string::npos) << embed.head;
  // Every module it imports, by the names it imports them with.
  std::smatch m;
  std::string rest = embed.body;
  size_t imports = 0;
  for (std::regex from_re("from \"\\./([A-Za-z0-9_-]+\\.js)\""); std::regex_search(rest, m, from_re);
       rest = m.suffix()) {
    auto chunk = Send(t.port(), "GET", "/" + m[1].str(), from);
    EXPECT_EQ(chunk.status, 200) << m[1];
    EXPECT_TRUE(chunk.HasHeader("Access-Control-Allow-Origin: *")) << m[1] << "\n" << chunk.head;
    ++imports;
  }
  EXPECT_GT(imports, 0u) << embed.body;
  // The API keeps to its origins.
  auto api = Send(t.port(), "GET", "/api/auth/me", from);
  EXPECT_EQ(api.head.find("Access-Control-Allow-Origin"), std::string::npos) << api.head;
}

TEST(WebappServe, BasePathRewritesTheStartPage) {
  WebappTavmo t({"TAVMO_BASE_PATH=/files"});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto root = Send(t.port(), "GET", "/files/");
  EXPECT_EQ(root.status, 302);
  EXPECT_TRUE(root.HasHeader("Location: /files/admin/")) << root.head;
  auto page = Send(t.port(), "GET", "/files/admin/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<meta name=\"tavmo-base\" content=\"/files\" />"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("=\"/files/admin/assets/"), std::string::npos);
  EXPECT_EQ(page.body.find("=\"/admin/"), std::string::npos);
}

TEST(WebappServe, MetricsForTheAdministrator) {
  WebappTavmo t({"TAVMO_ADMIN_EMAIL=root@example.test", "TAVMO_ADMIN_PASSWORD=a long admin password",
                 "TAVMO_SECRET_KEY=metrics test key of thirty-two bytes"});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  EXPECT_NE(Send(t.port(), "GET", "/metrics").status, 200);
  auto login = Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                    R"({"email":"root@example.test","password":"a long admin password"})");
  ASSERT_EQ(login.status, 200) << login.body;
  size_t at = login.body.find("\"token\":\"");
  ASSERT_NE(at, std::string::npos);
  std::string token = login.body.substr(at + 9, login.body.find('"', at + 9) - at - 9);
  auto m = Send(t.port(), "GET", "/metrics", "Cookie: tavmo_session=" + token + "\r\n");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_TRUE(m.HasHeader("Content-Type: text/plain; version=0.0.4; charset=utf-8")) << m.head;
  EXPECT_NE(m.body.find("\ntavmo_guard_refusals_total{guard=\"disk\"} 0\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("# TYPE tavmo_guard_refusals_total counter\n"), std::string::npos);
  EXPECT_NE(m.body.find("\nprocess_resident_memory_bytes "), std::string::npos);
}

TEST(WebappServe, AppInterfaceHostIsSplitOff) {
  WebappTavmo t({"TAVMO_APP_UI_ORIGIN=http://apps.example"});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto me = SendAs(t.port(), "apps.example", "GET", "/api/me");
  EXPECT_EQ(me.status, 404);
  EXPECT_EQ(me.body, "404 page not found\n");
  EXPECT_EQ(SendAs(t.port(), "apps.example", "GET", "/healthz").status, 200);
  EXPECT_EQ(SendAs(t.port(), "apps.example", "GET", "/admin/").status, 404);
  EXPECT_EQ(SendAs(t.port(), "apps.example", "GET", "/api/me/custom-css").status, 404);
  // The main host keeps its API and refuses the interface paths.
  EXPECT_NE(Send(t.port(), "GET", "/api/me/custom-css").status, 404);
  EXPECT_EQ(Send(t.port(), "GET", "/_appui/x").status, 404);
  EXPECT_EQ(Send(t.port(), "GET", "/tavmo-frame/editor").status, 404);
}

TEST(WebappServe, SeriousLogLinesReachTheReportingService) {
  std::mutex mu;
  std::vector<std::string> events;
  tavmo::http::Router r;
  r.Post("/api/{project}/store/", [&](tavmo::http::ResponseWriter& w, tavmo::http::Request& req) {
    auto body = tavmo::base::ReadAll(req.Body(), 1 << 20);
    std::lock_guard lock(mu);
    events.push_back(body ? *body : "");
    (void)w.Write("{}");
  });
  tavmo::http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = r;
  auto capture = tavmo::http::Server::Listen(o);
  ASSERT_TRUE(capture) << capture.error().message();
  (*capture)->Start();
  std::string dsn = "http://pubkey@127.0.0.1:" + std::to_string((*capture)->Port()) + "/7";
  {
    // A seed storage configuration that is not an object is logged as a
    // warning carrying its error.
    WebappTavmo t({"TAVMO_SENTRY_DSN=" + dsn, "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_CONFIG=[1]"});
    ASSERT_TRUE(t.WaitReady()) << t.Log();
    for (int i = 0; i < 100; i++) {
      {
        std::lock_guard lock(mu);
        if (!events.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  (*capture)->Close();
  std::lock_guard lock(mu);
  ASSERT_FALSE(events.empty());
  bool seen = false;
  for (const auto& e : events) seen = seen || e.find("seed storage: TAVMO_DEFAULT_STORAGE_CONFIG is not valid JSON") != std::string::npos;
  EXPECT_TRUE(seen) << events[0];
  for (const auto& e : events) EXPECT_EQ(e.find("pubkey"), std::string::npos);
}

}  // namespace
