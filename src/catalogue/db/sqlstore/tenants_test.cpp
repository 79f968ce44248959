// Tenants: realms, lookups by id, slug, realm and host, one tenant per
// host, storage links, plans, end-to-end settings, sign-in method
// instances and tenant domains.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/access_fixture.h"
#include "catalogue/db/sealed_secrets.h"
#include "catalogue/db/tenant_auth.h"
#include "catalogue/db/tenant_hosts.h"
#include "base/strings.h"

namespace tavmo::db::sqlstore {
namespace {

class TenantsTest : public AccessTest {
 protected:
  void TearDown() override {
    SetTenantDomain("");
    AccessTest::TearDown();
  }
  std::optional<model::Provider> ByHost(std::string_view host) {
    auto p = store->GetProviderByHost(ctx, host);
    EXPECT_TRUE(p) << host << ": " << p.error().message();
    return p.value_or(std::nullopt);
  }
  std::string StoredRealm(int64_t id) {
    std::optional<std::string> realm;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT realm FROM providers WHERE id=?", id).Scan(realm));
    return realm.value_or("<NULL>");
  }
};

TEST_F(TenantsTest, RealmIsWrittenOnceFromRealmOrSlugAndFindsTheTenant) {
  model::Provider sales = MakeProvider(" Sales ");
  EXPECT_EQ(sales.Realm, "sales");
  EXPECT_EQ(sales.Slug, " Sales ");  // the slug is stored as given
  EXPECT_EQ(sales.AuthType, "oidc");
  EXPECT_TRUE(sales.Enabled);

  model::Provider acme;
  acme.Slug = "acme-co";
  acme.Realm = "  ACME ";
  acme = store->CreateProvider(ctx, acme).value();
  EXPECT_EQ(acme.Realm, "acme");

  model::Provider platform;
  platform.Slug = "platform2";
  platform.Realm = "plat";
  platform.IsSupertenant = true;
  platform = store->CreateProvider(ctx, platform).value();
  EXPECT_EQ(StoredRealm(platform.ID), "<NULL>");
  EXPECT_EQ(platform.Realm, "");

  // Found by id, slug (as passed), realm (normalised) and host.
  EXPECT_EQ(store->GetProvider(ctx, sales.ID).value().Slug, " Sales ");
  EXPECT_EQ(store->GetProviderBySlug(ctx, " Sales ").value()->ID, sales.ID);
  EXPECT_FALSE(store->GetProviderBySlug(ctx, "sales").value());
  EXPECT_EQ(store->GetProviderByRealm(ctx, "  SALES").value()->ID, sales.ID);
  EXPECT_FALSE(store->GetProviderByRealm(ctx, "   ").value());
  model::Provider hosted = MakeProvider("hosted", "files.hosted.test");
  EXPECT_EQ(ByHost("files.hosted.test")->ID, hosted.ID);
  EXPECT_FALSE(ByHost(""));  // several tenants hold the empty text: none of them
  EXPECT_FALSE(ByHost(" "));

  auto missing = store->GetProvider(ctx, 9999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  // Updates never touch the realm; an empty auth type is stored as given.
  model::Provider changed = sales;
  changed.Realm = "other";
  changed.AuthType = "";
  changed.Name = "Sales Team";
  ASSERT_TRUE(store->UpdateProvider(ctx, changed));
  model::Provider got = store->GetProvider(ctx, sales.ID).value();
  EXPECT_EQ(got.Realm, "sales");
  EXPECT_EQ(got.AuthType, "");
  EXPECT_EQ(got.Name, "Sales Team");

  // A realm that is taken fails on the schema's uniqueness.
  model::Provider clash;
  clash.Slug = "sales2";
  clash.Realm = "SALES";
  EXPECT_FALSE(store->CreateProvider(ctx, clash));
}

TEST_F(TenantsTest, AHostBelongsToOneTenant) {
  model::Provider a = MakeProvider("a", "files.a.test");
  model::Provider b = MakeProvider("b");

  // Another tenant's own host, in any case.
  model::Provider c;
  c.Slug = "c";
  c.Host = "Files.A.test";
  auto refused = store->CreateProvider(ctx, c);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrHostTaken));
  EXPECT_FALSE(store->GetProviderBySlug(ctx, "c").value());

