// Tenant domain, platform subdomains, the extra-host resolution and the
// stamp questions, over a small fake of the store's views.
#include "catalogue/db/tenant_hosts.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/sql/sql.h"

namespace tavmo::db {
namespace {

struct FakeTenants {
  std::map<int64_t, model::Provider> providers;
  std::map<std::string, int64_t> activeDomains;
  std::map<int64_t, IDs> storages;  // tenant -> linked storages
  std::map<int64_t, model::Node> nodes;
  int realmReads = 0;

  base::Result<int64_t> ProviderIDByActiveDomain(const base::Context&, std::string_view d) {
    auto it = activeDomains.find(std::string(d));
    return it == activeDomains.end() ? 0 : it->second;
  }
  base::Result<model::Provider> GetProvider(const base::Context&, int64_t id) {
    auto it = providers.find(id);
    if (it == providers.end()) return base::Fail(sql::kErrNoRows);
    return it->second;
  }
  base::Result<std::optional<model::Provider>> GetProviderByRealm(const base::Context&, std::string_view realm) {
    ++realmReads;
    for (const auto& [id, p] : providers)
      if (p.Realm == realm) return std::optional<model::Provider>(p);
    return std::optional<model::Provider>();
  }
  base::Result<OptID> GetProviderIDForStorage(const base::Context&, int64_t storage) {
    for (const auto& [id, list] : storages)
      for (int64_t s : list)
        if (s == storage) return OptID(id);
    return OptID();
  }
  base::Result<IDs> ListProviderStorageIDs(const base::Context&, int64_t id) { return storages[id]; }
  base::Result<model::Node> GetNode(const base::Context&, int64_t id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return base::Fail(sql::kErrNoRows);
    return it->second;
  }

  model::Provider& Add(int64_t id, std::string realm, bool enabled = true, bool platform = false) {
    model::Provider& p = providers[id];
    p.ID = id;
    p.Realm = std::move(realm);
    p.Enabled = enabled;
    p.IsSupertenant = platform;
    return p;
  }
};
static_assert(ExtraHostStore<FakeTenants> && ShareStampReader<FakeTenants>);

class TenantHostsTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTenantDomain(""); }
  base::Context ctx = base::Background();
  FakeTenants fake;
};

TEST_F(TenantHostsTest, PlatformSubdomainsNeedATenantDomain) {
  model::Provider acme = fake.Add(2, "acme");
  EXPECT_EQ(PlatformSubdomain(&acme), "");
  EXPECT_EQ(RealmOfPlatformSubdomain("acme.tenants.test"), "");

  SetTenantDomain("  Tenants.TEST. ");
  EXPECT_EQ(TenantDomain(), "tenants.test");
  EXPECT_EQ(PlatformSubdomain(&acme), "acme.tenants.test");
  EXPECT_EQ(PlatformSubdomain(nullptr), "");
  model::Provider platform = fake.Add(1, "main", true, true);
  EXPECT_EQ(PlatformSubdomain(&platform), "");
  model::Provider norealm = fake.Add(3, "");
  EXPECT_EQ(PlatformSubdomain(&norealm), "");

  struct Case {
    std::string host, realm;
  } cases[] = {{"ACME.Tenants.test.", "acme"}, {" acme.tenants.test ", "acme"}, {"x.acme.tenants.test", ""},
               {"tenants.test", ""},         {".tenants.test", ""},          {"acmetenants.test", ""}};
  for (const Case& c : cases) EXPECT_EQ(RealmOfPlatformSubdomain(c.host), c.realm) << c.host;
}

