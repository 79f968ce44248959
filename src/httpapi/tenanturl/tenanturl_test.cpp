#include "httpapi/tenanturl/tenanturl.h"

#include <gtest/gtest.h>

#include <map>

#include "edge/clientip/clientip.h"
#include "catalogue/db/tenant_hosts.h"

namespace tavmo::tenanturl {
namespace {

class TenantURLStore final : public Store {
 public:
  std::map<int64_t, model::Provider> tenants;
  std::map<std::string, int64_t> hosts;
  std::map<int64_t, std::vector<model::ProviderDomain>> domains;
  bool fail = false;

  base::Result<model::Provider> GetProvider(const base::Context&, int64_t id) override {
    if (fail || !tenants.count(id)) return base::Fail("no rows");
    return tenants[id];
  }
  base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context&, std::string_view host) override {
    if (fail) return base::Fail("db down");
    auto it = hosts.find(std::string(host));
    if (it == hosts.end()) return std::optional<model::Provider>();
    return std::optional<model::Provider>(tenants[it->second]);
  }
  base::Result<std::optional<int64_t>> GetProviderIDForStorage(const base::Context&, int64_t storage_id) override {
    if (storage_id == 9) return std::optional<int64_t>(2);
    return std::optional<int64_t>();
  }
  std::optional<base::Result<std::vector<model::ProviderDomain>>> ListProviderDomains(const base::Context&,
                                                                                      int64_t id) override {
    return base::Result<std::vector<model::ProviderDomain>>(domains[id]);
  }
};

model::Provider tenantURLTenant(int64_t id, std::string realm, std::string host) {
  model::Provider p;
  p.ID = id;
  p.Realm = std::move(realm);
  p.Host = std::move(host);
  p.Enabled = true;
  return p;
}

http::Request tenantURLRequest(std::string host, std::string peer, std::string proto = "") {
  auto r = http::NewRequest("GET", "/x");
  r.host = std::move(host);
  r.remote_addr = std::move(peer);
  if (!proto.empty()) r.header.Set("X-Forwarded-Proto", proto);
  return r;
}

class TenantURL : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_ = clientip::SetSource([] { return *clientip::ParseList("10.0.0.0/8"); });
    store_ = std::make_shared<TenantURLStore>();
    store_->tenants[1] = tenantURLTenant(1, "", "");
    store_->tenants[1].IsSupertenant = true;
    store_->tenants[2] = tenantURLTenant(2, "acme", "files.acme.example");
    store_->tenants[3] = tenantURLTenant(3, "beta", "");
    store_->hosts["files.acme.example"] = 2;
    store_->hosts["beta.tenants.example"] = 3;
    store_->hosts["docs.beta.example"] = 3;
    auto domain = [](std::string d, std::string status) {
      model::ProviderDomain pd;
      pd.Domain = std::move(d);
      pd.Status = std::move(status);
      return pd;
    };
    store_->domains[3] = {domain("a-pending.example", "pending"), domain("docs.beta.example", "active"),
                          domain("z.beta.example", "active")};
    db::SetTenantDomain("tenants.example");
  }
  void TearDown() override {
    db::SetTenantDomain("");
    restore_();
  }
  std::function<void()> restore_;
  std::shared_ptr<TenantURLStore> store_;
};

TEST_F(TenantURL, SingleTenantAlwaysFallsBack) {
  Resolver r(store_, " https://files.example/ ", false);
  EXPECT_EQ(r.Fallback(), "https://files.example");
  EXPECT_EQ(r.FromRequest(tenantURLRequest("files.acme.example", "10.0.0.1:1")), "https://files.example");
  EXPECT_FALSE(r.Arrived(tenantURLRequest("files.acme.example", "10.0.0.1:1")));
  EXPECT_EQ(r.ForProvider(base::Background(), 2), "https://files.example");
}

TEST_F(TenantURL, TenantHostsSchemesAndBasePath) {
  Resolver r(store_, "https://files.example/tavmo/", true);
  // Behind a trusted proxy saying http: http links; an untrusted peer is not believed.
  EXPECT_EQ(r.FromRequest(tenantURLRequest("Files.Acme.Example:8443", "10.1.2.3:5000", "HTTP")),
            "http://files.acme.example/tavmo");
  EXPECT_EQ(r.FromRequest(tenantURLRequest("files.acme.example", "203.0.113.9:5000", "http")),
            "https://files.acme.example/tavmo");
  // The platform subdomain as hint, else the domain the request came by.
  EXPECT_EQ(r.FromRequest(tenantURLRequest("beta.tenants.example", "203.0.113.9:1")), "https://beta.tenants.example/tavmo");
  EXPECT_EQ(r.FromRequest(tenantURLRequest("docs.beta.example", "203.0.113.9:1")), "https://docs.beta.example/tavmo");
  // Without a hint: the first active domain.
  EXPECT_EQ(r.ForProvider(base::Background(), 3), "https://docs.beta.example/tavmo");
  EXPECT_EQ(r.ForStorage(base::Background(), 9), "https://files.acme.example/tavmo");
  EXPECT_EQ(r.ForStorage(base::Background(), 8), "https://files.example/tavmo");
  EXPECT_EQ(r.ForProvider(base::Background(), 1), "https://files.example/tavmo");  // platform: no address of its own
  auto arrived = r.Arrived(tenantURLRequest("docs.beta.example", "203.0.113.9:1"));
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->origin, "https://docs.beta.example/tavmo");
  EXPECT_EQ(arrived->tenant.ID, 3);
  EXPECT_FALSE(r.Arrived(tenantURLRequest("unknown.example", "203.0.113.9:1")));

  store_->fail = true;
  EXPECT_EQ(r.FromRequest(tenantURLRequest("files.acme.example", "203.0.113.9:1")), "https://files.example/tavmo");
  EXPECT_FALSE(r.Arrived(tenantURLRequest("files.acme.example", "203.0.113.9:1")));
  Resolver plain(store_, "http://files.example", true);
  EXPECT_EQ(plain.ForProvider(base::Background(), 2), "http://files.example");
}