  model::Provider bm = b;
  bm.Host = "files.a.test";
  auto st = store->UpdateProvider(ctx, bm);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrHostTaken));
  EXPECT_EQ(store->GetProvider(ctx, b.ID).value().Host, "");

  // A domain that another tenant has as its host, and the reverse.
  model::ProviderDomain d;
  d.ProviderID = b.ID;
  d.Domain = "files.a.test";
  auto dom = store->CreateProviderDomain(ctx, d);
  ASSERT_FALSE(dom);
  EXPECT_TRUE(base::Is(dom.error(), kErrHostTaken));
  d.Domain = " Docs.B.test ";
  ASSERT_TRUE(store->CreateProviderDomain(ctx, d));
  model::Provider am = a;
  am.Host = "docs.b.test";
  EXPECT_TRUE(base::Is(store->UpdateProvider(ctx, am).error(), kErrHostTaken));
  // A domain can only be held once (the schema's uniqueness).
  d.ProviderID = a.ID;
  EXPECT_FALSE(store->CreateProviderDomain(ctx, d));

  // A tenant keeps its own host and may add it as its own domain.
  am.Host = "files.a.test";
  am.Name = "A";
  EXPECT_TRUE(store->UpdateProvider(ctx, am));
  d.Domain = "files.a.test";
  EXPECT_TRUE(store->CreateProviderDomain(ctx, d));

  // Rows older versions left with one host on two tenants: the lookup
  // refuses to choose.
  Exec("UPDATE providers SET host='files.a.test' WHERE id=?", b.ID);
  auto twice = store->GetProviderByHost(ctx, "files.a.test");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), kErrHostAmbiguous));
}

TEST_F(TenantsTest, HostLookupFallsBackToActiveDomainsAndPlatformSubdomains) {
  model::Provider acme = MakeProvider("acme");
  model::Provider off = MakeProvider("off", "off.test", false);
  model::Provider platform = store->GetSupertenant(ctx).value().value();

  model::ProviderDomain d;
  d.ProviderID = acme.ID;
  d.Domain = "files.acme.test";
  model::ProviderDomain dom = store->CreateProviderDomain(ctx, d).value();
  EXPECT_EQ(dom.Status, "pending");
  EXPECT_FALSE(ByHost("files.acme.test"));  // not active yet
  ASSERT_TRUE(store->SetProviderDomainStatus(ctx, dom.ID, "active", {}, base::Now()));
  EXPECT_EQ(ByHost(" FILES.acme.test. ")->ID, acme.ID);

  // A disabled tenant is never found by host, neither by its own nor by a
  // domain; its active domain falls through to the subdomain rule.
  EXPECT_FALSE(ByHost("off.test"));
  d.ProviderID = off.ID;
  d.Domain = "files.off.test";
  d.Status = "active";
  ASSERT_TRUE(store->CreateProviderDomain(ctx, d));
  EXPECT_FALSE(ByHost("files.off.test"));

  EXPECT_FALSE(ByHost("acme.tenants.test"));  // no tenant domain yet
  SetTenantDomain(" Tenants.TEST. ");
  EXPECT_EQ(ByHost("ACME.tenants.test.")->ID, acme.ID);
  EXPECT_FALSE(ByHost("x.acme.tenants.test"));
  EXPECT_FALSE(ByHost("tenants.test"));
  EXPECT_FALSE(ByHost("off.tenants.test"));
  EXPECT_FALSE(ByHost(platform.Slug + ".tenants.test"));  // never the platform's own
}

