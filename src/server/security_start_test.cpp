// Sign-in methods from the environment and the one-time OIDC trust upgrade.
#include "server/security_start.h"

#include <gtest/gtest.h>

#include "signin/auth/drivers/local/local.h"
#include "signin/authsetup/oidc_trust.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::server {
namespace {

class SecurityStartTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auth::local::Register();
  }
  std::vector<std::string> names(const std::vector<authsetup::Entry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.Name);
    return out;
  }
};

TEST_F(SecurityStartTest, EnvironmentMethodsInOrderWithUnknownAndAdminOnlyLeftOut) {
  config::Config cfg;
  cfg.Auth.Drivers = {"local", " LDAP ", "header_proxy", "pam", "nonsense"};
  cfg.Auth.DriversFrom = "TAVMO_AUTH_DRIVERS";
  auto got = envAuthEntries(ctx, store, "", cfg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(*got), (std::vector<std::string>{"local", "ldap", "proxy-header"}));
  EXPECT_TRUE((*got)[0].Err.empty());
  EXPECT_TRUE((*got)[1].Directory) << "LDAP accepts protocol logins by default";
  EXPECT_EQ((*got)[2].Display->value("header_user", ""), "X-Auth-User");
}

TEST_F(SecurityStartTest, OIDCTrustUpgradeDecidesTheEnvironmentsProvider) {
  // A new install never runs the upgrade.
  ASSERT_TRUE(authsetup::UpgradeOIDCTrust(ctx, *store));
  EXPECT_FALSE(store->GetSetting(ctx, "auth.oidc_trust.environment"));

  ASSERT_TRUE(store->UpsertSetting(ctx, "auth.oidc_trust.upgrade", "pending"));
  // An account without a password already signs in some other way.
  ASSERT_TRUE(store->CreateUser(ctx, "sso@example.test", "", "user", "", ""));
  ASSERT_TRUE(authsetup::UpgradeOIDCTrust(ctx, *store));
  EXPECT_EQ(store->GetSetting(ctx, "auth.oidc_trust.upgrade").value_or(""), "done");
  EXPECT_EQ(store->GetSetting(ctx, "auth.oidc_trust.environment").value_or(""), "true");

  config::Config cfg;
  cfg.Auth.Drivers = {"oidc"};
  auto got = envAuthEntries(ctx, store, "", cfg);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].SetByUpgrade, std::vector<std::string>{"trust_email"});
  EXPECT_FALSE((*got)[0].Err.empty()) << "this build has no OIDC driver: the entry carries the failure";

  cfg.Auth.OIDC.TrustEmail = false;
  got = envAuthEntries(ctx, store, "", cfg);
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)[0].SetByUpgrade.empty()) << "a configured choice is not the upgrade's";
}

}  // namespace
}  // namespace tavmo::server
