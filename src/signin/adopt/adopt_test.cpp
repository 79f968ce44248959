// Adoption of older accounts (who may be adopted, the audit rows, telling
// the operator once about accounts of another tenant) and administrator
// promotion.
#include "signin/adopt/adopt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signin/audit/audit.h"
#include "signin/auth/auth.h"
#include "signin/auth/realm.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"

namespace tavmo::adopt {
namespace {

class AdoptTest : public db::sqlstore::StoreTest {
 protected:
  void TearDown() override {
    SetLegacyAccountAlarm(nullptr);
    StoreTest::TearDown();
  }
  model::User User(std::string email, std::string hash = "", std::string role = "user") {
    return store->CreateUser(ctx, email, hash, role, "en", "").value();
  }
  model::Provider Tenant(std::string slug, std::string host = "") {
    model::Provider p;
    p.Slug = p.Name = std::move(slug);
    p.Host = std::move(host);
    p.Enabled = true;
    return store->CreateProvider(ctx, p).value();
  }
  std::optional<model::User> Adopt(std::string_view driver, std::string_view login, std::string_view email,
                                   bool multi = false, base::Context c = {}) {
    auto r = AdoptAccount(c, *store, driver, login, email, multi, "");
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::nullopt);
  }
  std::vector<model::AuditEntry> Rows(std::string_view action) {
    std::vector<model::AuditEntry> out;
    std::vector<model::AuditEntry> all = store->ListAuditRecent(ctx, 100).value();
    for (auto& r : all)
      if (r.Action == action) out.push_back(r);
    return out;
  }
};

TEST_F(AdoptTest, OlderAccountTakesTheRealAddress) {
  model::User bob = User("bob");
  EXPECT_FALSE(Adopt("ldap", "bob@corp.test", "bob@corp.test"));  // login with an at sign
  EXPECT_FALSE(Adopt("ldap", " BOB ", "bob"));                     // the same after normalising
  EXPECT_FALSE(Adopt("ldap", "nobody", "nobody@corp.test"));       // no older account

  auto [audited, detail] = audit::WithAuditDetail(auth::WithLoginHost(ctx, "files.corp.test"));
  auto got = Adopt("ldap", "Bob", "Bob@Corp.test", false, audited);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, bob.ID);
  EXPECT_EQ(got->Email, "bob@corp.test");
  EXPECT_EQ(store->GetUser(ctx, bob.ID)->Email, "bob@corp.test");
  EXPECT_EQ(audit::Into(detail.get(), nullptr)["account_adopted"], bob.ID);
  auto rows = Rows("auth.account_adopted");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserID, bob.ID);
  EXPECT_EQ(rows[0].TargetID, std::to_string(bob.ID));
  auto meta = nlohmann::json::parse(rows[0].Metadata.text);
  EXPECT_EQ(meta, nlohmann::json({{"provider", "ldap"},
                                  {"old_email", "bob"},
                                  {"new_email", "bob@corp.test"},
                                  {"host", "files.corp.test"},
                                  {"renamed", true}}));
}

TEST_F(AdoptTest, PasswordsAdministratorsAndOtherSourcesAreNeverAdopted) {
  model::User withPassword = User("carol", "$2b$10$abcdefghijklmnopqrstuuKfLJ0OBlzMHUjlkPq2DrmO5HG0gZ9W6");
  model::User ssoMade = User("dave");
  ASSERT_TRUE(store->SetUserAuthSource(ctx, ssoMade.ID, "sso"));
  model::User admin = User("erin", "", "admin");

  EXPECT_FALSE(Adopt("ldap", "carol", "carol@corp.test"));
  EXPECT_FALSE(Adopt("ldap", "dave", "dave@corp.test"));
  EXPECT_FALSE(Adopt("ldap", "erin", "erin@corp.test"));
  EXPECT_EQ(store->GetUser(ctx, withPassword.ID)->Email, "carol");
  EXPECT_EQ(store->GetUser(ctx, ssoMade.ID)->Email, "dave");
  EXPECT_EQ(store->GetUser(ctx, admin.ID)->Email, "erin");
  auto rows = Rows("auth.account_not_adopted");
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> reasons;
  for (const auto& r : rows) {
    EXPECT_FALSE(r.UserID);
    reasons.insert(nlohmann::json::parse(r.Metadata.text)["reason"].get<std::string>());
  }
  EXPECT_EQ(reasons, (std::set<std::string>{"local_password", "other_source", "administrator"}));
  // The same source adopts.
  EXPECT_TRUE(Adopt("oidc", "dave", "dave@corp.test"));
}

