// http_request as a guest reaches it: the forwarding guest hands its input
// to the host function, which goes out through the outbound guard to a
// loopback peer. The peer is reachable only through the tests' transport,
// which lets the guard pass loopback and resolves the peer's names to it;
// the server's own transport refuses it.
#include "apps/runtime/netfn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/runtime.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/strings.h"
#include "edge/outbound/outbound.h"
#include "lib/http/testserver_test.h"

namespace tavmo::runtime {
namespace {

using http::testing::Conn;
using http::testing::RawRequest;
using http::testing::TestServer;

void answer(Conn& c, int status, const std::vector<std::pair<std::string, std::string>>& headers,
            const std::string& body) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", status, body.size());
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += body;
  c.Write(out);
}

class HTTPRequestFn : public testkit::RuntimeTest {
 protected:
  void SetUp() override {
    testkit::RuntimeTest::SetUp();
    peer_ = std::make_unique<TestServer>([this](Conn& c, RawRequest& r) {
      std::string body = c.ReadAllBody(r);
      if (r.target == "/echo") {
        answer(c, 201,
               {{"Set-Cookie", "a=b"},
                {"X-Method", r.method},
                {"X-Cookie", r.HasHeader("Cookie") ? r.Header("Cookie") : "none"},
                {"X-Host", r.Header("Host")},
                {"X-Agent", r.Header("User-Agent")},
                {"X-Token", r.Header("X-Token")}},
               body);
      } else if (r.target.starts_with("/bytes/")) {
        answer(c, 200, {}, std::string(std::stoul(r.target.substr(7)), 'x'));
      } else if (r.target == "/to-private") {
        answer(c, 302, {{"Location", "http://127.0.0.1:1/"}}, "");
      } else if (r.target == "/to-named-private") {
        answer(c, 302, {{"Location", fmt::format("http://inside.test:{}/echo", peer_->port())}}, "");
      } else if (r.target == "/to-ungranted") {
        answer(c, 302, {{"Location", fmt::format("http://other.test:{}/echo", peer_->port())}}, "");
      } else if (r.target.starts_with("/hop/")) {
        int n = std::stoi(r.target.substr(5));
        if (n == 0) {
          answer(c, 200, {}, "landed");
        } else {
          answer(c, 302, {{"Location", fmt::format("/hop/{}", n - 1)}}, "");
        }
      } else if (r.target == "/slow") {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        answer(c, 200, {}, "late");
      } else {
        answer(c, 404, {}, "");
      }
    });
  }

  // The tests' transport: loopback passes the guard, and the names the
  // cases use resolve to the peer.
  http::ClientOptions seam(bool loopback) {
    http::ClientOptions o = outbound::Policy{.Loopback = loopback}.Transport(base::seconds(30));
    o.resolver = [](std::string_view, std::string_view) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    return o;
  }

  void load(http::ClientOptions transport) {
    Options opt;
    opt.Handlers.JSON["http_request"] = HTTPRequest(std::move(transport), "9.9");
    start(std::move(opt));
    auto m = testkit::AppManifest("hostcall", {});
    compiled_ = compile("hostcall", m);
    ASSERT_TRUE(compiled_);
    scope_ = scope(app(m, {"http:peer.test", "http:inside.test", "http:*.example.org", "http:127.0.0.1",
                           "http:10.1.2.3", "http:::ffff:127.0.0.1"}));
    ASSERT_TRUE(scope_);
  }

  nlohmann::json call(const nlohmann::json& in) {
    auto out = compiled_->Call(WithScope(ctx, scope_), "http_request", in.dump());
    EXPECT_TRUE(out) << out.error().message();
    return out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
  }
  std::string url(std::string_view path, std::string_view host = "peer.test") {
    return fmt::format("http://{}:{}{}", host, peer_->port(), path);
  }

