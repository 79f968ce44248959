#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "catalogue/db/tenant_hosts.h"
#include "httpapi/tenantdomain/tenantdomain.h"
#include "lib/dns/dns_testkit.h"

namespace tavmo::tenantdomain {
namespace {

// The catalogue as the service sees it, with the catalogue's rules for a
// recorded check.
class domainRows final : public DomainStore {
 public:
  std::map<int64_t, model::Provider> tenants;
  std::map<int64_t, model::ProviderDomain> rows;
  int64_t next = 1;
  bool failCreate = false;     // the insert fails...
  bool raceOnCreate = false;   // ...because another request inserted the name just before
  bool listBroken = false;

  base::Result<model::Provider> GetProvider(const base::Context&, int64_t id) override {
    if (!tenants.count(id)) return base::Fail("db: not found");
    return tenants[id];
  }
  base::Result<std::vector<model::Provider>> ListProviders(const base::Context&) override {
    if (listBroken) return base::Fail("db: list failed");
    std::vector<model::Provider> out;
    for (auto& [id, t] : tenants) out.push_back(t);
    return out;
  }
  base::Result<std::optional<model::ProviderDomain>> GetProviderDomain(const base::Context&,
                                                                       std::string_view d) override {
    for (auto& [id, r] : rows)
      if (r.Domain == d) return std::optional(r);
    return std::optional<model::ProviderDomain>();
  }
  base::Result<std::optional<model::ProviderDomain>> GetProviderDomainByID(const base::Context&,
                                                                           int64_t id) override {
    if (!rows.count(id)) return std::optional<model::ProviderDomain>();
    return std::optional(rows[id]);
  }
  base::Result<std::vector<model::ProviderDomain>> ListProviderDomains(const base::Context&, int64_t t) override {
    std::vector<model::ProviderDomain> out;
    for (auto& [id, r] : rows)
      if (t == 0 || r.ProviderID == t) out.push_back(r);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Domain < b.Domain; });
    return out;
  }
  base::Result<model::ProviderDomain> CreateProviderDomain(const base::Context&,
                                                           const model::ProviderDomain& d) override {
    if (raceOnCreate) {
      model::ProviderDomain other = d;
      other.ID = next++;
      other.Status = "pending";
      rows[other.ID] = other;
    }
    if (failCreate || raceOnCreate) return base::Fail("db: insert failed");
    model::ProviderDomain r = d;
    r.ID = next++;
    if (r.Status.empty()) r.Status = "pending";
    rows[r.ID] = r;
    return r;
  }
  base::Status SetProviderDomainStatus(const base::Context&, int64_t id, std::string_view status,
                                       const model::DomainCheck& c, base::Time at) override {
    model::ProviderDomain& r = rows.at(id);
    r.Status = std::string(status);
    r.CheckedAt = at;
    if (status == "active") {
      r.LastError.clear();
      r.LastErrorCode.clear();
      r.LastErrorParams.clear();
      if (!r.ActiveSince) r.ActiveSince = at;
    } else {
      r.LastError = c.Text;
      r.LastErrorCode = c.Code;
      r.LastErrorParams = c.Params;
      r.ActiveSince.reset();
    }
    return base::Ok();
  }
};

class DomainServiceDNS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer = new dns::testing::Peer("tenantdomain", dns::testing::Peer::ScriptFrom(__FILE__, "../../.."));
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override {
    if (!peer->skip().empty()) GTEST_SKIP() << peer->skip();
    db::SetTenantDomain("files.example");
    model::Provider platform;
    platform.ID = 1;
    platform.IsSupertenant = true;
    platform.Enabled = true;
    platform.Realm = "main";
    model::Provider acme;
    acme.ID = 2;
    acme.Enabled = true;
    acme.Realm = "acme";
    acme.Host = "Portal.Acme.Example";
    rows->tenants = {{1, platform}, {2, acme}};
    svc.Store = rows;
    svc.Resolver = std::make_shared<dns::System>(peer->address());
    svc.PlatformHosts = {" Cloud.Example "};
    svc.Notify = [this](const base::Context&, const model::Provider& t, const model::ProviderDomain& d,
                        const std::string& status) { told.push_back(std::to_string(t.ID) + " " + d.Domain + " " + status); };
  }
  void TearDown() override { db::SetTenantDomain(""); }
  model::Provider acme() { return rows->tenants[2]; }

  static dns::testing::Peer* peer;
  std::shared_ptr<domainRows> rows = std::make_shared<domainRows>();
  DomainService svc;
  std::vector<std::string> told;
};
dns::testing::Peer* DomainServiceDNS::peer = nullptr;