// Whether a sign-in that found an account at its address may take it over.
TEST(TakeOver, PasswordsAdministratorsAndOtherSourcesKeepTheirAccounts) {
  const std::string hash = "$2b$10$abcdefghijklmnopqrstuuKfLJ0OBlzMHUjlkPq2DrmO5HG0gZ9W6";
  struct row {
    std::string driver, password, source, role, want;
  } rows[] = {
      {"oidc", "", "", "user", ""},
      {"oidc", "", "sso", "user", ""},
      {"oidc", "", "ldap", "user", "other_source"},
      {"oidc", hash, "", "user", "local_password"},
      {"oidc", hash, "", "admin", "local_password"},
      {"oidc", "", "", "admin", "administrator"},
      {"oidc", "", "local", "admin", "administrator"},
      {"oidc", "", "sso", "admin", ""},
      {"oidc", "", "proxy", "admin", "other_source"},
      {"oidc", "", "proxy", "user", "other_source"},
      {"proxyheader", "", "proxy", "admin", ""},
      {"proxyheader", "", "", "admin", "administrator"},
      {"proxyheader", hash, "proxy", "user", "local_password"},
      {"proxyheader", "", "sso", "viewer", "other_source"},
  };
  for (const auto& r : rows) {
    model::User u;
    u.ID = 7;
    u.PasswordHash = r.password;
    u.AuthSource = r.source;
    u.Role = r.role;
    EXPECT_EQ(TakeOverRefusal(r.driver, u), r.want)
        << r.driver << " password=" << !r.password.empty() << " source=" << r.source << " role=" << r.role;
  }
}

TEST_F(AdoptTest, AClaimRefusedIsAuditedOnceInAWhile) {
  model::User root = User("root@corp.test", "$2b$10$abcdefghijklmnopqrstuuKfLJ0OBlzMHUjlkPq2DrmO5HG0gZ9W6", "admin");
  model::User plain = User("plain@corp.test");
  EXPECT_TRUE(ClaimByAddress(ctx, *store, "oidc", plain, "plain@corp.test"));
  for (int i = 0; i < 3; ++i) {
    auto st = ClaimByAddress(ctx, *store, "proxyheader", root, "root@corp.test");
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotTakenOver));
    EXPECT_NE(st.error().message().find("signs in with a password of its own"), std::string::npos) << st.error().message();
  }
  auto rows = Rows("auth.account_not_adopted");
  ASSERT_EQ(rows.size(), 1u);
  auto meta = nlohmann::json::parse(rows[0].Metadata.text);
  EXPECT_EQ(meta["provider"], "proxyheader");
  EXPECT_EQ(meta["reason"], "local_password");
  EXPECT_EQ(rows[0].TargetID, std::to_string(root.ID));
}

TEST_F(AdoptTest, SSOBoundAccountIsUsedAsItIsOnce) {
  model::Provider acme = Tenant("acme", "acme.test");
  model::User eve = User("eve");
  ASSERT_TRUE(store->SetUserProvider(ctx, eve.ID, acme.ID, "subject-7"));
  base::Context onAcme = auth::WithLoginHost(ctx, "acme.test");
  for (int i = 0; i < 2; ++i) {
    auto got = Adopt("oidc", "eve", "eve@acme.test", true, onAcme);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Email, "eve");  // not rewritten
  }
  auto rows = Rows("auth.account_adopted");
  ASSERT_EQ(rows.size(), 1u);
  auto meta = nlohmann::json::parse(rows[0].Metadata.text);
  EXPECT_EQ(meta["renamed"], false);
  EXPECT_EQ(meta["reason"], "sso_account");
}

