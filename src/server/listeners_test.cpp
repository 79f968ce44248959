#include "server/listeners.h"

#include <thread>

#include <gtest/gtest.h>

namespace tavmo::server {
namespace {

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::DefaultLogger();
    base::SetDefaultLogger(cap_.TextLogger());
  }
  void TearDown() override { base::SetDefaultLogger(saved_); }
  base::CapturedLog cap_;
  base::Logger saved_;
};

TEST_F(Listeners, StopLineLevelAndReason) {
  auto [root, cancel] = base::WithCancel(base::Background());
  serveListener(root, "sftp", [] { return base::Status(base::Fail("address already in use")); });
  serveListener(root, "nfs", [] { return base::Ok(); });
  cancel();
  serveListener(root, "ftps", [] { return base::Status(base::Fail("closed")); });
  auto lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"sftp: listener stopped\" reason=unexpected err=\"address already in use\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=INFO msg=\"nfs: listener stopped\" reason=unexpected"), std::string::npos);
  EXPECT_NE(lines[2].find("level=INFO msg=\"ftps: listener stopped\" reason=shutdown err=closed"), std::string::npos);
}

TEST_F(Listeners, BackoffRetriesThenSucceeds) {
  int calls = 0;
  auto st = initWithBackoff(base::Background(), "oidc",
                            [&](const base::Context&) -> base::Status {
                              if (++calls < 3) return base::Fail("issuer unreachable");
                              return base::Ok();
                            },
                            {base::Duration::zero(), base::milliseconds(1), base::milliseconds(1)});
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);
  auto lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("driver init attempt failed, will retry\" driver=oidc attempt=1 of=3"), std::string::npos);
  EXPECT_NE(lines[2].find("driver init succeeded after retries\" driver=oidc attempts=3"), std::string::npos);
  EXPECT_TRUE(initWithBackoff(base::Background(), "x", nullptr, {}));
}

TEST_F(Listeners, BackoffStopsWhenContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int calls = 0;
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c();
  });
  auto st = initWithBackoff(ctx, "oidc",
                            [&](const base::Context&) -> base::Status {
                              calls++;
                              return base::Fail("down");
                            },
                            {base::Duration::zero(), base::milliseconds(1), base::seconds(5)});
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cap_.Text().find("driver init failed after all attempts"), std::string::npos);
}

}  // namespace
}  // namespace tavmo::server