TEST_F(TenantHostsTest, ExtraHostsReachEnabledTenantsButNeverThePlatform) {
  SetTenantDomain("tenants.test");
  fake.Add(1, "main", true, true);
  fake.Add(2, "acme");
  fake.Add(3, "off", false);
  fake.activeDomains["files.acme.test"] = 2;
  fake.activeDomains["files.off.test"] = 3;
  fake.activeDomains["acme.tenants.test"] = 3;  // a disabled tenant's domain falls through
  fake.activeDomains["files.main.test"] = 1;

  auto find = [&](std::string_view host) -> int64_t {
    auto p = ResolveExtraHost(ctx, fake, host);
    EXPECT_TRUE(p) << host;
    return p && *p ? (*p)->ID : 0;
  };
  EXPECT_EQ(find(" FILES.acme.test. "), 2);
  EXPECT_EQ(find("files.off.test"), 0);
  EXPECT_EQ(find("acme.tenants.test"), 2);
  EXPECT_EQ(find("off.tenants.test"), 0);
  EXPECT_EQ(find("main.tenants.test"), 0);
  EXPECT_EQ(find("files.main.test"), 0);
  fake.realmReads = 0;
  EXPECT_EQ(find("  "), 0);
  EXPECT_EQ(find("unknown.test"), 0);
  EXPECT_EQ(fake.realmReads, 0);  // not a platform subdomain: no realm read
}

TEST_F(TenantHostsTest, StampsAndReach) {
  fake.Add(1, "", true, true);
  fake.Add(2, "acme");
  fake.storages[2] = {10};
  fake.nodes[100].StorageID = 10;
  fake.nodes[200].StorageID = 20;

  EXPECT_EQ(StorageStamp(ctx, fake, 10).value(), 2);
  EXPECT_EQ(StorageStamp(ctx, fake, 20).value(), 0);
  EXPECT_EQ(ShareStamp(ctx, fake, 100).value(), 2);
  EXPECT_TRUE(base::Is(ShareStamp(ctx, fake, 999).error(), sql::kErrNoRows));

  EXPECT_TRUE(StampStands(ctx, fake, 0, 20));
  EXPECT_TRUE(StampStands(ctx, fake, 2, 10));
  EXPECT_FALSE(StampStands(ctx, fake, 2, 20));
  EXPECT_FALSE(StampStands(ctx, fake, 7, 10));  // a deleted tenant
  EXPECT_TRUE(StampStands(ctx, fake, 1, 20));   // the platform reaches everything

  model::User nobody;
  model::User inAcme;
  inAcme.ProviderID = 2;
  model::User inPlatform;
  inPlatform.ProviderID = 1;
  EXPECT_FALSE(AccountReaches(ctx, fake, nullptr, 10));
  EXPECT_TRUE(AccountReaches(ctx, fake, &nobody, 20));
  EXPECT_TRUE(AccountReaches(ctx, fake, &inAcme, 10));
  EXPECT_FALSE(AccountReaches(ctx, fake, &inAcme, 20));
  EXPECT_TRUE(AccountReaches(ctx, fake, &inPlatform, 20));

  model::Share s;
  s.NodeID = 100;
  EXPECT_TRUE(ShareStands(ctx, fake, nullptr));
  EXPECT_TRUE(ShareStands(ctx, fake, &s));  // unstamped
  s.TenantID = 2;
  EXPECT_TRUE(ShareStands(ctx, fake, &s));
  fake.storages[2].clear();
  EXPECT_FALSE(ShareStands(ctx, fake, &s));  // the storage left the tenant
  fake.storages[2] = {10};
  fake.nodes.erase(100);
  EXPECT_FALSE(ShareStands(ctx, fake, &s));  // the node is gone
}

TEST_F(TenantHostsTest, RealmOnCreate) {
  auto realm = [](const model::Provider* p) {
    sql::Value v = ProviderRealmOnCreate(p);
    return v.is_null() ? std::string("<NULL>") : v.as_text();
  };
  model::Provider p;
  p.Slug = " Sales ";
  EXPECT_EQ(realm(&p), "sales");
  p.Realm = " North ";
  EXPECT_EQ(realm(&p), "north");
  p.IsSupertenant = true;
  EXPECT_EQ(realm(&p), "<NULL>");
  model::Provider blank;
  blank.Slug = "  ";
  EXPECT_EQ(realm(&blank), "<NULL>");
  EXPECT_EQ(realm(nullptr), "<NULL>");
}

}  // namespace
}  // namespace tavmo::db