TEST_F(TenantsTest, SupertenantStorageLinksPlansAndEndToEndSettings) {
  auto sup = store->GetSupertenant(ctx).value();
  ASSERT_TRUE(sup);
  EXPECT_EQ(sup->Slug, "default");
  EXPECT_TRUE(sup->IsSupertenant);
  model::Provider second;
  second.Slug = "also-platform";
  second.IsSupertenant = true;
  ASSERT_TRUE(store->CreateProvider(ctx, second));
  EXPECT_EQ(store->GetSupertenant(ctx).value()->ID, sup->ID);  // lowest id wins
  EXPECT_EQ(store->ListProviders(ctx).value().front().ID, sup->ID);

  model::Provider t7 = MakeProvider("seven");
  model::Provider t3 = MakeProvider("three");
  model::Storage s = MakeStorage("docs");
  EXPECT_FALSE(store->GetProviderIDForStorage(ctx, s.ID).value());
  ASSERT_TRUE(store->LinkProviderStorage(ctx, t7.ID, s.ID));
  ASSERT_TRUE(store->LinkProviderStorage(ctx, t7.ID, s.ID));
  ASSERT_TRUE(store->LinkProviderStorage(ctx, t3.ID, s.ID));
  EXPECT_EQ(store->ListProviderStorageIDs(ctx, t7.ID).value(), IDs{s.ID});
  EXPECT_EQ(store->GetProviderIDForStorage(ctx, s.ID).value(), std::min(t7.ID, t3.ID));
  ASSERT_TRUE(store->UnlinkProviderStorage(ctx, t7.ID, s.ID));
  ASSERT_TRUE(store->UnlinkProviderStorage(ctx, t7.ID, s.ID));
  EXPECT_TRUE(store->ListProviderStorageIDs(ctx, t7.ID).value().empty());

  ASSERT_TRUE(store->SetProviderPlan(ctx, t7.ID, "pro", "{\"users\":5}", "cus_1"));
  ProviderPlan plan = store->GetProviderPlan(ctx, t7.ID).value();
  EXPECT_EQ(plan.Plan, "pro");
  EXPECT_EQ(plan.Limits, "{\"users\":5}");
  EXPECT_EQ(plan.BillingRef, "cus_1");
  ASSERT_TRUE(store->SetProviderPlan(ctx, t7.ID, "", "", ""));
  int64_t nulls = 0;
  ASSERT_TRUE(db_.QueryRow(ctx,
                           "SELECT COUNT(*) FROM providers WHERE id=? AND plan IS NULL AND limits_json IS NULL AND "
                           "billing_ref IS NULL",
                           t7.ID)
                  .Scan(nulls));
  EXPECT_EQ(nulls, 1);
  plan = store->GetProviderPlan(ctx, 9999).value();
  EXPECT_EQ(plan.Plan + plan.Limits + plan.BillingRef, "");

  model::ProviderE2E e2e = store->GetProviderE2E(ctx, t7.ID).value();
  EXPECT_TRUE(e2e.Allowed);
  EXPECT_EQ(e2e.Policy, "permitted");
  for (std::string_view bad : {"Admins", "admins ", "", "none"}) {
    auto st = store->SetProviderE2EPolicy(ctx, t7.ID, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "provider e2e: unknown policy " + base::Quote(bad));
  }
  EXPECT_FALSE(store->SetProviderE2E(ctx, t7.ID, {false, "Off"}));
  EXPECT_EQ(store->GetProviderE2E(ctx, t7.ID).value().Policy, "permitted");
  ASSERT_TRUE(store->SetProviderE2E(ctx, t7.ID, {false, "approval"}));
  ASSERT_TRUE(store->SetProviderE2EAllowed(ctx, t7.ID, true));
  e2e = store->GetProviderE2E(ctx, t7.ID).value();
  EXPECT_TRUE(e2e.Allowed);
  EXPECT_EQ(e2e.Policy, "approval");
  EXPECT_TRUE(IsNotFound(store->GetProviderE2E(ctx, 9999).error()));

  // The two switches of other subsystems live on the same row.
  ASSERT_TRUE(store->SetProviderAllowInsecureAuth(ctx, t7.ID, true));
  ASSERT_TRUE(store->SetProviderOIDCTrustEmail(ctx, t7.ID, true));
  model::Provider got = store->GetProvider(ctx, t7.ID).value();
  EXPECT_TRUE(got.AllowInsecureAuth);
  EXPECT_TRUE(got.OIDCTrustEmail);

  // Deleting a tenant takes its links with it.
  ASSERT_TRUE(store->DeleteProvider(ctx, t3.ID));
  EXPECT_FALSE(store->GetProviderIDForStorage(ctx, s.ID).value());
}

