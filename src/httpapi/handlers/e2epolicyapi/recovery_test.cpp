#include "httpapi/handlers/e2epolicyapi/recovery.h"
#include "catalogue/db/store.h"

#include <gtest/gtest.h>

namespace tavmo::handlers::e2epolicyapi {
namespace {

using Put = EscrowChallenges::Put;

EscrowChallenges::Entry entry(int64_t account, std::string rel = "safe") {
  return EscrowChallenges::Entry{std::string(32, 'n'), 1, std::move(rel), account, {}};
}

TEST(EscrowChallengesTest, AChallengeLivesFiveMinutesAndIsTakenOnce) {
  base::Time now = base::Time{} + std::chrono::hours(1000);
  EscrowChallenges store([&] { return now; });
  ASSERT_EQ(store.put("a", entry(7)), Put::kStored);
  ASSERT_EQ(store.put("b", entry(7)), Put::kStored);
  ASSERT_EQ(store.put("c", entry(7)), Put::kStored);

  // Exactly at its expiry it still holds; a moment later it is gone.
  now += kEscrowChallengeLife;
  auto a = store.take("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Rel, "safe");
  EXPECT_FALSE(store.take("a").has_value()) << "taken twice";
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(store.take("b").has_value());
  EXPECT_EQ(store.Open(), 1u);
  // The next put sweeps what expired.
  EXPECT_EQ(store.put("d", entry(8)), Put::kStored);
  EXPECT_EQ(store.Open(), 1u);
  EXPECT_FALSE(store.take("c").has_value());
  EXPECT_TRUE(store.take("d").has_value());
  EXPECT_FALSE(store.take("never").has_value());
}

TEST(EscrowChallengesTest, OpenChallengesAreCappedPerAccountAndTheirPlacesFreed) {
  base::Time now = base::Time{} + std::chrono::hours(1000);
  EscrowChallenges store([&] { return now; });
  for (size_t i = 0; i < kEscrowOpenPerAccount; ++i) ASSERT_EQ(store.put("o" + std::to_string(i), entry(7)), Put::kStored);
  EXPECT_EQ(store.put("over", entry(7)), Put::kAccountFull);
  EXPECT_EQ(store.put("other", entry(9)), Put::kStored);
  ASSERT_TRUE(store.take("o0").has_value());
  EXPECT_EQ(store.put("again", entry(7)), Put::kStored);
  // Expired ones free their places too.
  now += kEscrowChallengeLife + std::chrono::seconds(1);
  now += std::chrono::minutes(2);  // and a new span for the ask counter
  for (size_t i = 0; i < kEscrowOpenPerAccount; ++i) ASSERT_EQ(store.put("n" + std::to_string(i), entry(7)), Put::kStored);
}

TEST(EscrowChallengesTest, AskingTooOftenIsHeldBackEvenWhenAnswered) {
  base::Time now = base::Time{} + std::chrono::hours(1000);
  EscrowChallenges store([&] { return now; });
  int stored = 0;
  for (int i = 0; i < kEscrowAsksPerMinute + 5; ++i) {
    std::string id = "x" + std::to_string(i);
    if (store.put(id, entry(7)) == Put::kStored) {
      ++stored;
      store.take(id);
    }
  }
  EXPECT_EQ(stored, kEscrowAsksPerMinute);
  now += std::chrono::minutes(3);
  EXPECT_EQ(store.put("later", entry(7)), Put::kStored);
}

}  // namespace
}  // namespace tavmo::handlers::e2epolicyapi