TEST_F(AdoptTest, OtherTenantTellsTheOperatorOnce) {
  model::Provider acme = Tenant("acme", "acme.test");
  model::Provider beta = Tenant("beta", "beta.test");
  model::User fred = User("fred");
  ASSERT_TRUE(store->SetUserProvider(ctx, fred.ID, acme.ID, ""));
  std::vector<LegacyAccountElsewhere> told;
  SetLegacyAccountAlarm([&](const base::Context&, const LegacyAccountElsewhere& m) { told.push_back(m); });

  base::Context onBeta = auth::WithLoginHost(ctx, "beta.test");
  EXPECT_FALSE(Adopt("ldap", "fred", "fred@beta.test", true, onBeta));
  EXPECT_FALSE(Adopt("ldap", "fred", "fred@beta.test", true, onBeta));
  EXPECT_FALSE(Adopt("ldap", "fred", "fred@corp.test", true));  // no home tenant at all
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].UserID, fred.ID);
  EXPECT_EQ(told[0].Account, "fred");
  EXPECT_EQ(told[0].AccountTenant, "acme");
  EXPECT_EQ(told[0].LoginTenant, "beta");
  (void)beta;
  EXPECT_EQ(Rows("auth.legacy_account_elsewhere").size(), 1u);
  std::multiset<std::string> reasons;
  std::vector<model::AuditEntry> notAdopted = Rows("auth.account_not_adopted");
  for (const auto& r : notAdopted)
    reasons.insert(nlohmann::json::parse(r.Metadata.text)["reason"].get<std::string>());
  EXPECT_EQ(reasons, (std::multiset<std::string>{"no_tenant", "other_tenant", "other_tenant"}));
  EXPECT_EQ(store->GetUser(ctx, fred.ID)->Email, "fred");
  // Single-tenant: no tenant check.
  EXPECT_TRUE(Adopt("ldap", "fred", "fred@corp.test"));
}

TEST_F(AdoptTest, AdministratorPromotion) {
  model::Provider acme = Tenant("acme");
  model::User disabled = User("off@acme.test");
  ASSERT_TRUE(store->SetUserProvider(ctx, disabled.ID, acme.ID, ""));
  ASSERT_TRUE(store->SetUserEnabled(ctx, disabled.ID, false));
  model::User acmeAdmin = User("boss@acme.test", "", "admin");
  ASSERT_TRUE(store->SetUserProvider(ctx, acmeAdmin.ID, acme.ID, ""));
  model::User platformUser = User("pat@example.test");

  auto off = GrantTenantAdmin(ctx, *store, "off@acme.test", &acme);
  ASSERT_FALSE(off);
  EXPECT_TRUE(base::Is(off.error(), auth::ErrAccountDisabled));
  EXPECT_FALSE(GrantTenantAdmin(ctx, *store, " Boss@Acme.test ", &acme).value());
  auto other = GrantTenantAdmin(ctx, *store, "pat@example.test", &acme);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), auth::ErrAccountOfOtherTenant));
  auto homed = GrantSuperAdmin(ctx, *store, "boss@acme.test");
  ASSERT_FALSE(homed);
  EXPECT_TRUE(base::Is(homed.error(), auth::ErrAccountOfTenant));
  EXPECT_FALSE(GrantSuperAdmin(ctx, *store, "  "));

  EXPECT_TRUE(GrantSuperAdmin(ctx, *store, "pat@example.test").value());
  EXPECT_EQ(store->GetUser(ctx, platformUser.ID)->Role, "admin");
  EXPECT_TRUE(GrantTenantAdmin(ctx, *store, "New@Acme.test", &acme).value());
  model::User made = store->GetUserByEmail(ctx, "new@acme.test").value();
  EXPECT_EQ(made.Role, "admin");
  EXPECT_EQ(made.ProviderID, acme.ID);
  EXPECT_TRUE(made.PasswordHash.empty());
}

}  // namespace
}  // namespace tavmo::adopt
