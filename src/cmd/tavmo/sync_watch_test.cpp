// The local watcher over real inotify in a scratch folder: which change
// notes creating, editing, renaming and deleting give, new folders watched
// at once, single-file pairs, pairs.json, the watch budget, a folder that
// appears later, reports told once, paused pairs, and overflowing events.
#include "cmd/tavmo/sync_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/testdir.h"
#include "cmd/tavmo/sync_report.h"

namespace tavmo::cmd {
namespace {

namespace fs = std::filesystem;
using Note = std::pair<std::string, std::string>;

void put(const fs::path& p, const std::string& body = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << body;
}

filesync::Pair pairAt(const std::string& id, const fs::path& local, bool file = false) {
  filesync::Pair p;
  p.ID = id;
  p.Local = local.string();
  p.Remote = "Files://" + id;
  p.File = file;
  return p;
}

struct Watch : ::testing::Test {
  fs::path dir = base::MakeTestDir("sync_watch");
  fs::path store = dir / "store";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Note> notes;
  int pairsFile = 0;
  std::vector<std::pair<std::string, std::string>> reports;  // id, error text ("" recovered)
  std::unique_ptr<localWatcher> w;
  base::Context ctx;
  base::CancelFunc stop;
  std::thread runner;

  void SetUp() override {
    watchBudgetSetting() = watchBudget{};
    auto made = localWatcher::New(
        store.string(),
        [this](const std::string& id, const std::string& folder) {
          std::lock_guard lock(mu);
          notes.emplace_back(id, folder);
          cv.notify_all();
        },
        [this] {
          std::lock_guard lock(mu);
          ++pairsFile;
          cv.notify_all();
        },
        [this](const std::string& id, const std::optional<base::Error>& err) {
          std::lock_guard lock(mu);
          reports.emplace_back(id, err ? err->message() : "");
        });
    ASSERT_TRUE(made) << made.error().message();
    w = std::move(*made);
    std::tie(ctx, stop) = base::WithCancel(base::Background());
    runner = std::thread([this] { w->Run(ctx); });
  }
  void TearDown() override {
    stop();
    runner.join();
    watchBudgetSetting() = watchBudget{};
    fs::remove_all(dir);
  }
  // Waits until every note of want was made (in any order, others allowed).
  bool waitFor(const std::set<Note>& want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      std::set<Note> seen(notes.begin(), notes.end());
      for (const Note& n : want) {
        if (!seen.contains(n)) return false;
      }
      return true;
    });
  }
  std::set<Note> take() {
    std::lock_guard lock(mu);
    std::set<Note> out(notes.begin(), notes.end());
    notes.clear();
    return out;
  }
  // A marker written in the pair's root: once its note arrives, every
  // event before it has been handled.
  void settle(const std::string& id, const fs::path& root) {
    put(root / ".marker-file");
    fs::remove(root / ".marker-file");
    put(root / "zz-marker");
    ASSERT_TRUE(waitFor({{id, ""}}));
    fs::remove(root / "zz-marker");
    ASSERT_TRUE(waitFor({{id, ""}}));
  }
};

TEST_F(Watch, EachChangeNotesItsFolder) {
  fs::path L = dir / "L";
  put(L / "a/b/old.txt");
  put(L / "top.txt");
  w->Sync({pairAt("pair-1", L)});
  EXPECT_EQ(w->watchCount(), 4u);  // the store, L, a, a/b

  struct Step {
    std::function<void()> act;
    std::set<Note> want;
  } steps[] = {
      {[&] { put(L / "top.txt", "edited"); }, {{"pair-1", ""}}},
      {[&] { put(L / "a/b/new.txt"); }, {{"pair-1", "a/b"}}},
      {[&] { fs::rename(L / "a/b/old.txt", L / "a/renamed.txt"); }, {{"pair-1", "a/b"}, {"pair-1", "a"}}},
      {[&] { fs::remove(L / "a/renamed.txt"); }, {{"pair-1", "a"}}},
      // A new folder: its parent and itself; below it watched at once.
      {[&] { fs::create_directories(L / "a/b/new"); }, {{"pair-1", "a/b"}, {"pair-1", "a/b/new"}}},
      {[&] { put(L / "a/b/new/inside.txt"); }, {{"pair-1", "a/b/new"}}},
  };
  for (auto& s : steps) {
    s.act();
    EXPECT_TRUE(waitFor(s.want));
    take();
  }
  // Never-synced names give nothing; neither does a folder of that name.
  fs::create_directories(L / ".tavmo-part-x");
  put(L / "a/.tavmo-part-123");
  settle("pair-1", L);
  std::set<Note> rest = take();
  EXPECT_FALSE(rest.contains({"pair-1", "a"})) << "a never-synced file gave a note";
  EXPECT_FALSE(rest.contains({"pair-1", ".tavmo-part-x"}));
}

