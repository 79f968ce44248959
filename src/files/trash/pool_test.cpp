#include "files/trash/pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "files/trash/trash_testing.h"

namespace tavmo::trash {
namespace {

namespace fs = std::filesystem;

// A storage that can only delete: it has no trash.
class PoolNoTrashView final : public versioning::testing::LocalView, public storage::Deleter {
 public:
  using LocalView::LocalView;
  base::Status Delete(const base::Context& ctx, std::string_view p) override { return d_->Delete(ctx, p); }
};

struct PoolMirror : DeleteMirror {
  void SyncSoftDelete(const base::Context&, int64_t, std::string_view s, std::string_view k) override {
    std::lock_guard lk(mu);
    calls.push_back("soft " + std::string(s) + " " + std::string(k));
  }
  void SyncHardDelete(const base::Context&, int64_t, std::string_view s) override {
    std::lock_guard lk(mu);
    calls.push_back("hard " + std::string(s));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(DeletePool, TopMostSources) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::pair<std::string, int64_t>> want;
  };
  for (const auto& c : std::vector<Case>{
           {{"a", "a/b", "c", "a/b/c"}, {{"a", 2}, {"c", 0}}},
           {{"a/b/c", "a/b", "a"}, {{"a", 2}}},
           {{"/x/", "x"}, {{"/x/", 1}}},
           {{"ab", "a/b", "a/bc"}, {{"ab", 0}, {"a/b", 0}, {"a/bc", 0}}},
           {{"./d/./e", "d/e/f"}, {{"./d/./e", 1}}},
       }) {
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& t : topMostSources(c.in)) got.emplace_back(t.Source, t.Nested);
    EXPECT_EQ(got, c.want) << c.in[0];
  }
}

TEST(DeletePool, CountsBoundsAndFailures) {
  base::CapturedLog log;
  std::atomic<int> running{0}, peak{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto step = [&](const base::Context&, const std::string& src) -> base::Status {
    int now = ++running;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    if (src == "bad") return base::Fail(base::Error("disk on fire"));
    return base::Ok();
  };
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("s" + std::to_string(i));
  auto r = runDeletes(base::Background(), ten, 4, step, nullptr, log.TextLogger(), 7, "delete");
  EXPECT_EQ(r.Done, 10);
  EXPECT_LE(peak.load(), 4);
  EXPECT_FALSE(r.Last);

  threads.clear();
  r = runDeletes(base::Background(), {"bad", "bad/1", "bad/2", "bad/2/3", "ok"}, 0, step, nullptr,
                 log.TextLogger(), 7, "delete");
  EXPECT_EQ(r.Failed, 4);
  EXPECT_EQ(r.Done, 1);
  ASSERT_TRUE(r.Last);
  EXPECT_EQ(r.Last->message(), "disk on fire");
  EXPECT_EQ(threads.size(), 1u);  // a worker setting of 0 runs one worker
  EXPECT_NE(log.Text().find("ops: step failed"), std::string::npos);

  // A cancelled run hands nothing out.
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  r = runDeletes(done, ten, 4, step, nullptr, log.TextLogger(), 7, "delete");
  EXPECT_EQ(r.Done + r.Failed, 0);
  EXPECT_EQ(DeleteWorkers(-3), 1);
}

TEST(DeletePool, ProgressGateLetsOneCallPerInterval) {
  base::Time t = base::Now();
  progressGate gate(base::seconds(1), [&] { return t; });
  int runs = 0;
  gate.maybe([&] { ++runs; });
  gate.maybe([&] { ++runs; });
  t += std::chrono::milliseconds(999);
  gate.maybe([&] { ++runs; });
  t += std::chrono::milliseconds(1);
  gate.maybe([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(DeletePool, DeleteStepTrashesOrDeletesForGood) {
  fs::path root = base::MakeTestDir("trash-pool");
  auto local = std::make_shared<storage::local::Driver>();
  base::Context ctx;
  ASSERT_TRUE(local->Init(ctx, storage::Config{{"path", root.string()}}));
  for (const char* f : {"a.txt", "b.txt"}) std::ofstream(root / f) << "x";
  PoolMirror mirror;
  std::vector<std::string> held;
  auto hold = [&](const base::Context&, const std::vector<std::string>& paths) -> base::Result<rowgate::Release> {
    held.insert(held.end(), paths.begin(), paths.end());
    return rowgate::Release([&] { held.push_back("released"); });
  };

  auto trashed = DeleteSource(ctx, *local, 1, "a.txt", &mirror, hold);
  ASSERT_TRUE(trashed) << trashed.error().message();
  EXPECT_FALSE(trashed->Permanent);
  EXPECT_TRUE(fs::exists(root / trashed->Key));
  EXPECT_EQ(held, (std::vector<std::string>{"a.txt", "released"}));

  auto missing = DeleteSource(ctx, *local, 1, "nothing.txt", &mirror, nullptr);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Missing);

  PoolNoTrashView noTrash(local);
  auto gone = DeleteSource(ctx, noTrash, 1, "b.txt", &mirror, nullptr);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->Permanent);
  EXPECT_TRUE(gone->Key.empty());
  EXPECT_FALSE(fs::exists(root / "b.txt"));

  testing::TrashCopyOnlyView neither(local);
  auto refused = DeleteSource(ctx, neither, 1, "x", &mirror, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNotDeletable));

  EXPECT_EQ(mirror.calls,
            (std::vector<std::string>{"soft a.txt " + trashed->Key, "hard nothing.txt", "hard b.txt"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavmo::trash