TEST_F(DomainServiceDNS, AddNormalisesAndRefuses) {
  auto ctx = base::Background();
  auto shop = svc.Add(ctx, acme(), "  .Shop.Example. ", 9);
  ASSERT_TRUE(shop.has_value()) << shop.error().message();
  EXPECT_EQ(shop->Domain, "shop.example");
  EXPECT_EQ(shop->Status, "pending");
  EXPECT_EQ(shop->CreatedBy, 9);
  auto idn = svc.Add(ctx, acme(), "Bücher.Example", std::nullopt);
  ASSERT_TRUE(idn.has_value());
  EXPECT_EQ(idn->Domain, "xn--bcher-kva.example");

  struct Case {
    std::string name;
    const base::Sentinel& want;
  } cases[] = {
      {"SHOP.example", ErrDomainTaken},
      {"files.example", ErrDomainReserved},
      {"x.Files.Example.", ErrDomainReserved},
      {"cloud.example", ErrDomainReserved},
      {"portal.acme.example", ErrDomainReserved},
      {"10.0.0.1", ErrDomainInvalid},
      {"[::1]", ErrDomainInvalid},
      {"a", ErrDomainInvalid},
      {"-a.example", ErrDomainInvalid},
      {"shop.example:443", ErrDomainInvalid},
      {"me@shop.example", ErrDomainInvalid},
      {"shop.example/x", ErrDomainInvalid},
      {"a_b.example", ErrDomainInvalid},
      {std::string(64, 'a') + ".example", ErrDomainInvalid},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') +
           ".example",
       ErrDomainInvalid},
      {"   ", ErrDomainInvalid},
  };
  for (const auto& c : cases) {
    auto got = svc.Add(ctx, acme(), c.name, std::nullopt);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().message();
  }
  EXPECT_EQ(rows->rows.size(), 2u) << "no refused name was written";

  // No platform subdomain: the platform's own tenant, or no base domain.
  auto own = svc.Add(ctx, rows->tenants[1], "own.example", std::nullopt);
  EXPECT_TRUE(!own && base::Is(own.error(), ErrNoTenantDomain));
  db::SetTenantDomain("");
  auto none = svc.Add(ctx, acme(), "later.example", std::nullopt);
  EXPECT_TRUE(!none && base::Is(none.error(), ErrNoTenantDomain));
  db::SetTenantDomain("files.example");

  // Two requests adding one name at once: the loser is told it is taken;
  // any other failure is the store's.
  rows->raceOnCreate = true;
  auto lost = svc.Add(ctx, acme(), "race.example", std::nullopt);
  EXPECT_TRUE(!lost && base::Is(lost.error(), ErrDomainTaken));
  rows->raceOnCreate = false;
  rows->failCreate = true;
  auto broken = svc.Add(ctx, acme(), "broken.example", std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "db: insert failed");
  rows->failCreate = false;
  rows->listBroken = true;
  auto unlisted = svc.Add(ctx, acme(), "unlisted.example", std::nullopt);
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().message(), "db: list failed");
}

TEST_F(DomainServiceDNS, LookTellsWhereADomainPoints) {
  auto ctx = base::Background();
  peer->Zone(
      "pointed.example CNAME ACME.Files.Example.\n"
      "acme.files.example A 192.0.2.1\n"
      "plain.example A 192.0.2.2\n"
      "elsewhere.example CNAME other.host.\n"
      "broken.example SERVFAIL\n");
  struct Case {
    const char* domain;
    bool pointed, definite;
    const char* code;
    const char* why;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"pointed.example", true, true, "", "", {}},
      {"plain.example", false, true, "no_cname", "no CNAME: plain.example has address records of its own",
       {{"domain", "plain.example"}}},
      {"missing.example", false, true, "no_record", "no record: missing.example does not resolve",
       {{"domain", "missing.example"}}},
      {"elsewhere.example", false, true, "points_elsewhere", "points at other.host, not acme.files.example",
       {{"found", "other.host"}, {"target", "acme.files.example"}}},
      {"broken.example", false, false, "dns_failed",
       "the DNS could not be asked: lookup broken.example: the server failed to answer (SERVFAIL)",
       {{"detail", "lookup broken.example: the server failed to answer (SERVFAIL)"}}},
  };
  for (const auto& c : cases) {
    auto f = svc.Look(ctx, acme(), c.domain);
    ASSERT_TRUE(f.has_value()) << c.domain;
    EXPECT_EQ(f->Pointed, c.pointed) << c.domain;
    EXPECT_EQ(f->Definite, c.definite) << c.domain;
    EXPECT_EQ(f->Code, c.code) << c.domain;
    EXPECT_EQ(f->Why, c.why) << c.domain;
    EXPECT_EQ(f->Params, c.params) << c.domain;
  }
  // The platform's wildcard a CNAME itself: nothing can point at the
  // subdomain, and the explanation says what the operator must change.
  peer->Zone("elsewhere.example CNAME other.host.\nacme.files.example CNAME lb.cloud.host.\n");
  auto f = svc.Look(ctx, acme(), "elsewhere.example");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Code, "wildcard_cname");
  EXPECT_EQ(f->Why,
            "acme.files.example is a CNAME to lb.cloud.host: the platform's record for *.files.example must be "
            "address records (A/AAAA)");
  EXPECT_EQ(f->Params, (std::map<std::string, std::string>{
                           {"target", "acme.files.example"}, {"found", "lb.cloud.host"}, {"tenant_domain", "files.example"}}));
  auto own = svc.Look(ctx, rows->tenants[1], "pointed.example");
  EXPECT_TRUE(!own && base::Is(own.error(), ErrNoTenantDomain));
}