TEST_F(TenantsTest, ClientSecretsAreStoredSealed) {
  secretbox::Box box = TestBox();
  model::Provider p;
  p.Slug = "sso";
  p.OIDCClientSecret = "plain-secret";
  auto refused = store->CreateProvider(ctx, p);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrUnsealedSecret));

  p.OIDCClientSecret = box.Seal("plain-secret").value();
  model::Provider stored = store->CreateProvider(ctx, p).value();
  EXPECT_EQ(box.Open(stored.OIDCClientSecret).value(), "plain-secret");
  stored.OIDCClientSecret = "new-plain";
  EXPECT_TRUE(base::Is(store->UpdateProvider(ctx, stored).error(), kErrUnsealedSecret));

  // A value an older version left in the clear (no key to seal it with)
  // may be written back unchanged, never replaced by another plain one.
  Exec("UPDATE providers SET oidc_client_secret='legacy' WHERE id=?", stored.ID);
  stored = store->GetProvider(ctx, stored.ID).value();
  stored.Name = "renamed";
  EXPECT_TRUE(store->UpdateProvider(ctx, stored));
  stored.OIDCClientSecret = "legacy2";
  EXPECT_FALSE(store->UpdateProvider(ctx, stored));
}

TEST_F(TenantsTest, SignInInstancesAndBindings) {
  model::Provider t = MakeProvider("t");
  int64_t admin = MakeUser("admin@x.test");
  model::AuthInstance in;
  in.Slug = "corp-sso";
  in.Driver = "oidc";
  in.Label = "Corp";
  in.ConfigJSON = "  ";
  in.Promoted = {9, 2, 5, 2};
  in.CreatedBy = admin;
  model::AuthInstance a = store->CreateAuthInstance(ctx, in).value();
  EXPECT_GT(a.ID, 0);
  EXPECT_EQ(a.Origin, "page");
  EXPECT_EQ(a.ConfigJSON, "{}");
  EXPECT_EQ(a.Promoted, (std::vector<int64_t>{2, 2, 5, 9}));
  EXPECT_FALSE(a.OwnerProviderID);
  EXPECT_EQ(a.CreatedBy, admin);
  EXPECT_GT(base::UnixSeconds(a.CreatedAt), 0);
  std::string promoted;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT promoted_json FROM auth_instances WHERE id=?", a.ID).Scan(promoted));
  EXPECT_EQ(promoted, "[2,2,5,9]");

  for (auto bad : {std::pair<std::string, std::string>{" ", "oidc"}, {"x", ""}}) {
    model::AuthInstance b;
    b.Slug = bad.first;
    b.Driver = bad.second;
    EXPECT_EQ(store->CreateAuthInstance(ctx, b).error().message(), "auth instance: slug and driver are required");
  }
  EXPECT_FALSE(store->CreateAuthInstance(ctx, in));  // slug taken
  EXPECT_EQ(store->UpdateAuthInstance(ctx, model::AuthInstance{}).error().message(), "auth instance: no id");

  a.Label = "Corporate";
  a.Enabled = true;
  a.ConfigJSON = "";
  a.Promoted.clear();
  a.Slug = "renamed";  // never written
  ASSERT_TRUE(store->UpdateAuthInstance(ctx, a));
  model::AuthInstance got = store->GetAuthInstanceBySlug(ctx, "corp-sso").value().value();
  EXPECT_EQ(got.Label, "Corporate");
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.ConfigJSON, "{}");
  EXPECT_TRUE(got.Promoted.empty());
  EXPECT_FALSE(store->GetAuthInstanceBySlug(ctx, "renamed").value());
  EXPECT_FALSE(store->GetAuthInstance(ctx, 9999).value());

  Exec("UPDATE auth_instances SET promoted_json='[1,' WHERE id=?", a.ID);
  EXPECT_EQ(store->GetAuthInstance(ctx, a.ID).error().message().rfind(
                "auth instance " + std::to_string(a.ID) + " promoted_json: ", 0),
            0u);
  Exec("UPDATE auth_instances SET promoted_json='[]' WHERE id=?", a.ID);

  ASSERT_TRUE(store->BindAuthInstance(ctx, t.ID, a.ID, ""));
  ASSERT_TRUE(store->BindAuthInstance(ctx, t.ID, a.ID, "inherited"));
  auto binds = store->ListAuthBindings(ctx).value();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].Source, "explicit");
  EXPECT_EQ(binds[0].ProviderID, t.ID);
  ASSERT_TRUE(store->UnbindAuthInstance(ctx, t.ID, a.ID));
  EXPECT_TRUE(store->ListAuthBindings(ctx).value().empty());
  ASSERT_TRUE(store->BindAuthInstance(ctx, t.ID, a.ID, "promoted"));
  ASSERT_TRUE(store->DeleteAuthInstance(ctx, a.ID));
  EXPECT_TRUE(store->ListAuthBindings(ctx).value().empty());  // cascade
  EXPECT_TRUE(store->ListAuthInstances(ctx).value().empty());
}

