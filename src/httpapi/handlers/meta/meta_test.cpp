// The small rules of the listing rows: limits, app state keys as one user
// sees them, and lock views.
#include "httpapi/handlers/meta/meta.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tavmo::handlers::meta {
namespace {

TEST(MetaRowsTest, LimitsAndPersonalStateKeys) {
  for (auto [text, want] : {std::pair{"", 50}, {"0", 50}, {"-3", 50}, {"x", 50}, {"7", 7}, {"9999", 500}})
    EXPECT_EQ(parseLimit(text, 50, 500), want) << text;

  std::vector<std::string> keys{"seen@12", "seen@13", "seen@", "tag@blue", "a@b@12", "plain"};
  EXPECT_EQ(fm::PersonalStateKeys(keys, 12),
            (std::vector<std::string>{"seen@me", "seen@", "tag@blue", "a@b@me", "plain"}));
  EXPECT_EQ(fm::PersonalStateKeys(keys, 0), (std::vector<std::string>{"seen@", "tag@blue", "plain"}));
}

TEST(MetaRowsTest, LockViews) {
  model::AppPluginLock lock;
  lock.PluginName = "sheets";
  lock.Reason = "msg:editing";  // needs the app's own texts
  EXPECT_EQ(fm::LockView(lock).dump(), R"({"plugin":"sheets"})");
  lock.Reason = "editing";
  lock.Until = base::FromUnixSeconds(1772359200);
  EXPECT_EQ(fm::LockView(lock).dump(), R"({"plugin":"sheets","reason":"editing","until":"2026-03-01T10:00:00Z"})");
}

}  // namespace
}  // namespace tavmo::handlers::meta
