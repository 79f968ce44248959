#include "httpapi/tenantdomain/tenantdomain.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/crypto/x509.h"

namespace tavmo::tenantdomain {
namespace {

class fakeStore final : public Store {
 public:
  std::map<int64_t, model::Provider> tenants;
  std::map<std::string, model::ProviderDomain> domains;
  std::map<std::string, int64_t> hosts;
  int domain_reads = 0;
  bool broken = false;
  base::Result<model::Provider> GetProvider(const base::Context&, int64_t id) override {
    if (broken || !tenants.count(id)) return base::Fail("no tenant");
    return tenants[id];
  }
  base::Result<std::optional<model::Provider>> GetProviderByHost(const base::Context&, std::string_view host) override {
    if (broken) return base::Fail("store down");
    auto it = hosts.find(std::string(host));
    if (it == hosts.end()) return std::optional<model::Provider>();
    return std::optional<model::Provider>(tenants[it->second]);
  }
  base::Result<std::optional<model::ProviderDomain>> GetProviderDomain(const base::Context&,
                                                                       std::string_view d) override {
    domain_reads++;
    if (broken) return base::Fail("store down");
    auto it = domains.find(std::string(d));
    if (it == domains.end()) return std::optional<model::ProviderDomain>();
    return std::optional<model::ProviderDomain>(it->second);
  }
};

TEST(Normalize, Names) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"  .Shop.Example.COM. ", "shop.example.com"},
      {"a-b.c1", "a-b.c1"},
      {"Bücher.Example", "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"localhost", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"-a.test", std::nullopt},
      {"a-.test", std::nullopt},
      {"a..test", std::nullopt},
      {"a_b.test", std::nullopt},
      {"a b.test", std::nullopt},
      {"user@a.test", std::nullopt},
      {"a.test:443", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
  EXPECT_EQ(Normalize(std::string(64, 'a') + ".test"), std::nullopt);
  EXPECT_EQ(HostKey(" Files.Test. "), "files.test");
}

struct World {
  std::shared_ptr<fakeStore> store = std::make_shared<fakeStore>();
  secretbox::Box box = *secretbox::Box::New("a secret key of thirty-two bytes!");
  crypto::CertPEM pem;
  World() {
    crypto::SelfSignedRequest req{"o", "shop.test", {"shop.test"}, {}, base::Now() - base::hours(1),
                                  base::Now() + base::hours(1)};
    pem = *crypto::SelfSignedP256(req);
    model::Provider t;
    t.ID = 7;
    t.Enabled = true;
    store->tenants[7] = t;
    model::ProviderDomain d;
    d.ProviderID = 7;
    d.Domain = "shop.test";
    d.Status = "active";
    d.TLSCertPEM = pem.Cert;
    d.TLSKeySealed = *box.Seal(pem.Key.view());
    store->domains["shop.test"] = d;
    store->hosts["shop.test"] = 7;
  }
};

TEST(OwnCertificate, OnlyForActiveDomainsOfEnabledTenants) {
  World w;
  auto ctx = base::Background();
  auto got = OwnCertificate(ctx, *w.store, w.box, "Shop.Test.");
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->ValidForHost("shop.test"));
  EXPECT_EQ(OwnCertificate(ctx, *w.store, secretbox::Box(), "shop.test"), nullptr) << "no box";
  auto other = *secretbox::Box::New("another key, also thirty-two b!!");
  EXPECT_EQ(OwnCertificate(ctx, *w.store, other, "shop.test"), nullptr) << "key does not open";
  w.store->domains["shop.test"].Status = "pending";
  EXPECT_EQ(OwnCertificate(ctx, *w.store, w.box, "shop.test"), nullptr);
  w.store->domains["shop.test"].Status = "active";
  w.store->tenants[7].Enabled = false;
  EXPECT_EQ(OwnCertificate(ctx, *w.store, w.box, "shop.test"), nullptr);
  w.store->tenants[7].Enabled = true;
  auto mismatch = *crypto::SelfSignedP256({"o", "shop.test", {"shop.test"}, {}, base::Now(), base::Now() + base::hours(1)});
  w.store->domains["shop.test"].TLSKeySealed = *w.box.Seal(mismatch.Key.view());
  EXPECT_EQ(OwnCertificate(ctx, *w.store, w.box, "shop.test"), nullptr);
  w.store->broken = true;
  EXPECT_EQ(OwnCertificate(ctx, *w.store, w.box, "shop.test"), nullptr);
  EXPECT_FALSE(Serves(ctx, *w.store, "shop.test")) << "a store error is not served";
  w.store->broken = false;
  EXPECT_TRUE(Serves(ctx, *w.store, " SHOP.test. "));
  EXPECT_FALSE(Serves(ctx, *w.store, "other.test"));
  EXPECT_FALSE(Serves(ctx, *w.store, "127.0.0.1"));
}

TEST(Certs, AnswersAndAbsencesCachedForTheTTL) {
  World w;
  base::Time now = base::Now();
  Certs c(w.store, w.box);
  c.Now = [&] { return now; };
  auto ctx = base::Background();
  EXPECT_EQ(c.For(ctx, "none.test"), nullptr);
  EXPECT_EQ(c.For(ctx, "NONE.test."), nullptr);
  EXPECT_EQ(w.store->domain_reads, 1);
  EXPECT_NE(c.For(ctx, "shop.test"), nullptr);
  w.store->domains.erase("shop.test");
  EXPECT_NE(c.For(ctx, "shop.test"), nullptr) << "cleared, still cached";
  now += base::minutes(5) + base::seconds(1);
  EXPECT_EQ(c.For(ctx, "shop.test"), nullptr);
  EXPECT_EQ(c.For(ctx, ""), nullptr);
}

TEST(Certs, TableIsBounded) {
  World w;
  base::Time now = base::Now();
  Certs c(w.store, w.box, base::minutes(5), 4);
  c.Now = [&] { return now; };
  auto ctx = base::Background();
  for (int i = 0; i < 4; i++) (void)c.For(ctx, "n" + std::to_string(i) + ".test");
  int reads = w.store->domain_reads;
  (void)c.For(ctx, "n3.test");
  EXPECT_EQ(w.store->domain_reads, reads) << "still cached";
  (void)c.For(ctx, "n4.test");  // full, nothing expired: the table starts again
  (void)c.For(ctx, "n0.test");
  EXPECT_EQ(w.store->domain_reads, reads + 2);
  (void)c.For(ctx, "n4.test");
  EXPECT_EQ(w.store->domain_reads, reads + 2) << "the newest stayed";
}

TEST(ACMEStatus, ResultsAndProblems) {
  ACMEStatus s;
  base::Time now = base::Now();
  s.Now = [&] { return now; };
  EXPECT_EQ(s.For("a.test").State, "none");
  base::Time exp = now + base::hours(24 * 90);
  s.Obtained("A.test.", exp);
  base::Time first = *s.For("a.test").At;
  now += base::minutes(1);
  s.Obtained("a.test", exp);
  EXPECT_EQ(*s.For("a.test").At, first) << "the same result keeps its time";
  s.Obtained("a.test", exp + base::hours(1));
  EXPECT_EQ(*s.For("a.test").At, now);

  base::Error err("acme: rate limited");
  s.Problem("b.test", "  dns lookup failed ");
  now += base::minutes(9);
  s.Failed("b.test", &err);
  EXPECT_EQ(s.For("b.test").State, "failed");
  EXPECT_EQ(s.For("b.test").Reason, "dns lookup failed");
  now += base::minutes(2);
  s.Failed("b.test", &err);
  EXPECT_EQ(s.For("b.test").Reason, "acme: rate limited") << "the problem is 11 minutes old";
  s.Problem("b.test", "   ");
  s.Failed("b.test", nullptr);
  EXPECT_EQ(s.For("b.test").Reason, "");
  s.Obtained("b.test", exp);
  s.Failed("b.test", &err);
  EXPECT_EQ(s.For("b.test").Reason, "acme: rate limited") << "obtaining dropped the problem";
}

}  // namespace
}  // namespace tavmo::tenantdomain
