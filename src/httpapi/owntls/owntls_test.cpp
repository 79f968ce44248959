#include "httpapi/owntls/owntls.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/io.h"
#include "lib/crypto/x509.h"

namespace tavmo::owntls {
namespace {

// Answers requests from a script, recording them.
class scripted final : public acme::Transport {
 public:
  struct Answer {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::deque<Answer> answers;
  std::vector<acme::Request> seen;
  base::Result<acme::Response> RoundTrip(const base::Context&, const acme::Request& req) override {
    seen.push_back(req);
    if (answers.empty()) return base::Fail("no answer scripted");
    Answer a = answers.front();
    answers.pop_front();
    acme::Response r;
    r.status = a.status;
    for (auto& [k, v] : a.headers) r.headers.Set(k, v);
    r.content_length = static_cast<int64_t>(a.body.size());
    r.body = std::make_shared<acme::PrefixReader>(a.body, nullptr);
    return r;
  }
};

std::string readAll(acme::Response& r) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

acme::Request post(std::string url) {
  acme::Request r;
  r.method = "POST";
  r.url = std::move(url);
  return r;
}

TEST(PlatformHosts, FromThePublicURL) {
  struct Case {
    const char* url;
    std::vector<std::string> want;
  } cases[] = {
      {"https://Files.Example.COM:8443/app/", {"files.example.com"}},
      {"http://localhost:5212", {"localhost"}},
      {"https://[::1]:443", {"::1"}},
      {"/just/a/path", {}},
      {"http://%zz", {}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.PublicURL = c.url;
    EXPECT_EQ(PlatformHosts(cfg), c.want) << c.url;
  }
}

TEST(OwnTLSConfig, AddressesAndDirectory) {
  struct Case {
    const char* listen;
    const char* http_listen;
    const char* https;
    const char* challenge;
    bool on;
  } cases[] = {
      {"", "", ":443", ":80", true},
      {"127.0.0.1:8443", "off", "127.0.0.1:8443", "off", false},
      {"", "OFF", ":443", "OFF", true},
      {"", ":8080", ":443", ":8080", true},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.TLS.Listen = c.listen;
    cfg.TLS.HTTPListen = c.http_listen;
    auto a = ListenAddresses(cfg);
    EXPECT_EQ(a.https, c.https);
    EXPECT_EQ(a.challenge, c.challenge);
    EXPECT_EQ(a.challenge_on, c.on) << c.http_listen;
  }
  config::Config cfg;
  cfg.TLS.ACMEDirectory = "  ";
  EXPECT_EQ(DirectoryURL(cfg), "https://acme-v02.api.letsencrypt.org/directory");
  cfg.TLS.ACMEDirectory = " https://ca.test/dir ";
  EXPECT_EQ(DirectoryURL(cfg), "https://ca.test/dir");
}

TEST(HostPolicy, PlatformTenantAndShortLinkHosts) {
  auto snap = std::make_shared<shortlink::Snapshot>();
  shortlink::Base b;
  b.Host = "go.example.com";
  b.Enabled = true;
  snap->Store(std::make_shared<const shortlink::Routes>(shortlink::NewRoutes({b})));
  std::vector<std::string> asked;
  Hosts h;
  h.platform = {"files.example.com"};
  h.tenants = [&](const base::Context&, std::string_view host) {
    asked.emplace_back(host);
    return host == "acme.customer.test";
  };
  h.short_links = snap;
  auto ctx = base::Background();
  EXPECT_TRUE(h.Serves(ctx, " FILES.Example.com. "));
  EXPECT_TRUE(h.Serves(ctx, "Acme.Customer.Test"));
  EXPECT_TRUE(h.Serves(ctx, "go.example.com"));
  EXPECT_FALSE(h.Serves(ctx, ""));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "acme.customer.test") << "tenants are asked with the normalised name";
  auto st = HostPolicy(h, ctx, "evil.test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "acme: evil.test is not an address this platform serves");
  EXPECT_TRUE(base::Is(st.error(), kErrNotServed));
  EXPECT_TRUE(HostPolicy(h, ctx, "files.example.com"));
  Hosts bare;
  bare.platform = {"files.example.com"};
  EXPECT_FALSE(bare.Serves(ctx, "go.example.com")) << "no snapshot serves nothing";
}

// An order's finalize answer without a Location gets the order's URL; the
// bodies looked at still read whole.
TEST(OrderLocation, FinalizeAnswerGetsTheOrderURL) {
  auto base = std::make_shared<scripted>();
  std::string order_body = R"({"status":"pending","finalize":"https://ca/finalize/1","authorizations":[]})";
  base->answers = {
      {201, {{"Location", "https://ca/order/1"}, {"Content-Type", "application/json"}}, order_body},
      {200, {{"Content-Type", "application/json"}}, R"({"status":"processing"})"},
      {200, {{"Content-Type", "application/json"}}, R"({"status":"processing"})"},
      {200, {{"Content-Type", "text/plain"}}, "x"},
  };
  OrderLocation t(base);
  auto ctx = base::Background();
  auto order = t.RoundTrip(ctx, post("https://ca/new-order"));
  ASSERT_TRUE(order);
  EXPECT_EQ(readAll(*order), order_body);
  auto fin = t.RoundTrip(ctx, post("https://ca/finalize/1"));
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->headers.Get("Location"), "https://ca/order/1");
  EXPECT_EQ(readAll(*fin), R"({"status":"processing"})");
  auto other = t.RoundTrip(ctx, post("https://ca/finalize/2"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->headers.Has("Location"));
  acme::Request get;
  get.url = "https://ca/finalize/1";
  auto plain = t.RoundTrip(ctx, get);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->headers.Has("Location")) << "only POST answers are mended";
  EXPECT_FALSE(t.RoundTrip(ctx, post("https://ca/x"))) << "a transport error passes unchanged";
}

TEST(Problems, EachInvalidAuthorizationReportedOnce) {
  std::vector<std::string> lines;
  base::Logger log(base::NewTextHandler([&](std::string_view l) { lines.emplace_back(l); }, base::Level::kDebug));
  std::vector<std::pair<std::string, std::string>> problems;
  auto base = std::make_shared<scripted>();
  Problems p(base, [&](std::string_view d, std::string_view detail) { problems.emplace_back(d, detail); }, log);
  std::string invalid = R"({"status":"invalid","identifier":{"type":"dns","value":"a.test"},"challenges":[
    {"type":"http-01","status":"invalid","error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}},
    {"type":"tls-alpn-01","status":"invalid","error":{"type":"urn:ietf:params:acme:error:tls","detail":"bad cert"}},
    {"type":"dns-01","status":"pending"}]})";
  std::string no_reason = R"({"status":"invalid","identifier":{"value":"b.test"},"challenges":[]})";
  scripted::Answer json{200, {{"Content-Type", "application/json"}}, invalid};
  base->answers = {json, json, {200, {{"Content-Type", "application/json"}}, no_reason},
                   {200, {{"Content-Type", "application/json"}}, R"({"status":"valid","identifier":{"value":"c.test"}})"}};
  auto ctx = base::Background();
  auto r = p.RoundTrip(ctx, post("https://ca/authz/1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r), invalid);
  ASSERT_TRUE(p.RoundTrip(ctx, post("https://ca/authz/1")));
  ASSERT_TRUE(p.RoundTrip(ctx, post("https://ca/authz/2")));
  ASSERT_TRUE(p.RoundTrip(ctx, post("https://ca/authz/3")));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], (std::pair<std::string, std::string>{"a.test", "refused"}));
  EXPECT_EQ(problems[1], (std::pair<std::string, std::string>{"a.test", "bad cert"}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("challenge=http-01"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("problem=urn:ietf:params:acme:error:tls"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("domain=b.test"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("the authority gave no reason"), std::string::npos) << lines[2];
}

class recorder final : public Status {
 public:
  std::vector<std::string> calls;
  void Obtained(std::string_view host, base::Time) override { calls.push_back("obtained " + std::string(host)); }
  void Failed(std::string_view host, const base::Error& e) override {
    calls.push_back("failed " + std::string(host) + ": " + e.message());
  }
  void Problem(std::string_view host, std::string_view) override { calls.push_back("problem " + std::string(host)); }
};

std::shared_ptr<const crypto::CertKey> cert(const std::string& name) {
  crypto::SelfSignedRequest req{"o", name, {name}, {}, base::Now() - base::hours(1), base::Now() + base::hours(1)};
  auto pem = crypto::SelfSignedP256(req);
  auto ck = crypto::CertKey::FromPEM(pem->Cert, pem->Key.view());
  return *ck;
}

TEST(ChooseCertificate, TenantFirstThenIssuerRecorded) {
  auto tenant = cert("shop.test");
  auto issued = cert("files.test");
  int issuer_calls = 0;
  CertIssuer issuer = [&](const http::ClientHello& h, bool may_block) -> base::Result<std::shared_ptr<const crypto::CertKey>> {
    if (may_block) issuer_calls++;
    if (h.server_name == "files.test" || h.protocols == std::vector<std::string>{"acme-tls/1"}) return issued;
    if (h.server_name == "evil.test") return base::Fail(base::Error(kErrNotServed));
    if (h.server_name == "bad_name") return base::Fail(base::Error(acme::kErrNotOrderable));
    return base::Fail("acme: rate limited");
  };
  std::vector<std::string> tenant_asks;
  TenantCerts tenants = [&](const base::Context&, std::string_view n) {
    tenant_asks.emplace_back(n);
    return n == "shop.test" ? tenant : nullptr;
  };
  recorder rec;
  auto pick = [&](std::string name, std::vector<std::string> protos, bool may_block = true) {
    return ChooseCertificate(tenants, issuer, &rec, http::ClientHello{std::move(name), std::move(protos)}, may_block);
  };
  auto quick = pick("files.test", {}, false);
  ASSERT_FALSE(quick);
  EXPECT_TRUE(base::Is(quick.error(), http::kErrTLSWouldBlock)) << "tenant lookups wait for a worker";
  auto t = pick("shop.test", {"http/1.1"});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, tenant);
  EXPECT_EQ(issuer_calls, 0);
  auto f = pick("files.test", {"http/1.1"});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, issued);
  EXPECT_FALSE(pick("evil.test", {}));
  EXPECT_FALSE(pick("bad_name", {}));
  EXPECT_FALSE(pick("busy.test", {}));
  EXPECT_TRUE(pick("files.test", {"acme-tls/1"})) << "challenge handshakes are not recorded";
  size_t asks = tenant_asks.size();
  auto validation = pick("shop.test", {"acme-tls/1"});
  ASSERT_TRUE(validation);
  EXPECT_NE(*validation, tenant) << "a validation handshake gets the issuer's certificate";
  EXPECT_EQ(tenant_asks.size(), asks);
  EXPECT_FALSE(pick("", {}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"obtained files.test", "failed busy.test: acme: rate limited"}));
  for (const auto& n : tenant_asks) EXPECT_TRUE(n != "evil.test" && n != "bad_name") << "refused names read no catalogue";
  // Without a status or tenants nothing is recorded and nothing waits.
  EXPECT_TRUE(ChooseCertificate(nullptr, issuer, nullptr, http::ClientHello{"files.test", {}}, false));
}

}  // namespace
}  // namespace tavmo::owntls