TEST_F(DomainServiceDNS, ChecksMoveADomainThroughItsStates) {
  auto ctx = base::Background();
  auto d = *svc.Add(ctx, acme(), "shop.example", std::nullopt);
  auto step = [&](const char* zone, const char* status, bool changed, const char* code) {
    peer->Zone(zone);
    auto c = svc.Check(ctx, rows->rows.at(d.ID));
    EXPECT_TRUE(c.has_value()) << zone;
    if (!c) return;
    EXPECT_EQ(c->Domain.Status, status) << zone;
    EXPECT_EQ(c->Changed, changed) << zone;
    EXPECT_EQ(c->Domain.LastErrorCode, code) << zone;
    EXPECT_EQ(c->Domain.LastError.empty(), std::string(code).empty()) << zone;
    EXPECT_TRUE(c->Domain.CheckedAt.has_value());
    EXPECT_EQ(c->Domain.ActiveSince.has_value(), std::string(status) == "active") << zone;
  };
  const char* pointed = "shop.example CNAME acme.files.example.\n";
  step("", "pending", false, "no_record");
  step("shop.example A 192.0.2.9\n", "pending", false, "no_cname");
  step(pointed, "active", true, "");
  EXPECT_TRUE(told.empty()) << "a first activation tells nobody";
  base::Time since = *rows->rows.at(d.ID).ActiveSince;
  step("shop.example SERVFAIL\n", "active", false, "");
  step(pointed, "active", false, "");
  EXPECT_EQ(*rows->rows.at(d.ID).ActiveSince, since) << "the first active time stays";
  step("shop.example CNAME else.where.\n", "suspended", true, "points_elsewhere");
  step("shop.example SERVFAIL\n", "suspended", false, "dns_failed");
  step(pointed, "active", true, "");
  EXPECT_EQ(told, (std::vector<std::string>{"2 shop.example suspended", "2 shop.example active"}));

  // A server that never answers: the look ends at its deadline and the
  // domain stays as it was.
  svc.LookTimeout = base::seconds(1);
  step("shop.example DROP\n", "active", false, "");

  model::ProviderDomain orphan = rows->rows.at(d.ID);
  orphan.ProviderID = 99;
  auto gone = svc.Check(ctx, orphan);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "domain shop.example: its tenant: db: not found");
}

TEST_F(DomainServiceDNS, SweepChecksEveryDomainAndRunStopsWithItsContext) {
  auto ctx = base::Background();
  auto a = *svc.Add(ctx, acme(), "a.example", std::nullopt);
  auto b = *svc.Add(ctx, acme(), "b.example", std::nullopt);
  (void)b;
  rows->rows.at(a.ID).Status = "active";
  model::ProviderDomain orphan;
  orphan.ID = 50;
  orphan.ProviderID = 99;
  orphan.Domain = "0rphan.example";
  orphan.Status = "pending";
  rows->rows[50] = orphan;
  peer->Zone("b.example CNAME acme.files.example.\n");
  auto s = svc.Sweep(ctx);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Checked, 2) << "the orphan's check failed and the sweep went on";
  EXPECT_EQ(s->Changed, 2);
  EXPECT_EQ(rows->rows.at(a.ID).Status, "suspended");
  EXPECT_EQ(told, std::vector<std::string>{"2 a.example suspended"});

  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(svc.Sweep(done).has_value());
  auto before = rows->rows.at(a.ID).CheckedAt;
  auto [running, stop] = base::WithCancel(ctx);
  std::thread loop([&, r = running] { svc.Run(r, base::Duration::zero()); });
  base::Time start = base::Now();
  stop();
  loop.join();
  EXPECT_LT(base::Now() - start, base::seconds(2));
  EXPECT_EQ(rows->rows.at(a.ID).CheckedAt, before) << "the first sweep is one interval after the start";
}

}  // namespace
}  // namespace tavmo::tenantdomain
