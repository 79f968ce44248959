#include "content/sharezip/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"

namespace tavmo::sharezip {
namespace {

namespace fs = std::filesystem;


TEST(ShareZipCache, SignaturesFollowNamesSizesAndSecondsOnly) {
  base::Time t = base::FromUnixSeconds(1700000000);
  std::vector<File> a{{"x/a", "a", 1, t}, {"x/b", "b", 2, t}};
  std::vector<File> moved{{"y/b", "b", 2, t + std::chrono::milliseconds(300)}, {"y/a", "a", 1, t}};
  EXPECT_EQ(Signature({}), "d41d8cd98f00b204");
  EXPECT_EQ(Signature(a), Signature(moved));
  EXPECT_EQ(Signature(a).size(), 16u);
  auto grown = a;
  grown[1].Size = 3;
  EXPECT_NE(Signature(a), Signature(grown));
  auto touched = a;
  touched[0].Mtime = t + std::chrono::seconds(1);
  EXPECT_NE(Signature(a), Signature(touched));
}

TEST(ShareZipCache, OneBuildPerContentStateAndANewArchiveAfterAChange) {
  if (base::CommandOutput("command -v unzip").empty()) GTEST_SKIP() << "unzip is not installed";
  fs::path root = base::MakeTestDir("sharezip-cache");
  ASSERT_FALSE(root.empty());
  for (const char* rel : {"docs/share/a.txt", "docs/share/sub/b.txt", "docs/share/secret.txt"}) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << rel;
  }
  auto d = std::make_shared<storage::local::Driver>();
  base::Context ctx;
  ASSERT_TRUE(d->Init(ctx, storage::Config{{"path", (root / "docs").string()}}));
  Cache cache(root / "cache");
  ASSERT_TRUE(cache.Enabled());
  Keep keep = [](std::string_view p) { return p != "share/secret.txt"; };

  auto plan = cache.Plan(ctx, *d, "share", 42, keep);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->files.size(), 2u);
  EXPECT_EQ(plan->archive.filename().string(), "42-" + Signature(plan->files) + ".zip");
  EXPECT_FALSE(cache.Cached(plan->archive));
  auto gen = cache.StartOrGet(plan->archive, plan->files, 42, d);
  auto joined = cache.StartOrGet(plan->archive, plan->files, 42, d);
  ASSERT_TRUE(gen->Wait(ctx));
  EXPECT_TRUE(joined->Wait(ctx));
  ASSERT_TRUE(cache.Cached(plan->archive));
  EXPECT_EQ(*cache.Cached(plan->archive), static_cast<int64_t>(fs::file_size(plan->archive)));
  std::string zip = "'" + plan->archive.string() + "'";
  EXPECT_NE(base::CommandOutput("unzip -tq " + zip).find("No errors detected"), std::string::npos);
  EXPECT_EQ(base::CommandOutput("unzip -Z1 " + zip + " | sort"), "a.txt\nsub/b.txt\n");
  // A finished archive gives a finished build at once.
  auto again = cache.StartOrGet(plan->archive, plan->files, 42, d);
  EXPECT_TRUE(again->Finished());
  EXPECT_EQ(again->Percent(), 99);

  // A changed file changes the archive's name; the old one is pruned once
  // the new one is built.
  std::ofstream(root / "docs/share/a.txt") << "longer content now";
  auto changed = cache.Plan(ctx, *d, "share", 42, keep);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->archive, plan->archive);
  EXPECT_FALSE(cache.Cached(changed->archive));
  ASSERT_TRUE(cache.StartOrGet(changed->archive, changed->files, 42, d)->Wait(ctx));
  EXPECT_TRUE(cache.Cached(changed->archive));
  EXPECT_FALSE(fs::exists(plan->archive));
  EXPECT_EQ(base::CommandOutput("unzip -p '" + changed->archive.string() + "' a.txt"), "longer content now");

  // A listing failure is the plan's error; an empty folder counts no files.
  EXPECT_FALSE(cache.Plan(ctx, *d, "missing", 43, nullptr));
  fs::create_directories(root / "docs/empty");
  auto empty = cache.Plan(ctx, *d, "empty", 44, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->archive.filename().string(), "44-d41d8cd98f00b204.zip");
  Gen none(0);
  EXPECT_EQ(none.Percent(), 99);
  fs::remove_all(root);
}

// A folder with files of the given sizes under root/docs/<folder>.
void makeFolder(const fs::path& root, const std::string& folder, std::vector<int> sizes) {
  fs::create_directories(root / "docs" / folder);
  for (size_t i = 0; i < sizes.size(); ++i)
    std::ofstream(root / "docs" / folder / ("f" + std::to_string(i) + ".txt")) << std::string(sizes[i], 'x');
}

