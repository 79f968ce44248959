// Short addresses through the server's router and the route door over real
// sockets, driven by curl: a dedicated host and a prefix on the own hosts,
// the app registry a double of this test that answers as each case needs.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "lib/http/server.h"
#include "support/command.h"
#include "httpapi/routes/router.h"
#include "httpapi/handlers/shortlinks/route_door.h"
#include "httpapi/handlers/kit/app_registry_testkit.h"

namespace tavmo {
namespace {

using namespace std::chrono_literals;

// Answers every route call with the current answer; while held, calls wait
// until released.
struct heldRegistry final : handlers::kit::test::EmptyRegistry {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int waiting = 0;
  std::function<base::Result<handlers::kit::RouteOutput>(const handlers::kit::RouteInput&)> answer;

  base::Result<handlers::kit::RouteOutput> Route(const base::Context&, std::string_view, std::string_view, int64_t,
                                            const handlers::kit::RouteInput& in) override {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    --waiting;
    return answer(in);
  }
};

class RouteDoorServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
    reg_ = std::make_shared<heldRegistry>();
    reg_->answer = [](const handlers::kit::RouteInput& in) -> base::Result<handlers::kit::RouteOutput> {
      if (in.Path == "gone") return handlers::kit::RouteOutput{"", std::nullopt, true};
      if (in.Path == "nobody") return base::Fail(base::Error(handlers::kit::kErrRouteNotAnswered));
      if (in.Path == "page") {
        handlers::kit::RoutePage p{{{"en", "Team page"}}, {{"en", std::string(3000, 'x')}}, "https://example.org/", {}};
        return handlers::kit::RouteOutput{"", p, false};
      }
      return handlers::kit::RouteOutput{"https://example.org/" + in.Path, std::nullopt, false};
    };
    routes::Deps deps;
    deps.Cfg = config::Default();
    deps.Cfg.PublicURL = "http://files.test";
    auto snap = std::make_shared<shortlink::Snapshot>();
    snap->Store(std::make_shared<const shortlink::Routes>(
        shortlink::NewRoutes({{1, "go.test", "", 0, true, "links", "go"}, {2, "", "l", 0, true, "links", "go"}})));
    door_ = handlers::shortlinks::NewRouteDoor(reg_, nullptr, tenanturl::Resolver(nullptr, deps.Cfg.PublicURL, false), false);
    deps.ShortLinks = snap;
    deps.RouteVisit = door_->Handler();
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = routes::BuildRouter(deps);
    o.max_workers = 320;
    o.max_connections_per_address = http::ServerOptions::kNoLimit;
    auto s = http::Server::Listen(o);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    srv_->Start();
  }
  void TearDown() override {
    if (reg_) {
      std::lock_guard lock(reg_->mu);
      reg_->hold = false;
      reg_->cv.notify_all();
    }
    if (srv_) srv_->Close();
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(srv_->Port()) + std::string(path); }
  // curl's status line and headers (lower-cased names), then the body.
  testcmd::Result curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "-D", "-", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testcmd::Run(argv, "", 60s);
  }

  std::shared_ptr<heldRegistry> reg_;
  std::shared_ptr<handlers::shortlinks::RouteDoor> door_;
  std::unique_ptr<http::Server> srv_;
};

bool hasLine(const std::string& out, std::string_view line) {
  for (const std::string& l : base::Split(out, "\r\n"))
    if (base::ToLower(l) == base::ToLower(line)) return true;
  return false;
}

TEST_F(RouteDoorServe, DedicatedHostMethodsHealthAndRedirects) {
  auto post = curl({"-X", "POST", "-H", "Host: go.test", url("/abc")});
  EXPECT_NE(post.out.find("HTTP/1.1 405"), std::string::npos) << post.out;
  EXPECT_TRUE(hasLine(post.out, "Allow: GET, HEAD")) << post.out;
  EXPECT_NE(post.out.find("Method Not Allowed"), std::string::npos);

  auto redirect = curl({"-H", "Host: go.test:8080", "-H", "User-Agent: Mozilla/5.0", url("/abc")});
  EXPECT_NE(redirect.out.find("HTTP/1.1 302"), std::string::npos) << redirect.out;
  EXPECT_TRUE(hasLine(redirect.out, "Location: https://example.org/abc")) << redirect.out;
  EXPECT_TRUE(hasLine(redirect.out, "Cache-Control: no-store")) << redirect.out;
  EXPECT_TRUE(hasLine(redirect.out, "X-Robots-Tag: noindex, nofollow")) << redirect.out;

  // The health check answers on every host; nothing else of the server
  // does on a dedicated host.
  auto health = curl({"-H", "Host: go.test", url("/healthz")});
  EXPECT_NE(health.out.find("HTTP/1.1 200"), std::string::npos) << health.out;
  auto other = curl({"-H", "Host: go.test", url("/api/auth/methods")});
  EXPECT_NE(other.out.find("HTTP/1.1 404"), std::string::npos) << other.out;
  EXPECT_NE(other.out.find("404 page not found"), std::string::npos) << other.out;

  // A prefix on the own hosts, after the server's other routes' chain.
  auto own = curl({"-H", "Host: files.test", url("/l/xyz")});
  EXPECT_TRUE(hasLine(own.out, "Location: https://example.org/xyz")) << own.out;
  auto notOurs = curl({"-H", "Host: files.test", url("/m/xyz")});
  EXPECT_EQ(notOurs.out.find("example.org"), std::string::npos) << notOurs.out;
}