TEST_F(TenantsTest, DomainChecksAndCertificates) {
  model::Provider t = MakeProvider("t");
  model::Provider u = MakeProvider("u");
  model::ProviderDomain d;
  d.ProviderID = t.ID;
  d.Domain = "  Files.Example.TEST ";
  model::ProviderDomain dom = store->CreateProviderDomain(ctx, d).value();
  EXPECT_EQ(dom.Domain, "files.example.test");
  EXPECT_FALSE(dom.CheckedAt);
  EXPECT_TRUE(dom.LastErrorParams.empty());
  EXPECT_EQ(store->GetProviderDomain(ctx, "FILES.example.test ").value()->ID, dom.ID);
  EXPECT_EQ(store->ProviderIDByActiveDomain(ctx, "files.example.test").value(), 0);

  EXPECT_EQ(store->CreateProviderDomain(ctx, model::ProviderDomain{}).error().message(),
            "provider domain: tenant and domain are required");

  base::Time first = base::FromUnixSeconds(1700000000);
  base::Time second = base::FromUnixSeconds(1700003600);
  ASSERT_TRUE(store->SetProviderDomainStatus(ctx, dom.ID, "active", {"ignored", "x", {{"a", "b"}}}, first));
  ASSERT_TRUE(store->SetProviderDomainStatus(ctx, dom.ID, "active", {}, second));
  model::ProviderDomain got = store->GetProviderDomainByID(ctx, dom.ID).value().value();
  EXPECT_EQ(got.Status, "active");
  EXPECT_EQ(got.ActiveSince, first);
  EXPECT_EQ(got.CheckedAt, second);
  EXPECT_EQ(got.LastError, "");
  EXPECT_EQ(store->ProviderIDByActiveDomain(ctx, " files.example.test").value(), t.ID);

  ASSERT_TRUE(store->SetProviderDomainStatus(ctx, dom.ID, "failed", {"no such host", "dns", {{"host", "x"}}}, second));
  got = store->GetProviderDomainByID(ctx, dom.ID).value().value();
  EXPECT_FALSE(got.ActiveSince);
  EXPECT_EQ(got.LastError, "no such host");
  EXPECT_EQ(got.LastErrorCode, "dns");
  EXPECT_EQ(got.LastErrorParams, (std::map<std::string, std::string>{{"host", "x"}}));
  ASSERT_TRUE(store->SetProviderDomainStatus(ctx, dom.ID, "failed", {"again", "dns", {}}, second));
  got = store->GetProviderDomainByID(ctx, dom.ID).value().value();
  EXPECT_TRUE(got.LastErrorParams.empty());
  std::string params;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT last_error_params FROM provider_domains WHERE id=?", dom.ID).Scan(params));
  EXPECT_EQ(params, "{}");

  ASSERT_TRUE(store->SetProviderDomainCert(ctx, dom.ID, "PEM", "enc:v1:key", std::nullopt));
  got = store->GetProviderDomainByID(ctx, dom.ID).value().value();
  EXPECT_EQ(got.TLSCertPEM, "PEM");
  EXPECT_EQ(got.TLSKeySealed, "enc:v1:key");
  EXPECT_FALSE(got.TLSNotAfter);
  ASSERT_TRUE(store->SetProviderDomainCert(ctx, dom.ID, "PEM", "enc:v1:key", second));
  EXPECT_EQ(store->GetProviderDomainByID(ctx, dom.ID).value()->TLSNotAfter, second);

  d.ProviderID = u.ID;
  d.Domain = "a.example.test";
  ASSERT_TRUE(store->CreateProviderDomain(ctx, d));
  auto all = store->ListProviderDomains(ctx, 0).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Domain, "a.example.test");
  EXPECT_EQ(store->ListProviderDomains(ctx, t.ID).value().size(), 1u);

  Exec("UPDATE provider_domains SET last_error_params='{' WHERE id=?", dom.ID);
  EXPECT_FALSE(store->GetProviderDomainByID(ctx, dom.ID));
  ASSERT_TRUE(store->DeleteProviderDomain(ctx, dom.ID));
  EXPECT_FALSE(store->GetProviderDomainByID(ctx, dom.ID).value());
}

}  // namespace
}  // namespace tavmo::db::sqlstore