void touch(const fs::path& p, std::chrono::minutes age) {
  std::ofstream(p) << "z";
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(ShareZipCache, SweepKeepsActiveArchivesAndFreshTemporariesOnly) {
  fs::path root = base::MakeTestDir("sharezip-sweep");
  ASSERT_FALSE(root.empty());
  fs::path dir = root / "cache";
  fs::create_directories(dir);
  std::vector<DirShare> list{{1, "a", 7, nullptr}};
  auto active = std::make_shared<ActiveShares>([&](const base::Context&) { return base::Result<std::vector<DirShare>>(list); });
  Cache cache(dir);
  cache.Track(active);
  using std::chrono::hours, std::chrono::minutes;
  touch(dir / "7-0123456789abcdef.zip", minutes(10));
  touch(dir / "8-0123456789abcdef.zip", minutes(10));  // share gone
  touch(dir / "7-aaaaaaaaaaaaaaaa.zip", hours(24 * 8));   // too old
  touch(dir / ".tmp-young.zip", minutes(59));
  touch(dir / ".tmp-old.zip", minutes(61));
  touch(dir / "notes.txt", hours(24 * 30));
  touch(dir / "x-0123456789abcdef.zip", hours(24 * 30));
  // Nothing goes before the share list was read once.
  EXPECT_EQ(cache.Sweep(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(fs::exists(dir / ".tmp-old.zip"));
  base::Context ctx;
  ASSERT_TRUE(active->Refresh(ctx));
  EXPECT_EQ(cache.Sweep(), (std::pair<int64_t, int64_t>{3, 3}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"7-0123456789abcdef.zip", ".tmp-young.zip", "notes.txt", "x-0123456789abcdef.zip"}));
  // Without an age limit an old archive of an active share stays; a failed
  // refresh keeps the node set it had.
  cache.MaxAge = base::Duration::zero();
  touch(dir / "7-bbbbbbbbbbbbbbbb.zip", hours(24 * 8));
  list.clear();
  auto failing = std::make_shared<ActiveShares>([](const base::Context&) -> base::Result<std::vector<DirShare>> {
    return base::Fail(base::Errorf("store down"));
  });
  EXPECT_FALSE(failing->Refresh(ctx));
  EXPECT_FALSE(failing->Snapshot().ok);
  EXPECT_EQ(cache.Sweep(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(fs::exists(dir / "7-bbbbbbbbbbbbbbbb.zip"));
  fs::remove_all(root);
}

TEST(ShareZipCache, WarmerBuildsActiveSharesAndTellsTheCeilingOnce) {
  if (base::CommandOutput("command -v unzip").empty()) GTEST_SKIP() << "unzip is not installed";
  fs::path root = base::MakeTestDir("sharezip-warm");
  ASSERT_FALSE(root.empty());
  makeFolder(root, "small", {10, 20, 30});
  makeFolder(root, "large", {600, 600});
  auto d = std::make_shared<storage::local::Driver>();
  base::Context ctx;
  ASSERT_TRUE(d->Init(ctx, storage::Config{{"path", (root / "docs").string()}}));
  auto cache = std::make_shared<Cache>(root / "cache");
  cache->WarmMaxBytes = 1000;
  std::vector<DirShare> list{{1, "small", 11, nullptr}, {1, "large", 12, nullptr}, {2, "elsewhere", 13, nullptr}};
  std::vector<std::string> lines;
  Warmer warmer(
      cache, [&](const base::Context&) { return base::Result<std::vector<DirShare>>(list); },
      [&](int64_t id) -> base::Result<std::shared_ptr<storage::Driver>> {
        if (id != 1) return base::Fail(base::Errorf("no storage {}", id));
        return std::static_pointer_cast<storage::Driver>(d);
      },
      std::chrono::seconds(300), [&](const std::string& l) { lines.push_back(l); });
  warmer.RunOnce(ctx);
  auto built = cache->Plan(ctx, *d, "small", 11, nullptr);
  ASSERT_TRUE(built);
  ASSERT_TRUE(cache->Cached(built->archive));
  EXPECT_EQ(base::CommandOutput("unzip -Z1 '" + built->archive.string() + "' | sort"), "f0.txt\nf1.txt\nf2.txt\n");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "sharezip warmer: node 12 is over the warm ceiling (1000 bytes); its archive builds on demand",
                       "sharezip warmer: (re)generated 1 folder-share zip(s)"}));
  // Nothing new to build or tell; a share that leaves and comes back is
  // told again, and the archive of the one that left is swept.
  lines.clear();
  warmer.RunOnce(ctx);
  EXPECT_TRUE(lines.empty()) << lines.front();
  list.clear();
  warmer.RunOnce(ctx);
  EXPECT_FALSE(cache->Cached(built->archive));
  list = {{1, "small", 11, nullptr}, {1, "large", 12, nullptr}};
  lines.clear();
  warmer.RunOnce(ctx);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("node 12 is over the warm ceiling"), std::string::npos);
  EXPECT_TRUE(cache->Cached(built->archive));
  fs::remove_all(root);
}

TEST(ShareZipCache, FoldersAboveTheBuildCeilingAreNotBuilt) {
  fs::path root = base::MakeTestDir("sharezip-ceiling");
  ASSERT_FALSE(root.empty());
  makeFolder(root, "big", {400, 400});
  auto d = std::make_shared<storage::local::Driver>();
  base::Context ctx;
  ASSERT_TRUE(d->Init(ctx, storage::Config{{"path", (root / "docs").string()}}));
  Cache cache(root / "cache");
  cache.BuildMaxBytes = 500;
  auto plan = cache.Plan(ctx, *d, "big", 5, nullptr);
  ASSERT_TRUE(plan);
  auto gen = cache.StartOrGet(plan->archive, plan->files, 5, d);
  auto st = gen->Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrOverBuildCeiling)) << st.error().message();
  EXPECT_FALSE(cache.Cached(plan->archive));
  cache.BuildMaxBytes = 0;
  EXPECT_TRUE(cache.StartOrGet(plan->archive, plan->files, 5, d)->Wait(ctx));
  EXPECT_TRUE(cache.Cached(plan->archive));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavmo::sharezip
