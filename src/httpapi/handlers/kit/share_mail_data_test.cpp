#include "httpapi/handlers/kit/share_mail_data.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace tavmo::handlers::kit {
namespace {

TEST(ShareMailData, DaysLeftAndFileRequestDefaults) {
  base::Time now = base::Now();
  EXPECT_EQ(linkDaysLeft(now + std::chrono::hours(36), now), 2);
  EXPECT_EQ(linkDaysLeft(now + std::chrono::minutes(5), now), 1);
  EXPECT_EQ(linkDaysLeft(std::nullopt, now), 0);
  auto d = fileRequestMailData("", "/d/x", "", false, 0, 0, -1, {});
  EXPECT_EQ(d["limits"]["max_files"], 20);
  EXPECT_EQ(d["limits"]["max_file_mb"], 500);
  EXPECT_EQ(d["folder"]["name"], "/");
}

}  // namespace
}  // namespace tavmo::handlers::kit
