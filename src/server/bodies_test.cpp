#include "server/bodies.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testdir.h"
#include "backends/filecache/filecache.h"

namespace tavmo::server {
namespace {

TEST(ServerBodies, CacheFollowsItsSection) {
  auto dir = base::MakeTestDir("server-bodies");
  config::Config cfg;
  cfg.Upload.StagingDir = (dir / "uploads").string();
  cfg.Cache.Dir = (dir / "cache").string();
  cfg.Cache.MinSize = 1234;
  auto bodies = NewBodies(base::Background(), cfg, nullptr);
  ASSERT_TRUE(bodies && bodies->Cache());
  EXPECT_TRUE(bodies->Cache()->Enabled());
  EXPECT_EQ(bodies->Cache()->MinSize(), 1234);
  EXPECT_EQ(bodies->Cache()->MaxBytes(), filecache::kDefaultMaxBytes);
  cfg.Cache.Disabled = true;
  EXPECT_FALSE(NewBodies(base::Background(), cfg, nullptr)->Cache()->Enabled());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavmo::server
