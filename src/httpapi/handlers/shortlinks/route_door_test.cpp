#include "httpapi/handlers/shortlinks/route_door.h"
#include "httpapi/handlers/kit/app_registry_testkit.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "lib/http/recorder.h"

namespace tavmo::handlers::shortlinks {
namespace {

// The registry as the door sees it: every route call recorded and answered
// by answer.
struct routeRegistry final : kit::test::EmptyRegistry {
  std::function<base::Result<kit::RouteOutput>(const kit::RouteInput&)> answer;
  std::vector<kit::RouteInput> seen;
  std::vector<int64_t> tenants;

  base::Result<kit::RouteOutput> Route(const base::Context&, std::string_view app, std::string_view route, int64_t tenant,
                                  const kit::RouteInput& in) override {
    EXPECT_EQ(app, "links");
    EXPECT_EQ(route, "go");
    seen.push_back(in);
    tenants.push_back(tenant);
    return answer(in);
  }
};

// Counts its drawings; the generation is the test's to raise.
struct countingPages final : webapp::PageRenderer {
  int draws = 0;
  uint64_t gen = 1;
  bool fail = false;
  base::Result<std::string> Page(const base::Context&, const webapp::TemplateTarget& t, std::string_view name,
                                 const nlohmann::json& vars) override {
    ++draws;
    if (fail) return base::Fail(base::Error("broken template"));
    return std::string(name) + "|" + t.Lang + "|" + vars.dump();
  }
  uint64_t Generation() const override { return gen; }
};

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

class RouteDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg = std::make_shared<routeRegistry>();
    reg->answer = [](const kit::RouteInput&) { return kit::RouteOutput{"https://example.org/target", std::nullopt, false}; };
    door = NewRouteDoor(reg, nullptr, tenanturl::Resolver(nullptr, "https://files.example/", false), false);
    visit.base = shortlink::Base{7, "go.example", "", 0, true, "links", "go"};
    visit.Code = "abc";
  }

  http::ResponseRecorder serve(std::string method = "GET", std::string target = "/abc",
                               std::initializer_list<std::pair<const char*, const char*>> headers = {},
                               const char* addr = "203.0.113.5:4000") {
    auto r = http::NewRequest(method, target);
    r.host = "go.example";
    r.remote_addr = addr;
    r.header.Set("User-Agent", "Mozilla/5.0 Firefox/121.0");
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    http::ResponseRecorder rec;
    rec.Header().Set("Set-Cookie", "tracker=1");
    door->Serve(rec, r, visit);
    return rec;
  }

  std::shared_ptr<routeRegistry> reg;
  std::shared_ptr<RouteDoor> door;
  shortlink::Visit visit;
};

