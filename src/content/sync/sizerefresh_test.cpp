#include "content/sync/sizerefresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tavmo::sync {
namespace {

using namespace std::chrono_literals;

class announcedDirs final : public realtime::Emitter {
 public:
  void EmitChange(int64_t, const std::string& folder, const realtime::ChangeEvent& ev) override {
    std::lock_guard lk(mu);
    EXPECT_TRUE(ev.Derived);
    EXPECT_EQ(ev.Action, "modify");
    seen.push_back(folder);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Waits up to limit for cond.
template <class F>
bool eventually(F cond, base::Duration limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(SizeRefresher, ABurstCostsOneRecomputeAndAnnouncesEachFolderOnce) {
  std::atomic<int> runs{0};
  auto said = std::make_shared<announcedDirs>();
  std::set<std::string> told;
  auto sizes = std::make_shared<SizeRefresher>(
      [&](const base::Context&, int64_t id, const std::set<std::string>& dirs) {
        EXPECT_EQ(id, 4);
        told = dirs;
        runs++;
        return base::Ok();
      },
      said, 400ms, 5s, 5s);
  auto chain = sizes->Wrap(nullptr);
  for (int i = 0; i < 1000; i++) chain->EmitChange(4, " /a/b/c.txt/ ", realtime::ChangeEvent{"upload", "x", "", false});
  sizes->Touch(4, "a/x");
  sizes->Touch(4, "a/y");
  sizes->Touch(0, "ignored");
  ASSERT_TRUE(eventually([&] { return runs == 1 && said->seen.size() >= 6; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs, 1);
  auto dirs = said->Take();
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"", "a", "a/b", "a/b/c.txt", "a/x", "a/y"}));
  // The recompute is told the folders touched, not their ancestors.
  EXPECT_EQ(told, (std::set<std::string>{"a/b/c.txt", "a/x", "a/y"}));
}

TEST(SizeRefresher, ChangesThatNeverPauseWaitNoLongerThanTheLongestWait) {
  std::atomic<int> runs{0};
  std::atomic<int64_t> firstAt{0};
  auto sizes = std::make_shared<SizeRefresher>(
      [&](const base::Context&, int64_t, const std::set<std::string>&) {
        if (runs++ == 0) firstAt = std::chrono::steady_clock::now().time_since_epoch().count();
        return base::Ok();
      },
      nullptr, 200ms, 600ms, 5s);
  auto start = std::chrono::steady_clock::now();
  while (runs == 0 && std::chrono::steady_clock::now() - start < 10s) {
    sizes->Touch(1, "a");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(runs, 1);
  // The quiet time alone would never have come; the longest wait did.
  auto first = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(firstAt.load()));
  EXPECT_GE(first - start, 600ms);
  // A touch that raced the start of the recompute costs at most one more.
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(runs, 2);
}

TEST(SizeRefresher, ChangesDuringARecomputeCostOneMoreAndAFailureAnnouncesNothing) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false}, fail{false};
  auto said = std::make_shared<announcedDirs>();
  auto sizes = std::make_shared<SizeRefresher>(
      [&](const base::Context&, int64_t, const std::set<std::string>&) -> base::Status {
        runs++;
        if (runs == 1) eventually([&] { return release.load(); });
        if (fail) return base::Fail(base::Error("db down"));
        return base::Ok();
      },
      said, 50ms, 5s, 5s);
  sizes->Touch(2, "first");
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  for (int i = 0; i < 50; i++) sizes->Touch(2, "later/" + std::to_string(i % 2));
  release = true;
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs, 2);
  auto dirs = said->Take();
  std::sort(dirs.begin(), dirs.end());
  // The second run announces only what was touched meanwhile.
  EXPECT_EQ(dirs, (std::vector<std::string>{"", "", "first", "later", "later/0", "later/1"}));

  fail = true;
  sizes->Touch(2, "x");
  ASSERT_TRUE(eventually([&] { return runs == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(said->Take().empty());
}

TEST(SizeRefresher, AStorageWrittenWithoutPauseIsRecomputedOncePerLongestWaitNotBackToBack) {
  // Each recompute reads the whole storage: changes arriving while one runs
  // wait for their own burst instead of starting the next one at once.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
  auto said = std::make_shared<announcedDirs>();
  auto sizes = std::make_shared<SizeRefresher>(
      [&](const base::Context&, int64_t, const std::set<std::string>&) {
        {
          std::lock_guard lk(mu);
          starts.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(150ms);
        return base::Ok();
      },
      said, 50ms, 500ms, 5s);
  auto until = std::chrono::steady_clock::now() + 2500ms;
  int n = 0;
  while (std::chrono::steady_clock::now() < until) {
    sizes->Touch(3, "d/" + std::to_string(n++));
    std::this_thread::sleep_for(10ms);
  }
  sizes->Touch(3, "last");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(said->mu);
    return std::find(said->seen.begin(), said->seen.end(), "last") != said->seen.end();
  }));
  std::lock_guard lk(mu);
  ASSERT_GE(starts.size(), 2u);
  for (size_t i = 1; i < starts.size(); i++) {
    // A burst opens at the earliest when the recompute before it starts and
    // waits the longest wait (500 ms) from there; back to back would be 150.
    EXPECT_GE(starts[i] - starts[i - 1], 350ms) << "recompute " << i;
  }
}

// A recompute is told only the folders of its burst: when it fails, they
// are told again in the storage's next burst, without another change
// naming them, together with what was touched meanwhile.
TEST(SizeRefresher, AFailedRecomputesFoldersAreToldAgain) {
  std::mutex mu;
  std::vector<std::set<std::string>> told;
  std::atomic<bool> release{false};
  auto said = std::make_shared<announcedDirs>();
  auto sizes = std::make_shared<SizeRefresher>(
      [&](const base::Context&, int64_t, const std::set<std::string>& dirs) -> base::Status {
        size_t n;
        {
          std::lock_guard lk(mu);
          told.push_back(dirs);
          n = told.size();
        }
        if (n == 1) eventually([&] { return release.load(); }, 30s);
        if (n == 1 || n == 3) return base::Fail(base::Error("db down"));
        return base::Ok();
      },
      said, 50ms, 300ms, 30s);
  sizes->Touch(5, "a/b");
  sizes->Touch(5, "c");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return told.size() == 1;
  }, 30s));
  sizes->Touch(5, "meanwhile");
  release = true;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(said->mu);
    return std::find(said->seen.begin(), said->seen.end(), "a/b") != said->seen.end();
  }, 30s));
  auto dirs = said->Take();
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"", "a", "a/b", "c", "meanwhile"}));

  // Failed with nothing touched after it: tried again after the longest wait.
  sizes->Touch(5, "x");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(said->mu);
    return std::find(said->seen.begin(), said->seen.end(), "x") != said->seen.end();
  }, 30s));
  std::lock_guard lk(mu);
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[0], (std::set<std::string>{"a/b", "c"}));
  EXPECT_EQ(told[1], (std::set<std::string>{"a/b", "c", "meanwhile"}));
  EXPECT_EQ(told[2], (std::set<std::string>{"x"}));
  EXPECT_EQ(told[3], (std::set<std::string>{"x"}));
}

TEST(SizeRefresher, CleansPaths) {
  for (auto [in, want] : {std::pair{"/a/b/", "a/b"}, {"  a//b ", "a/b"}, {"/", ""}, {".", ""}, {"", ""}, {"a/./c/../b", "a/b"}})
    EXPECT_EQ(cleanDir(in), want) << in;
}

}  // namespace
}  // namespace tavmo::sync
