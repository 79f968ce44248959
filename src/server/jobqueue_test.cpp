// The job queue at start: the general pool's size.
#include "server/jobqueue.h"

#include <gtest/gtest.h>

#include "backends/queue/drivers/sqlite/sqlite.h"

namespace tavmo::server {
namespace {

TEST(JobQueue, GeneralPoolTakesTheConfiguredWorkersOrFour) {
  auto driver = std::make_shared<queue::sqlite::Driver>();
  struct Case {
    int64_t workers;
    int want;
  } cases[] = {{0, 4}, {-2, 4}, {1, 1}, {6, 6}};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Queue.Workers = c.workers;
    auto pool = NewGeneralPool(cfg, driver);
    ASSERT_TRUE(pool) << c.workers;
    EXPECT_EQ(pool->Workers(), c.want) << c.workers;
  }
  EXPECT_EQ(NewGeneralPool(config::Config{}, nullptr), nullptr);
}

}  // namespace
}  // namespace tavmo::server
