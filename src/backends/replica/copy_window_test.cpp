#include "backends/replica/copy_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace tavmo::replica {
namespace {

using namespace std::chrono_literals;

std::string name(int i) { return "/f" + std::to_string(100 + i); }

TEST(CopyWindow, SettlesInTheOrderHandedInWhateverOrderTheFilesEnd) {
  // Earlier files take longer, so they end after later ones.
  std::atomic<int> running{0}, most{0};
  std::vector<std::string> settled;
  CopyWindow w(
      4, 8,
      [&](const std::string& p, const storage::Object& o) {
        int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 - o.Size));
        --running;
        return FileResult{p, o.Size, Outcome::Copied, "", std::nullopt};
      },
      [&](const FileResult& r) {
        settled.push_back(r.Path);
        return base::Status(base::Ok());
      });
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    storage::Object o;
    o.Size = i % 10;
    want.push_back(name(i));
    if (i == 7) {
      // Known without work, still settled in its turn.
      ASSERT_TRUE(w.AddDone(FileResult{name(i), 0, Outcome::Excluded, "", std::nullopt}));
      continue;
    }
    ASSERT_TRUE(w.Add(name(i), o));
  }
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(settled, want);
  EXPECT_GT(most.load(), 1) << "the files ran one at a time";
  EXPECT_LE(most.load(), 4);
}

TEST(CopyWindow, AFileHandedInAloneRunsWithNoOtherInFlight) {
  std::mutex mu;
  std::set<std::string> inFlight;
  std::vector<std::string> company;  // what ran beside the lone file
  CopyWindow w(
      4, 16,
      [&](const std::string& p, const storage::Object&) {
        {
          std::lock_guard lk(mu);
          inFlight.insert(p);
          if (p == name(5) && inFlight.size() > 1) company.push_back("at its start");
        }
        std::this_thread::sleep_for(5ms);
        {
          std::lock_guard lk(mu);
          if (p != name(5) && inFlight.contains(name(5))) company.push_back(p);
          inFlight.erase(p);
        }
        return FileResult{p, 0, Outcome::Copied, "", std::nullopt};
      },
      [](const FileResult&) { return base::Status(base::Ok()); });
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(w.Add(name(i), {}, i == 5));
  ASSERT_TRUE(w.Finish());
  EXPECT_TRUE(company.empty()) << company.front();
}

TEST(CopyWindow, AFailedSettlementStopsSettlingAndStartsNothingMore) {
  std::atomic<bool> failed{false};
  std::atomic<int> ran{0}, afterwards{0};
  std::vector<std::string> settled;
  CopyWindow w(
      2, 64,
      [&](const std::string& p, const storage::Object&) {
        ++ran;
        if (failed) ++afterwards;
        std::this_thread::sleep_for(2ms);
        return FileResult{p, 0, p == name(1) ? Outcome::Failed : Outcome::Copied, "X", base::Error("no")};
      },
      [&](const FileResult& r) -> base::Status {
        settled.push_back(r.Path);
        if (r.Out != Outcome::Failed) return base::Ok();
        failed = true;
        return base::Fail(base::Error("target down"));
      });
  // The second file's settlement fails: nothing after it is settled, and
  // of the files no worker had taken then none runs (a worker may just be
  // taking one as the settlement answers).
  for (int i = 0; i < 30; ++i) {
    if (!w.Add(name(i), {})) break;
  }
  auto st = w.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "target down");
  EXPECT_EQ(settled, (std::vector<std::string>{name(0), name(1)}));
  EXPECT_LE(afterwards.load(), 2);
  EXPECT_LT(ran.load(), 10) << "files kept starting after the copy had stopped";
  // Handing in more after the stop answers the same error at once.
  auto again = w.Add(name(40), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "target down");
}

}  // namespace
}  // namespace tavmo::replica