TEST_F(Watch, ASingleFilePairAndPairsJSON) {
  fs::path L = dir / "F";
  put(L / "one.txt");
  put(L / "neighbour.txt");
  w->Sync({pairAt("pair-2", L / "one.txt", true)});
  put(L / "neighbour.txt", "changed");
  put(L / "one.txt", "changed");
  ASSERT_TRUE(waitFor({{"pair-2", ""}}));
  std::set<Note> seen = take();
  EXPECT_EQ(seen, (std::set<Note>{{"pair-2", ""}}));

  put(store / ".tmp-123");
  put(store / "pairs.json", "[]");
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return pairsFile > 0; }));
}

TEST_F(Watch, TheBudgetAndItsEnvironment) {
  struct Case {
    const char* value;
    int64_t budget;
  } cases[] = {{"0", 4000}, {"-5", 4000}, {"many", 4000}, {"12x", 4000}, {" 10000 ", 10000}};
  for (const Case& c : cases) {
    watchBudgetSetting() = watchBudget{};
    applyWatchBudgetEnv([&](std::string_view) { return std::optional<std::string>(c.value); });
    EXPECT_EQ(watchBudgetSetting().items, c.budget) << c.value;
  }
  // Exactly the budget (the root counted) is watched; one more is not,
  // reported once; a never-synced folder is not counted.
  fs::path L = dir / "B";
  for (int i = 0; i < 4; ++i) put(L / ("f" + std::to_string(i)));
  put(L / ".tavmo-trash/a");
  put(L / ".tavmo-trash/b");
  watchBudgetSetting().items = 5;
  w->Sync({pairAt("pair-3", L)});
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(w->watchCount(), 2u);
  w->Sync({});
  EXPECT_EQ(w->watchCount(), 1u);  // the store's watch stays
  put(L / "f4");
  w->Sync({pairAt("pair-3", L)});
  w->Sync({pairAt("pair-3", L)});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, "too large to watch: more than 5 items (on macOS every file costs a descriptor; "
                               "TAVMO_SYNC_WATCH_BUDGET)");
  EXPECT_EQ(w->watchCount(), 1u);
  // Back under the budget: watched again, told, and the whole pair noted.
  fs::remove(L / "f4");
  w->Sync({pairAt("pair-3", L)});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], (std::pair<std::string, std::string>{"pair-3", ""}));
  EXPECT_TRUE(waitFor({{"pair-3", ""}}));
}

TEST_F(Watch, AFolderThatAppearsLaterAndPausedPairs) {
  fs::path L = dir / "later";
  w->Sync({pairAt("pair-4", L)});
  EXPECT_TRUE(reports.empty());  // missing: not reported
  fs::create_directories(L / "sub");
  w->Sync({pairAt("pair-4", L)});
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(waitFor({{"pair-4", ""}}));  // changes made meanwhile were missed
  EXPECT_EQ(w->watchCount(), 3u);
  filesync::Pair paused = pairAt("pair-4", L);
  paused.Paused = true;
  w->Sync({paused});
  EXPECT_EQ(w->watchCount(), 1u);
}

// Events lost to a full kernel queue: every pair is noted whole, so the
// next pass walks it (nothing missed is lost).
TEST(WatchOverflow, NotesEveryPairWhole) {
  fs::path dir = base::MakeTestDir("sync_watch_overflow");
  std::mutex mu;
  std::condition_variable cv;
  std::set<Note> notes;
  auto made = localWatcher::New(
      "",
      [&](const std::string& id, const std::string& folder) {
        std::lock_guard lock(mu);
        notes.emplace(id, folder);
        cv.notify_all();
      },
      nullptr, nullptr);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<localWatcher> w = std::move(*made);
  fs::create_directories(dir / "one/sub");
  fs::create_directories(dir / "two");
  w->Sync({pairAt("pair-1", dir / "one"), pairAt("pair-2", dir / "two")});
  // More events than the kernel queues while nobody reads them.
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int most = 16384;
  limit >> most;
  for (int i = 0; i < most / 2 + 100; ++i) put(dir / "one/sub" / ("f" + std::to_string(i)));
  auto [ctx, stop] = base::WithCancel(base::Background());
  std::thread runner([&, ctx = ctx] { w->Run(ctx); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return notes.contains({"pair-1", ""}) && notes.contains({"pair-2", ""});
    }));
  }
  stop();
  runner.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavmo::cmd
