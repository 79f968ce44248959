#include "edge/outbound/outbound.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/strings.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace tavmo::outbound {
namespace {

TEST(OutboundGuard, RefusedAddresses) {
  struct Case {
    const char* ip;
    bool refused;
    bool loopback_policy;  // refused with Loopback set
  } cases[] = {
      {"127.0.0.1", true, false},      {"::1", true, false},          {"10.1.2.3", true, true},
      {"172.16.0.1", true, true},      {"192.168.1.1", true, true},   {"169.254.169.254", true, true},
      {"fe80::1", true, true},         {"fc00::1", true, true},       {"0.0.0.0", true, true},
      {"::", true, true},              {"224.0.0.1", true, true},     {"ff02::1", true, true},
      {"100.64.0.1", true, true},      {"198.18.0.1", true, true},    {"255.255.255.255", true, true},
      {"192.0.0.8", true, true},       {"192.88.99.1", true, true},   {"::ffff:10.0.0.1", true, true},
      {"64:ff9b::a00:1", true, true},  {"2002:a00:1::", true, true},  {"2001:0:1::1", true, true},
      {"2001:db8::1", true, true},     {"64:ff9b:1::1", true, true},  {"::1.2.3.4", true, true},
      {"8.8.8.8", false, false},       {"::ffff:8.8.8.8", false, false}, {"64:ff9b::808:808", false, false},
      {"2002:808:808::", false, false}, {"2606:4700::1111", false, false},
  };
  Policy lo{.Loopback = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(Refused(ip), c.refused);
    EXPECT_EQ(lo.Refused(ip), c.loopback_policy);
  }
  EXPECT_TRUE(Refused(std::nullopt));
  EXPECT_FALSE(Private(std::nullopt));
  EXPECT_TRUE(Private(ParseIP("192.168.0.1")));
  EXPECT_TRUE(Private(ParseIP("::1")));
  EXPECT_FALSE(Private(ParseIP("100.64.0.1")));
}

TEST(OutboundGuard, GuardAndControl) {
  auto guard = Policy{}.Guard();
  auto st = guard("mixed.example", {"93.184.216.34", "10.0.0.1"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrPrivate));
  EXPECT_EQ(st.error().message(), "mixed.example resolves to a private or local address");
  EXPECT_TRUE(guard("public.example", {"93.184.216.34"}));
  EXPECT_FALSE(Control("example.com:443"));
  EXPECT_FALSE(Control("127.0.0.1:80"));
  EXPECT_FALSE(Control("[::1]:80"));
  EXPECT_TRUE(Control("93.184.216.34:443"));
  EXPECT_TRUE(Control("[2606:4700::1111]:443"));
}

TEST(OutboundGuard, RedirectChecks) {
  Policy p;
  auto hop = [](std::string from, std::string to, int n) { return http::RedirectHop{302, from, to, "GET", n}; };
  EXPECT_TRUE(p.CheckRedirect(hop("https://a.example/", "https://b.example/x", 1)));
  auto st = p.CheckRedirect(hop("https://a.example/", "https://b.example/x", 5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "too many redirects");
  st = p.CheckRedirect(hop("https://a.example/", "http://u:secret@b.example/", 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrDowngrade));
  EXPECT_FALSE(base::Contains(st.error().message(), "secret"));
  st = p.CheckRedirect(hop("http://a.example/", "ftp://b.example/", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "redirect to ftp:// is not followed");
  st = p.CheckRedirect(hop("https://a.example/", "https://10.0.0.1/", 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrPrivate));
  EXPECT_TRUE(p.CheckRedirect(hop("http://a.example/", "http://b.example/", 1)));
}

// A loopback server counting its requests.
class OutboundPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router r;
    r.Get("/ok", [this](http::ResponseWriter& w, http::Request&) {
      hits_++;
      (void)w.Write("fine");
    });
    r.Get("/hop/{n}", [this](http::ResponseWriter& w, http::Request& req) {
      hits_++;
      int n = std::stoi(req.PathValue("n"));
      w.Header().Set("Location", "/hop/" + std::to_string(n + 1));
      w.WriteHeader(302);
    });
    r.Get("/to-private", [this](http::ResponseWriter& w, http::Request&) {
      hits_++;
      w.Header().Set("Location", "http://10.255.255.1/x");
      w.WriteHeader(302);
    });
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = r;
    auto s = http::Server::Listen(o);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    srv_->Start();
  }
  void TearDown() override {
    if (srv_) srv_->Close();
  }
  std::string URL(std::string path) { return "http://127.0.0.1:" + std::to_string(srv_->Port()) + path; }
  std::atomic<int> hits_{0};
  std::unique_ptr<http::Server> srv_;
};

TEST_F(OutboundPeer, LoopbackAndLocalNamesAreNeverDialled) {
  auto c = Policy{}.DownloadClient(base::seconds(5));
  for (std::string url : {URL("/ok"), "http://localhost:" + std::to_string(srv_->Port()) + "/ok"}) {
    auto r = c->Get(base::Background(), url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(base::Is(r.error(), kErrPrivate)) << r.error().message();
  }
  EXPECT_EQ(hits_.load(), 0);
  // The same address is reached when loopback is allowed.
  auto allowed = Policy{.Loopback = true}.DownloadClient(base::seconds(5));
  auto r = allowed->Get(base::Background(), URL("/ok"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(hits_.load(), 1);
}

TEST_F(OutboundPeer, RedirectsAreCheckedAndCapped) {
  Policy lo{.Loopback = true};
  auto r = lo.DownloadClient(base::seconds(5))->Get(base::Background(), URL("/hop/1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Contains(r.error().message(), "too many redirects")) << r.error().message();
  EXPECT_EQ(hits_.load(), 5);
  hits_ = 0;
  r = lo.DownloadClient(base::seconds(5))->Get(base::Background(), URL("/to-private"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrPrivate)) << r.error().message();
  EXPECT_EQ(hits_.load(), 1);
  // The API client hands a redirect back as it came.
  hits_ = 0;
  auto api = lo.APIClient(base::seconds(5))->Get(base::Background(), URL("/hop/1"));
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ(api->status(), 302);
  EXPECT_EQ(api->headers().Get("Location"), "/hop/2");
}

}  // namespace
}  // namespace tavmo::outbound