TEST_F(RouteDoorServe, TheNextVisitBeyond256IsRefusedAtOnce) {
  {
    std::lock_guard lock(reg_->mu);
    reg_->hold = true;
  }
  // From three loopback addresses, as the door allows 120 a minute per client.
  if (curl({"--interface", "127.0.0.4", "-o", "/dev/null", url("/healthz")}).code != 0) {
    GTEST_SKIP() << "curl cannot send from 127.0.0.4 here";
  }
  std::vector<std::unique_ptr<testcmd::Child>> batches;
  for (int b = 0; b < 3; b++) {
    std::vector<std::string> argv = {"curl", "-sS", "--parallel", "--parallel-immediate", "--parallel-max", "100",
                                     "--max-time", "60", "--interface", "127.0.0." + std::to_string(b + 2),
                                     "-w", "%{http_code}\n", "-H", "Host: go.test"};
    for (int i = b * 100; i < std::min(256, b * 100 + 100); i++) {
      argv.insert(argv.end(), {"-o", "/dev/null", url("/held" + std::to_string(i))});
    }
    batches.push_back(std::make_unique<testcmd::Child>(argv));
    ASSERT_TRUE(batches.back()->Started());
  }
  {
    std::unique_lock lock(reg_->mu);
    ASSERT_TRUE(reg_->cv.wait_for(lock, 30s, [&] { return reg_->waiting == 256; })) << reg_->waiting;
  }
  auto refused = curl({"--interface", "127.0.0.5", "-H", "Host: go.test", url("/one-more")});
  EXPECT_NE(refused.out.find("HTTP/1.1 503"), std::string::npos) << refused.out;
  EXPECT_TRUE(hasLine(refused.out, "Retry-After: 1")) << refused.out;
  EXPECT_NE(refused.out.find("Not available right now"), std::string::npos) << refused.out;
  {
    std::lock_guard lock(reg_->mu);
    reg_->hold = false;
    reg_->cv.notify_all();
  }
  int redirects = 0;
  std::string codes;
  for (auto& batch : batches) {
    ASSERT_TRUE(batch->Wait(60s));
    codes += batch->Output();
  }
  for (const std::string& c : base::Split(codes, "\n")) redirects += c == "302";
  EXPECT_EQ(redirects, 256) << codes;
  // The slots were given back.
  auto after = curl({"-H", "Host: go.test", url("/after")});
  EXPECT_NE(after.out.find("HTTP/1.1 302"), std::string::npos) << after.out;
}

TEST_F(RouteDoorServe, PagesGzipAndMisses) {
  auto gz = curl({"-H", "Host: go.test", "-H", "Accept-Encoding: br, GZIP", "-o", "/dev/null", url("/page")});
  EXPECT_NE(gz.out.find("HTTP/1.1 200"), std::string::npos) << gz.out;
  EXPECT_TRUE(hasLine(gz.out, "Content-Encoding: gzip")) << gz.out;
  // curl unpacks it to the page the app described.
  auto body = testcmd::Run({"curl", "-sS", "--compressed", "-H", "Host: go.test", url("/page")}, "", 60s);
  EXPECT_NE(body.out.find("<h1>Team page</h1>"), std::string::npos) << body.out;
  EXPECT_NE(body.out.find("href=\"https://example.org/\""), std::string::npos) << body.out;
  auto plain = curl({"-H", "Host: go.test", "-H", "Accept-Encoding: gzip;q=0", url("/page")});
  EXPECT_FALSE(hasLine(plain.out, "Content-Encoding: gzip")) << plain.out;

  // No app answers: the door's own not-found page, no lock however often.
  for (int i = 0; i < 22; i++) {
    auto r = curl({"-H", "Host: go.test", url("/nobody")});
    ASSERT_NE(r.out.find("HTTP/1.1 404"), std::string::npos) << i << r.out;
    ASSERT_NE(r.out.find("This link is not available"), std::string::npos) << r.out;
  }
  // The app's misses: the same page, and the 20th locks this client out.
  for (int i = 0; i < 20; i++) {
    auto r = curl({"-H", "Host: go.test", url("/gone")});
    ASSERT_NE(r.out.find("HTTP/1.1 404"), std::string::npos) << i << r.out;
    ASSERT_NE(r.out.find("This link is not available"), std::string::npos) << r.out;
  }
  auto locked = curl({"-H", "Host: go.test", url("/abc")});
  EXPECT_NE(locked.out.find("HTTP/1.1 429"), std::string::npos) << locked.out;
  EXPECT_NE(locked.out.find("Too many tries"), std::string::npos) << locked.out;
}

}  // namespace
}  // namespace tavmo
