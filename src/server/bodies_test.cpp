#include "server/bodies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/testdir.h"
#include "backends/filecache/filecache.h"

namespace tavmo::server {
namespace {

TEST(ServerBodies, CacheFollowsItsSectionAndSaysSo) {
  auto dir = base::MakeTestDir("server-bodies");
  config::Config cfg;
  cfg.Upload.StagingDir = (dir / "uploads").string();
  cfg.Cache.Dir = (dir / "cache").string();
  cfg.Cache.MinSize = 1234;
  // An entry an earlier run left: the cache adopts it and the line counts it.
  std::filesystem::create_directories(dir / "cache");
  std::ofstream(dir / "cache" / "7-0123456789abcdef.bin") << "hello";
  {
    base::CapturedLog log;
    auto bodies = NewBodies(base::Background(), cfg, nullptr, log.TextLogger());
    ASSERT_TRUE(bodies && bodies->Cache());
    EXPECT_TRUE(bodies->Cache()->Enabled());
    EXPECT_EQ(bodies->Cache()->MinSize(), 1234);
    EXPECT_EQ(bodies->Cache()->MaxBytes(), filecache::kDefaultMaxBytes);
    ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
    EXPECT_NE(log.Text().find("msg=\"filecache: enabled\" dir=" + cfg.Cache.Dir +
                              " min_size=1234 max_bytes=21474836480 bytes=5 entries=1"),
              std::string::npos)
        << log.Text();
  }
  cfg.Cache.Disabled = true;
  base::CapturedLog log;
  EXPECT_FALSE(NewBodies(base::Background(), cfg, nullptr, log.TextLogger())->Cache()->Enabled());
  EXPECT_NE(log.Text().find("msg=\"filecache: disabled (TAVMO_CACHE=0)\""), std::string::npos) << log.Text();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavmo::server
