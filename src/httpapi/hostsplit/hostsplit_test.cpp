#include "httpapi/hostsplit/hostsplit.h"

#include <gtest/gtest.h>

#include "edge/clientip/clientip.h"
#include "lib/http/recorder.h"

namespace tavmo::hostsplit {
namespace {

http::Handler hostSplitApp() {
  return [](http::ResponseWriter& w, http::Request&) { (void)w.Write("app"); };
}

http::ResponseRecorder hostSplitCall(const http::Middleware& mw, std::string host, std::string path) {
  auto req = http::NewRequest("GET", path);
  req.host = std::move(host);
  return http::Serve(mw(hostSplitApp()), std::move(req));
}

TEST(HostSplit, OfficeFrameHost) {
  auto frame = [] {
    return http::Handler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("frame"); });
  };
  auto mw = OfficeFrameHost("https://Frame.Example:8443", "/files", frame);
  struct Case {
    std::string host, path;
    int status;
    std::string body;
  } cases[] = {
      {"frame.example:8443", "/tavmo-frame/editor", 200, "frame"},
      {"FRAME.example:8443", "/tavmo-frame/editor", 200, "frame"},
      {"frame.example:8443", "/files/tavmo-frame/editor", 404, ""},
      {"frame.example:8443", "/files/admin/", 404, ""},
      {"frame.example", "/tavmo-frame/editor", 404, ""},  // another port: not the frame host
      {"files.example", "/tavmo-frame/editor", 404, ""},
      {"files.example", "/files/tavmo-frame/x", 404, ""},
      {"files.example", "/files/admin/", 200, "app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    auto w = hostSplitCall(mw, c.host, c.path);
    EXPECT_EQ(w.code, c.status);
    if (!c.body.empty()) { EXPECT_EQ(w.body, c.body); }
  }
  auto none = OfficeFrameHost("", "", frame);
  EXPECT_EQ(hostSplitCall(none, "files.example", "/tavmo-frame/editor").code, 404);
  EXPECT_EQ(hostSplitCall(none, "files.example", "/x").code, 200);
}

TEST(HostSplit, AppInterfaceHost) {
  auto mw = AppUIHostSplit("https://apps.example", "/b/");
  struct Case {
    std::string host, path;
    int status;
  } cases[] = {
      {"apps.example", "/b/_appui/x", 200}, {"apps.example", "/healthz", 200}, {"apps.example", "/b/healthz", 200},
      {"apps.example", "/b/api/me", 404},   {"files.example", "/b/_appui/x", 404}, {"files.example", "/b/api/me", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(hostSplitCall(mw, c.host, c.path).code, c.status) << c.host << c.path;
  // An origin that does not parse: interface paths answer 404 everywhere.
  auto broken = AppUIHostSplit("http://[bad", "");
  EXPECT_EQ(hostSplitCall(broken, "apps.example", "/_appui/x").code, 404);
}

TEST(HostSplit, OwnFramesAndFrameSources) {
  config::Config cfg;
  cfg.PublicURL = "https://Files.Example";
  cfg.PublicURLSet = true;
  cfg.BasePath = "/t";
  auto own = PageOwnFrames(cfg);
  auto req = http::NewRequest("GET", "/");
  req.host = "Tenant.Example";
  EXPECT_EQ(own(req), (std::vector<std::string>{"tenant.example/t/_appui/", "tenant.example/t/z/", "tenant.example/t/_print/",
                                                "tenant.example/t/api/files/pdf/", "files.example/t/_appui/",
                                                "files.example/t/z/", "files.example/t/_print/",
                                                "files.example/t/api/files/pdf/"}));
  req.host = "bad_host";
  cfg.AppUIOrigin = "https://apps.example";
  EXPECT_EQ(PageOwnFrames(cfg)(req), (std::vector<std::string>{"files.example/t/z/", "files.example/t/_print/",
                                                               "files.example/t/api/files/pdf/"}));
  cfg.ExternalServices.OnlyOffice.FrameOrigin = "https://frame.example";
  auto sources = PageFrameSources(
      cfg, [](const base::Context&, std::string_view name) { return name == "drawio" ? "https://draw.example" : ""; },
      [](const http::Request&) { return std::vector<std::string>{"https://captcha.example"}; });
  EXPECT_EQ(sources(req), (std::vector<std::string>{"https://draw.example", "https://apps.example", "https://frame.example",
                                                    "https://captcha.example"}));
}

TEST(HostSplit, SameHostAppOriginBelievesOnlyTrustedProxies) {
  auto restore = clientip::SetSource([] { return *clientip::ParseList("10.0.0.0/8"); });
  auto origin = AppUIOrigin("/b/");
  auto req = http::NewRequest("GET", "/");
  req.host = "Files.Example:8080";
  req.remote_addr = "10.0.0.2:4000";
  req.header.Set("X-Forwarded-Proto", "HTTPS");
  EXPECT_EQ(origin(req), "https://files.example:8080/b");
  req.remote_addr = "203.0.113.5:4000";
  EXPECT_EQ(origin(req), "http://files.example:8080/b");
  req.tls = true;
  EXPECT_EQ(origin(req), "https://files.example:8080/b");
  req.host = "files_example";
  EXPECT_FALSE(origin(req));
  restore();
}

TEST(HostSplit, RouteHostsAndTable) {
  config::Config cfg;
  cfg.PublicURL = "https://Files.Example:8443/x";
  cfg.AppUIOrigin = "https://apps.example";
  cfg.S3.Enabled = true;
  cfg.S3.Domain = "s3.example";
  EXPECT_EQ(OwnHosts(cfg), (std::set<std::string>{"apps.example", "files.example"}));

  http::Router router;
  router.Get("/api/x", hostSplitApp());
  router.Get("/Photos*", hostSplitApp());
  router.Get("/{id}", hostSplitApp());
  router.Route("/team", [](http::Router& sub) { sub.Get("/a", hostSplitApp()); });
  EXPECT_EQ(RouterFirstSegments(router), (std::set<std::string>{"api", "photos", "team"}));

  auto hosts = NewRouteHosts(cfg, router, nullptr);
  EXPECT_TRUE(hosts.Reserved("API"));
  EXPECT_TRUE(hosts.Reserved("team"));
  EXPECT_FALSE(hosts.Reserved("shop"));
  auto ctx = base::Background();
  EXPECT_TRUE(hosts.IsTavmoHost(ctx, "files.example"));
  EXPECT_TRUE(hosts.IsTavmoHost(ctx, "bucket.s3.example"));
  EXPECT_FALSE(hosts.IsTavmoHost(ctx, "shop.example"));
  EXPECT_EQ(hosts.OwnOrigin(ctx, 0), "https://Files.Example:8443/x");
  EXPECT_FALSE(hosts.TenantExists(ctx, 3));

  Base on{1, "", "/shop", 0, true, "shop", "r1"}, off{2, "", "/old", 0, false, "shop", "r2"},
      dedicated{3, "go.example", "/", 0, true, "links", "r3"};
  Routes table = shortlink::NewRoutes({on, off, dedicated});
  ASSERT_EQ(table.own.size(), 1u);
  EXPECT_EQ(table.own[0].ID, 1);
  ASSERT_EQ(table.dedicated["go.example"].size(), 1u);

  struct Registry final : RouteRegistry {
    RouteHosts hosts;
    std::function<void()> changed;
    std::vector<Base> bases;
    void SetRouteHosts(RouteHosts h) override { hosts = std::move(h); }
    void SetRoutesChanged(std::function<void()> fn) override {
      changed = std::move(fn);
      changed();
    }
    std::vector<Base> RouteBases() override { return bases; }
  } reg;
  reg.bases = {on};
  auto snap = std::make_shared<shortlink::Snapshot>();
  WireRouteHosts(reg, hosts, snap);
  EXPECT_TRUE(reg.hosts.Reserved("api"));
  EXPECT_EQ(snap->Load()->own.size(), 1u);
  reg.bases = {dedicated};
  reg.changed();
  EXPECT_TRUE(snap->Load()->own.empty());
  EXPECT_EQ(snap->Load()->dedicated.size(), 1u);
}

TEST(HostSplit, PlainHostPort) {
  EXPECT_TRUE(PlainHostPort("a.example:80"));
  EXPECT_TRUE(PlainHostPort("[::1]:80"));
  EXPECT_FALSE(PlainHostPort("A.example"));
  EXPECT_FALSE(PlainHostPort("a_b"));
  EXPECT_FALSE(PlainHostPort(""));
  EXPECT_FALSE(PlainHostPort(std::string(256, 'a')));
}

}  // namespace
}  // namespace tavmo::hostsplit
