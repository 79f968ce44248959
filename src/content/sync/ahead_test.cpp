// Listings made ahead of the walk: handed out only to the folder they were
// made for, and only while no change on the storage finished since.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "content/sync/ahead.h"
#include "content/sync/sync_fixture.h"

namespace tavmo::sync {
namespace {

// A local driver that records every List, can hold one at its start until
// the test lets it go, and can fail the first List of a folder.
class aheadTestDriver : public storage::Driver {
 public:
  explicit aheadTestDriver(storage::DriverPtr inner) : inner_(std::move(inner)) {}
  storage::Capabilities Capabilities() const override { return inner_->Capabilities(); }
  base::Status Init(const base::Context& c, const storage::Config& cfg) override { return inner_->Init(c, cfg); }
  std::string Name() const override { return inner_->Name(); }
  base::Result<storage::Reader> Read(const base::Context& c, std::string_view p) override { return inner_->Read(c, p); }
  base::Result<storage::Object> Stat(const base::Context& c, std::string_view p) override { return inner_->Stat(c, p); }
  base::Result<std::vector<storage::Object>> List(const base::Context& c, std::string_view f) override {
    {
      std::unique_lock lock(mu_);
      calls_.emplace_back(f);
      cv_.notify_all();
      cv_.wait(lock, [&] { return hold_ != f; });
      if (failFirst_ == f) {
        failFirst_.clear();
        return base::Fail("input/output error");
      }
      if (throwFirst_ == f) {
        throwFirst_.clear();
        throw std::runtime_error("driver bug");
      }
    }
    return inner_->List(c, f);
  }

  void FailFirst(std::string f) {
    std::lock_guard lock(mu_);
    failFirst_ = std::move(f);
  }
  void ThrowFirst(std::string f) {
    std::lock_guard lock(mu_);
    throwFirst_ = std::move(f);
  }
  void Hold(std::string f) {
    std::lock_guard lock(mu_);
    hold_ = std::move(f);
  }
  // Waits until a List of f has started, then lets every List go.
  void ReleaseOnceIn(const std::string& f) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::find(calls_.begin(), calls_.end(), f) != calls_.end(); });
    hold_.clear();
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  storage::DriverPtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string hold_;
  std::string failFirst_;
  std::string throwFirst_;
  std::vector<std::string> calls_;
};

class AheadTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    auto local = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(local->Init(ctx, decodeConfig(st)));
    driver = std::make_shared<aheadTestDriver>(local);
    for (std::string f : {"a/x.txt", "b/y.txt", "c/z.txt"}) Write(f);
  }
  static std::vector<std::string> Names(const base::Result<std::vector<storage::Object>>& l) {
    std::vector<std::string> out;
    if (l) {
      for (const auto& o : *l) out.push_back(o.Name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<aheadTestDriver> driver;
};

TEST_F(AheadTest, ServesTheFolderItListedInWalkOrder) {
  listAhead a(ctx, driver, st.ID, 2, 2, 1000);
  a.expect({"/a", "/b"});
  EXPECT_EQ(Names(a.list(ctx, "/a")), (std::vector<std::string>{"x.txt"}));
  // The walk went into /a and found a folder there: it comes before /b.
  Mkdir("a/d");
  a.expect({"/a/d"});
  EXPECT_EQ(Names(a.list(ctx, "/a/d")), (std::vector<std::string>{}));
  EXPECT_EQ(Names(a.list(ctx, "/b")), (std::vector<std::string>{"y.txt"}));
  EXPECT_EQ(a.served(), 3);
  // Never expected: listed live.
  EXPECT_EQ(Names(a.list(ctx, "/c")), (std::vector<std::string>{"z.txt"}));
  EXPECT_EQ(a.served(), 3);
  // Each folder listed once.
  auto calls = driver->Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"/a", "/a/d", "/b", "/c"}));
}

TEST_F(AheadTest, SkippedFoldersAreDroppedAndAskingOutOfOrderListsLive) {
  listAhead a(ctx, driver, st.ID, 1, 1, 1000);
  a.expect({"/a", "/b", "/c"});
  // /a was never walked (say, a link already followed): dropped.
  EXPECT_EQ(Names(a.list(ctx, "/b")), (std::vector<std::string>{"y.txt"}));
  // /a is no longer expected; asking for it lists live.
  EXPECT_EQ(Names(a.list(ctx, "/a")), (std::vector<std::string>{"x.txt"}));
  EXPECT_EQ(a.served(), 1);
  a.stop();
  EXPECT_EQ(Names(a.list(ctx, "/c")), (std::vector<std::string>{"z.txt"}));
  EXPECT_EQ(a.served(), 1);
}

TEST_F(AheadTest, AChangeThatFinishesMeanwhileMakesTheListingLive) {
  listAhead a(ctx, driver, st.ID, 1, 1, 1000);
  driver->Hold("/a");
  a.expect({"/a"});
  // The listing ahead has begun; a change finishes before it is asked for.
  auto release = rowgate::Move(st.ID);
  driver->ReleaseOnceIn("/a");
  Write("a/new.txt");
  release();
  EXPECT_EQ(Names(a.list(ctx, "/a")), (std::vector<std::string>{"new.txt", "x.txt"}));
  EXPECT_EQ(a.served(), 0);
  EXPECT_EQ(driver->Calls(), (std::vector<std::string>{"/a", "/a"}));
}

TEST_F(AheadTest, ListingsWaitingBoundHowFarItGoes) {
  // One object held is the bound: /b waits until /a is taken.
  listAhead a(ctx, driver, st.ID, 3, 1, 1);
  a.expect({"/a", "/b", "/c"});
  while (driver->Calls().empty()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(driver->Calls(), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(Names(a.list(ctx, "/a")), (std::vector<std::string>{"x.txt"}));
  EXPECT_EQ(Names(a.list(ctx, "/b")), (std::vector<std::string>{"y.txt"}));
  EXPECT_EQ(a.served(), 2);
}

TEST_F(AheadTest, TheFolderAskedForIsListedWhateverIsHeldBehindIt) {
  listAhead a(ctx, driver, st.ID, 2, 1, 1);
  a.expect({"/b"});
  while (driver->Calls().empty()) std::this_thread::yield();
  // The walk found /a before /b: it comes first, though /b fills the bound.
  a.expect({"/a"});
  EXPECT_EQ(Names(a.list(ctx, "/a")), (std::vector<std::string>{"x.txt"}));
  EXPECT_EQ(Names(a.list(ctx, "/b")), (std::vector<std::string>{"y.txt"}));
  EXPECT_EQ(a.served(), 2);
}

TEST_F(AheadTest, AFailedListingAheadIsListedAgain) {
  driver->FailFirst("/b");
  driver->ThrowFirst("/c");
  listAhead a(ctx, driver, st.ID, 1, 1, 1000);
  a.expect({"/b", "/c"});
  EXPECT_EQ(Names(a.list(ctx, "/b")), (std::vector<std::string>{"y.txt"}));
  EXPECT_EQ(Names(a.list(ctx, "/c")), (std::vector<std::string>{"z.txt"}));
  EXPECT_EQ(a.served(), 0);
  auto calls = driver->Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"/b", "/b", "/c", "/c"}));
}

}  // namespace
}  // namespace tavmo::sync
