// The username store over a real catalogue: new accounts get a username,
// a failed claim still creates the account, and Backfill names the rest.
#include "catalogue/identitystore/identitystore.h"

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::identitystore {
namespace {

class IdentityStoreTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ids = std::make_shared<Store>(store);
  }
  model::User Create(std::string_view email) {
    auto u = ids->CreateUser(ctx, email, "", "user", "en", "UTC");
    EXPECT_TRUE(u) << (u ? "" : u.error().message());
    return u.value_or(model::User{});
  }
  std::shared_ptr<Store> ids;
};

TEST_F(IdentityStoreTest, NewAccountsGetTheNextFreeUsername) {
  model::User a = Create("anna@x.test");
  EXPECT_EQ(a.Username, "anna");
  EXPECT_EQ(store->GetUser(ctx, a.ID).value().Username, "anna");
  model::User b = Create("anna@y.test");
  EXPECT_EQ(b.Username, "anna2");
  EXPECT_EQ(store->GetUserByUsername(ctx, "anna2").value().ID, b.ID);
}

TEST_F(IdentityStoreTest, AFailedClaimStillCreatesTheAccountAndBackfillNamesIt) {
  // Every candidate of "dora" is held by a placeholder account.
  for (int i = 1; i <= 50; ++i) {
    std::string name = i == 1 ? "dora" : "dora" + std::to_string(i);
    auto u = store->CreateUser(ctx, name + "@hold.test", "", "user", "en", "UTC").value();
    ASSERT_TRUE(store->SetUserUsername(ctx, u.ID, name));
  }
  model::User d = Create("dora@x.test");
  EXPECT_GT(d.ID, 0);
  EXPECT_EQ(d.Username, "");
  EXPECT_EQ(Backfill(ctx, *ids).value(), 0);  // still no free name: logged and skipped

  Exec("DELETE FROM users WHERE username='dora7'");
  model::User e = store->CreateUser(ctx, "eve@x.test", "", "user", "en", "UTC").value();  // predates usernames
  EXPECT_EQ(Backfill(ctx, *ids).value(), 2);  // dora takes the freed dora7, eve gets eve
  EXPECT_EQ(store->GetUser(ctx, d.ID).value().Username, "dora7");
  EXPECT_EQ(store->GetUser(ctx, e.ID).value().Username, "eve");
  EXPECT_EQ(Backfill(ctx, *ids).value(), 0);
}

}  // namespace
}  // namespace tavmo::identitystore
