// Recovery code digests: each is used once, also when sign-ins race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"

namespace tavmo::db::sqlstore {
namespace {

class TotpRecoveryTest : public StoreTest {};

TEST_F(TotpRecoveryTest, EachDigestIsConsumedOnce) {
  auto u = store->CreateUser(ctx, "rc@example.test", "", "user", "en", "").value();
  ASSERT_TRUE(store->SetTotpPendingSecret(ctx, u.ID, "sealed", Strings{"aa", "bb", "cc"}));
  EXPECT_TRUE(store->ConsumeTotpRecoveryCode(ctx, u.ID, "bb").value());
  EXPECT_FALSE(store->ConsumeTotpRecoveryCode(ctx, u.ID, "bb").value());
  EXPECT_FALSE(store->ConsumeTotpRecoveryCode(ctx, u.ID, "").value());
  EXPECT_FALSE(store->ConsumeTotpRecoveryCode(ctx, u.ID + 1000, "aa").value());
  EXPECT_EQ(store->GetUser(ctx, u.ID)->TOTPRecoveryCodes, (std::vector<std::string>{"aa", "cc"}));

  std::atomic<int> won{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 6; ++i) {
    racers.emplace_back([&] {
      auto r = store->ConsumeTotpRecoveryCode(ctx, u.ID, "cc");
      if (r && *r) ++won;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(store->GetUser(ctx, u.ID)->TOTPRecoveryCodes, std::vector<std::string>{"aa"});
}

}  // namespace
}  // namespace tavmo::db::sqlstore