TEST_F(RouteDoorTest, RedirectAnswerAndRouteInput) {
  auto rec = serve("GET", "/abc?" + std::string(1500, 'q'));
  EXPECT_EQ(rec.code, 302);
  EXPECT_EQ(rec.Result().Get("Location"), "https://example.org/target");
  EXPECT_TRUE(rec.body.empty());
  EXPECT_EQ(rec.Result().Get("Cache-Control"), "no-store");
  EXPECT_EQ(rec.Result().Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(rec.Result().Get("Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(rec.Result().Has("Set-Cookie"));

  ASSERT_EQ(reg->seen.size(), 1u);
  const kit::RouteInput& in = reg->seen[0];
  EXPECT_EQ(in.Base.ID, 7);
  EXPECT_EQ(in.Base.URL, "https://go.example");
  EXPECT_EQ(in.Path, "abc");
  EXPECT_EQ(in.Query, std::string(1024, 'q'));
  EXPECT_EQ(in.Method, "GET");
  EXPECT_TRUE(in.Countable);
  EXPECT_EQ(reg->tenants[0], 0);

  // The same client within the minute, a preview robot and a HEAD do not
  // count; a preview visit carries its "+".
  serve();
  serve("GET", "/abc", {{"User-Agent", "TelegramBot (like TwitterBot)"}}, "198.51.100.9:1");
  serve("HEAD", "/abc", {}, "198.51.100.10:1");
  visit.Preview = true;
  serve("GET", "/abc+", {}, "198.51.100.11:1");
  ASSERT_EQ(reg->seen.size(), 5u);
  EXPECT_FALSE(reg->seen[1].Countable);
  EXPECT_FALSE(reg->seen[2].Countable);
  EXPECT_FALSE(reg->seen[3].Countable);
  EXPECT_TRUE(reg->seen[4].Countable);
  EXPECT_EQ(reg->seen[4].Path, "abc+");

  // On the own hosts the base address is the tenant's with the prefix.
  visit.base = shortlink::Base{8, "", "go/team", 0, true, "links", "go"};
  serve();
  EXPECT_EQ(reg->seen.back().Base.URL, "https://files.example/go/team");
}

TEST_F(RouteDoorTest, MissesLockButUnansweredRoutesDoNot) {
  reg->answer = [](const kit::RouteInput&) -> base::Result<kit::RouteOutput> { return base::Fail(base::Error(kit::kErrRouteNotAnswered)); };
  for (int i = 0; i < 25; i++) {
    auto rec = serve();
    ASSERT_EQ(rec.code, 404) << i;
    EXPECT_NE(rec.body.find("This link is not available"), std::string::npos);
  }
  reg->answer = [](const kit::RouteInput&) { return kit::RouteOutput{"", std::nullopt, true}; };
  for (int i = 1; i < 20; i++) ASSERT_EQ(serve().code, 404) << i;
  auto last = serve();
  EXPECT_EQ(last.code, 404);
  size_t calls = reg->seen.size();
  auto locked = serve();
  EXPECT_EQ(locked.code, 429);
  EXPECT_NE(locked.body.find("Too many tries"), std::string::npos);
  EXPECT_FALSE(locked.Result().Has("Retry-After"));
  EXPECT_EQ(reg->seen.size(), calls);  // the locked client never reaches the app
  // Another network is not locked.
  EXPECT_EQ(serve("GET", "/abc", {}, "198.51.100.1:1").code, 404);

  // A failing plug-in: 503 with Retry-After 1.
  reg->answer = [](const kit::RouteInput&) -> base::Result<kit::RouteOutput> {
    return base::Fail(base::Error("plug-in timed out").WithPayload(kit::CallError{"timeout", "slow"}));
  };
  auto down = serve("GET", "/abc", {}, "198.51.100.2:1");
  EXPECT_EQ(down.code, 503);
  EXPECT_EQ(down.Result().Get("Retry-After"), "1");
  EXPECT_NE(down.body.find("Not available right now"), std::string::npos);
}

TEST_F(RouteDoorTest, RateLimitPerClient) {
  for (int i = 0; i < 120; i++) ASSERT_EQ(serve("GET", "/abc", {}, "192.0.2.44:1").code, 302) << i;
  EXPECT_EQ(serve("GET", "/abc", {}, "192.0.2.44:2").code, 429);
  EXPECT_EQ(serve("GET", "/abc", {}, "192.0.2.45:1").code, 302);
}

TEST_F(RouteDoorTest, AppPagesCachedAndCompressed) {
  auto pages = std::make_shared<countingPages>();
  door->Templates = pages;
  reg->answer = [](const kit::RouteInput&) {
    kit::RoutePage p{{{"en", "Hello"}, {"tr", "Merhaba"}}, {{"en", "Body text"}}, "javascript:alert(1)", {{"en", "Open"}}};
    return kit::RouteOutput{"", p, false};
  };
  auto plain = serve("GET", "/abc", {{"Accept-Encoding", "gzip;q=0.00"}});
  EXPECT_EQ(plain.code, 200);
  EXPECT_FALSE(plain.Result().Has("Content-Encoding"));
  EXPECT_EQ(plain.Result().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(plain.Result().Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.Result().Get("Content-Length"), std::to_string(plain.body.size()));
  EXPECT_NE(plain.Result().Get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(plain.body.find("page.route|en|"), std::string::npos);
  EXPECT_NE(plain.body.find(R"("link":"","link_label":"","text":"Body text","title":"Hello")"), std::string::npos)
      << plain.body;

  auto gz = serve("GET", "/abc", {{"Accept-Encoding", "br, GZIP"}});
  EXPECT_EQ(gz.Result().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(gz.body), plain.body);
  EXPECT_EQ(pages->draws, 1);

  // HEAD draws nothing and sends no body.
  auto head = serve("HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(pages->draws, 1);

  // A new template generation draws again; a failed drawing gives the
  // minimal page with the same status and is not kept.
  pages->gen = 2;
  serve();
  EXPECT_EQ(pages->draws, 2);
  pages->gen = 3;
  pages->fail = true;
  auto broken = serve();
  EXPECT_EQ(broken.code, 200);
  EXPECT_EQ(broken.body, "<!doctype html><meta charset=\"utf-8\"><title>Hello</title><h1>Hello</h1>");

  // A valid link keeps its label, or the catalogue's when the app gives none.
  pages->fail = false;
  reg->answer = [](const kit::RouteInput&) {
    kit::RoutePage p{{{"en", "Hi"}}, {{"en", "T"}}, "https://example.org/x", {}};
    return kit::RouteOutput{"", p, false};
  };
  auto linked = serve();
  EXPECT_NE(linked.body.find(R"("link":"https://example.org/x","link_label":"Go to the address")"), std::string::npos)
      << linked.body;
}

TEST(RouteDoorRules, AcceptsGzipAndVisitKeys) {
  struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},          {"br, GZIP", true},       {"deflate, gzip;q=0.5", true}, {"gzip;q=0", false},
      {"gzip; q=0.000", false}, {"gzip;q=0.0001", true}, {"*", false},                  {"", false},
      {"x-gzip", false},       {"gzip;q=0, gzip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << c.header;
  EXPECT_EQ(visitKey("links", 7, "abc"), visitKey("links", 7, "abc"));
  EXPECT_NE(visitKey("links", 7, "abc"), visitKey("links", 7, "abc+"));
  EXPECT_NE(visitKey("links", 7, "abc"), visitKey("links", 70, "abc"));
}

}  // namespace
}  // namespace tavmo::handlers::shortlinks