TEST_F(TenantURL, RequestHost) {
  EXPECT_EQ(RequestHost(nullptr), "");
  struct Case {
    std::string host, want;
  } cases[] = {{"A.Example:80", "a.example"}, {"[::1]:80", "::1"}, {"[::1]", "[::1]"}, {"::1", "::1"}, {"x", "x"}};
  for (const auto& c : cases) {
    auto r = tenantURLRequest(c.host, "");
    EXPECT_EQ(RequestHost(&r), c.want) << c.host;
  }
}

TEST_F(TenantURL, RequestOrigin) {
  struct Case {
    std::string host, peer, fwd_host, fwd_proto;
    bool tls;
    std::string want;
  } cases[] = {
      {"127.0.0.1:18471", "127.0.0.1:5000", "", "", false, "http://127.0.0.1:18471"},
      {"Files.Example", "203.0.113.9:1", "", "", true, "https://files.example"},
      {"[::1]:8080", "203.0.113.9:1", "", "", false, "http://[::1]:8080"},
      {"evil.example", "203.0.113.9:1", "", "", false, "http://evil.example"},
      // A trusted proxy's forwarded host and scheme (the first of a list).
      {"127.0.0.1:8080", "10.0.0.5:1", "files.example, inner.example", "https", false, "https://files.example"},
      // An untrusted peer's forwarded headers are not believed.
      {"127.0.0.1:8080", "203.0.113.9:1", "files.example", "https", false, "http://127.0.0.1:8080"},
      // Nothing usable: no link is built from it.
      {"", "203.0.113.9:1", "", "", false, ""},
      {"evil.example/path", "203.0.113.9:1", "", "", false, ""},
      {"user@evil.example", "203.0.113.9:1", "", "", false, ""},
      {"evil.example:0", "203.0.113.9:1", "", "", false, ""},
      {"evil.example:99999", "203.0.113.9:1", "", "", false, ""},
      {"evil.example:", "203.0.113.9:1", "", "", false, ""},
      {"a b", "203.0.113.9:1", "", "", false, ""},
      {"[::1", "203.0.113.9:1", "", "", false, ""},
      {"[::1]x", "203.0.113.9:1", "", "", false, ""},
      {"\"><script>", "203.0.113.9:1", "", "", false, ""},
      {"127.0.0.1:8080", "10.0.0.5:1", "bad host", "gopher", false, ""},
  };
  for (const auto& c : cases) {
    auto r = tenantURLRequest(c.host, c.peer, c.fwd_proto);
    if (!c.fwd_host.empty()) r.header.Set("X-Forwarded-Host", c.fwd_host);
    r.tls = c.tls;
    EXPECT_EQ(RequestOrigin(r), c.want) << c.host << " " << c.fwd_host;
  }
}

TEST_F(TenantURL, AnswersFollowTheRequestWithoutAPublicAddress) {
  // The address derived from the listen address, with a base path.
  Resolver r(store_, "http://127.0.0.1:18471/tv", false);
  r.FollowRequest = true;
  auto evil = tenantURLRequest("evil.example", "203.0.113.9:1");
  EXPECT_EQ(r.ForAnswer(evil), "http://evil.example/tv");
  // What goes elsewhere never takes the request's Host.
  EXPECT_EQ(r.FromRequest(evil), "http://127.0.0.1:18471/tv");
  EXPECT_EQ(r.ForAnswer(tenantURLRequest("bad/host", "203.0.113.9:1")), "http://127.0.0.1:18471/tv");

  // A configured public address is used in answers too.
  Resolver pub(store_, "https://files.example", false);
  EXPECT_EQ(pub.ForAnswer(evil), "https://files.example");

  // A tenant's host gives the tenant's address, followed or not.
  Resolver multi(store_, "http://127.0.0.1:18471", true);
  multi.FollowRequest = true;
  EXPECT_EQ(multi.ForAnswer(tenantURLRequest("files.acme.example", "203.0.113.9:1")), "http://files.acme.example");
  EXPECT_EQ(multi.ForAnswer(tenantURLRequest("localhost:18471", "203.0.113.9:1")), "http://localhost:18471");
}

}  // namespace
}  // namespace tavmo::tenanturl