  std::unique_ptr<TestServer> peer_;
  CompiledPtr compiled_;
  ScopePtr scope_;
};

nlohmann::json err(std::string_view code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

TEST_F(HTTPRequestFn, RefusesBadInputUngrantedHostsAndPrivateAddresses) {
  load(seam(true));
  struct Case {
    const char* what;
    nlohmann::json in;
    nlohmann::json want;
  };
  std::vector<Case> cases = {
      {"not json object", nlohmann::json::array(), err("invalid", "bad json")},
      {"other scheme", {{"url", "ftp://peer.test/x"}}, err("invalid", "url must be http(s)://host/…")},
      {"empty host", {{"url", "http:///x"}}, err("invalid", "url must be http(s)://host/…")},
      {"ungranted", {{"url", "http://else.test/"}}, err("permission_denied", "plugin was not granted http:else.test")},
      {"wildcard is not the domain", {{"url", "https://example.org/"}},
       err("permission_denied", "plugin was not granted http:example.org")},
      {"wildcard needs the dot", {{"url", "https://badexample.org/"}},
       err("permission_denied", "plugin was not granted http:badexample.org")},
      {"loopback literal, granted", {{"url", "http://127.0.0.1:1/"}},
       err("permission_denied", "private and local addresses are refused")},
      {"private literal, granted", {{"url", "http://10.1.2.3/"}},
       err("permission_denied", "private and local addresses are refused")},
      {"mapped loopback, granted", {{"url", "http://[::ffff:127.0.0.1]/"}},
       err("permission_denied", "private and local addresses are refused")},
      {"method", {{"url", url("/echo")}, {"method", "TRACE"}}, err("invalid", "method not allowed")},
      {"body", {{"url", url("/echo")}, {"body_b64", "%%%"}}, err("invalid", "body_b64 is not base64")},
      {"big body", {{"url", url("/echo")}, {"body_b64", base::Base64Encode(std::string(kMaxHTTPBody + 1, 'a'))}},
       err("too_large", "request body over 8 MiB")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.in), c.want) << c.what;
  EXPECT_TRUE(peer_->requests().empty()) << "nothing refused reaches the peer";
}

TEST_F(HTTPRequestFn, TheServersTransportRefusesNamesThatResolveToLoopback) {
  load(seam(false));
  auto out = call({{"url", url("/echo")}});
  ASSERT_EQ(out["error"]["code"], "unavailable") << out;
  EXPECT_NE(out["error"]["message"].get<std::string>().find("resolves to a private or local address"),
            std::string::npos)
      << out;
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(HTTPRequestFn, SendsFilteredHeadersAndAnswersWithoutSetCookie) {
  load(seam(true));
  auto out = call({{"url", url("/echo")},
                   {"method", "post"},
                   {"headers", {{"cookie", "s=1"}, {"host", "evil"}, {" x-token ", "t"}, {"user-agent", "me"}}},
                   {"body_b64", base::Base64Encode("hello")}});
  ASSERT_EQ(out["status"], 201) << out;
  auto h = out["headers"];
  EXPECT_FALSE(h.contains("Set-Cookie")) << h;
  EXPECT_EQ(h["X-Method"], "POST");
  EXPECT_EQ(h["X-Cookie"], "none");
  EXPECT_EQ(h["X-Host"], fmt::format("peer.test:{}", peer_->port()));
  EXPECT_EQ(h["X-Agent"], "tavmo-app/hostcall (9.9)");
  EXPECT_EQ(h["X-Token"], "t");
  EXPECT_EQ(out["body_b64"], base::Base64Encode("hello"));
}

TEST_F(HTTPRequestFn, BoundsTheResponseBody) {
  load(seam(true));
  auto exact = call({{"url", url(fmt::format("/bytes/{}", kMaxHTTPBody))}});
  ASSERT_TRUE(exact.contains("body_b64")) << exact.dump().substr(0, 200);
  EXPECT_EQ(base::Base64Decode(exact["body_b64"].get<std::string>())->size(), kMaxHTTPBody);
  EXPECT_EQ(call({{"url", url(fmt::format("/bytes/{}", kMaxHTTPBody + 1))}}), err("too_large", "response over 8 MiB"));
}

TEST_F(HTTPRequestFn, ChecksEveryRedirect) {
  load(seam(true));
  struct Case {
    const char* what;
    std::string path;
    std::string want;  // in the message of an "unavailable" answer
  };
  std::vector<Case> cases = {
      {"to a granted private literal", "/to-private", "127.0.0.1 resolves to a private or local address"},
      {"to a host not granted", "/to-ungranted", "redirect to other.test is not in the plugin's allowed hosts"},
      {"five hops", "/hop/5", "too many redirects"},
  };
  for (const Case& c : cases) {
    auto out = call({{"url", url(c.path)}});
    ASSERT_EQ(out["error"]["code"], "unavailable") << c.what << ": " << out;
    EXPECT_NE(out["error"]["message"].get<std::string>().find(c.want), std::string::npos) << c.what << ": " << out;
  }
  auto four = call({{"url", url("/hop/4")}});
  EXPECT_EQ(four["status"], 200) << four;
  EXPECT_EQ(four["body_b64"], base::Base64Encode("landed"));
}

TEST_F(HTTPRequestFn, ARedirectToAGrantedNameResolvingToLoopbackIsRefusedByTheServersTransport) {
  // The first hop is allowed by a guard that passes only the peer's own
  // name; the second names another host that resolves to loopback too.
  http::ClientOptions o = seam(true);
  auto inner = o.address_guard;
  o.address_guard = [inner](std::string_view host, const std::vector<std::string>& addrs) -> base::Status {
    if (host == "peer.test") return inner(host, addrs);
    return outbound::Policy{}.Guard()(host, addrs);
  };
  load(o);
  auto out = call({{"url", url("/to-named-private")}});
  ASSERT_EQ(out["error"]["code"], "unavailable") << out;
  EXPECT_NE(out["error"]["message"].get<std::string>().find("inside.test resolves to a private or local address"),
            std::string::npos)
      << out;
}

TEST_F(HTTPRequestFn, TimeBudget) {
  load(seam(true));
  auto t0 = base::Now();
  EXPECT_EQ(call({{"url", url("/slow")}, {"timeout_s", 1}}), err("timeout", "request exceeded its time budget"));
  EXPECT_LT(base::Now() - t0, base::seconds(3));
}

}  // namespace
}  // namespace tavmo::runtime
