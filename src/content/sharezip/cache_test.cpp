#include "content/sharezip/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace tavmo::sharezip
