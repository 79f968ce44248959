#include "edge/dbsetting/dbsetting.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "base/log.h"

namespace tavmo::dbsetting {
namespace {

const base::Sentinel kErrNoRow{"no row"};

class MemStore final : public Store {
 public:
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    if (fail_reads) return base::Fail("store down");
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return base::Fail(kErrNoRow);
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    if (fail_writes) return base::Fail("disk full");
    rows[std::string(key)] = std::string(value);
    writes++;
    return base::Ok();
  }
  std::map<std::string, std::string> rows;
  bool fail_reads = false, fail_writes = false;
  int writes = 0;
};

// Captures the default logger for one test.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::DefaultLogger();
    base::SetDefaultLogger(cap_.TextLogger());
  }
  void TearDown() override {
    base::SetDefaultLogger(saved_);
    for (const auto& v : vars_) ::unsetenv(v.c_str());
  }
  void SetEnv(const std::string& k, const std::string& v) {
    ::setenv(k.c_str(), v.c_str(), 1);
    vars_.push_back(k);
  }
  bool Logged(std::string_view needle) const { return cap_.Text().find(needle) != std::string::npos; }

  base::CapturedLog cap_;
  base::Logger saved_;
  std::vector<std::string> vars_;
  MemStore store_;
  base::Context ctx_;
};

using Settings = Fixture;

TEST_F(Settings, ParseBoolWords) {
  for (const char* t : {"1", "t", " Y ", "on", "YES", "True"}) EXPECT_EQ(ParseBool(t), std::make_pair(true, true)) << t;
  for (const char* f : {"0", "F", "n", "No", "off", "false"}) EXPECT_EQ(ParseBool(f), std::make_pair(false, true)) << f;
  for (const char* x : {"", "2", "yess", "enabled"}) EXPECT_FALSE(ParseBool(x).second) << x;
}

TEST_F(Settings, ResolveFallsBackAndClamps) {
  BoolSpec flag{"search.auto_rebuild", "", false};
  IntSpec num;
  num.Key = "search.memory_percent";
  num.Default = 25;
  num.Min = 1;
  num.Max = 100;
  num.Unit = "percent";
  EXPECT_FALSE(flag.Resolve(ctx_, nullptr));
  store_.rows[flag.Key] = " Yes ";
  EXPECT_TRUE(flag.Resolve(ctx_, &store_));
  store_.rows[flag.Key] = "2";
  EXPECT_FALSE(flag.Resolve(ctx_, &store_));
  EXPECT_TRUE(Logged("setting is not a boolean; using default"));

  EXPECT_EQ(num.Resolve(ctx_, &store_), 25);  // no row
  store_.rows[num.Key] = " 5";
  EXPECT_EQ(num.Resolve(ctx_, &store_), 25);
  EXPECT_TRUE(Logged("setting is not a number; using default"));
  store_.rows[num.Key] = "500";
  EXPECT_EQ(num.Resolve(ctx_, &store_), 100);
  EXPECT_TRUE(Logged("msg=\"setting out of range; clamped\" key=search.memory_percent stored=500 in_force=100"));
  store_.rows[num.Key] = "-7";
  EXPECT_EQ(num.Resolve(ctx_, &store_), 1);
  store_.fail_reads = true;
  EXPECT_EQ(num.Resolve(ctx_, &store_), 25);
  EXPECT_EQ(num.Validate(0).error().message(), "search.memory_percent must be between 1 and 100 percent");
  EXPECT_TRUE(num.Validate(100));
}

TEST_F(Settings, SeedWritesOnlyWhileNothingStored) {
  IntSpec num;
  num.Key = "drafts.keep_days";
  num.EnvVar = "TAVMO_TEST_DRAFT_DAYS";
  num.Default = 30;
  num.Min = 1;
  num.Max = 100;
  num.Unit = "days";
  SetEnv(num.EnvVar, "0");
  ASSERT_TRUE(num.Seed(ctx_, &store_));
  EXPECT_EQ(store_.rows[num.Key], "1");
  EXPECT_TRUE(Logged("setting seed out of range; clamped"));
  SetEnv(num.EnvVar, "50");
  ASSERT_TRUE(num.Seed(ctx_, &store_));
  EXPECT_EQ(store_.rows[num.Key], "1");  // stored value wins
  EXPECT_TRUE(Logged("setting already stored; env seed ignored"));
  // A row with an empty value counts as nothing stored.
  store_.rows[num.Key] = "";
  ASSERT_TRUE(num.Seed(ctx_, &store_));
  EXPECT_EQ(store_.rows[num.Key], "50");
  // Not a number: nothing written, no failure.
  store_.rows.erase(num.Key);
  SetEnv(num.EnvVar, "ten");
  ASSERT_TRUE(num.Seed(ctx_, &store_));
  EXPECT_EQ(store_.rows.count(num.Key), 0u);
  // A failing write is the one returned failure.
  SetEnv(num.EnvVar, "9");
  store_.fail_writes = true;
  auto st = num.Seed(ctx_, &store_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dbsetting: seed drafts.keep_days: disk full");
}

TEST_F(Settings, StringSpecCheckAndSupplied) {
  StringSpec mode;
  mode.Key = "search.mode";
  mode.EnvVar = "TAVMO_TEST_SEARCH_MODE";
  mode.Default = "names";
  mode.Check = OneOf({"names", "content"});
  EXPECT_EQ(mode.Canonical(" content ").value(), "content");
  EXPECT_EQ(mode.Canonical("all").error().message(), "must be one of: names, content");
  SetEnv(mode.EnvVar, "everything");
  ASSERT_TRUE(mode.Seed(ctx_, &store_));
  EXPECT_EQ(store_.rows.count(mode.Key), 0u);
  EXPECT_TRUE(Logged("setting seed is not usable; ignored"));
  store_.rows[mode.Key] = "bogus";
  auto [v, err] = mode.ResolveStrict(ctx_, &store_);
  EXPECT_EQ(v, "bogus");
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(mode.Resolve(ctx_, &store_), "names");
  store_.rows.erase(mode.Key);
  ASSERT_TRUE(mode.SeedValue(ctx_, &store_, "content"));
  EXPECT_EQ(store_.rows[mode.Key], "content");
  EXPECT_TRUE(Logged("msg=\"setting seeded\" key=search.mode source=derived value=content"));
}

TEST_F(Settings, DriftComparesSeedTextByteForByte) {
  BoolSpec flag{"av.enabled", "TAVMO_TEST_AV", false};
  Seeders all{&flag};
  SetEnv(flag.EnvVar, "yes");
  store_.rows[flag.Key] = "true";
  EXPECT_TRUE(DriftOf(ctx_, &store_, all).empty());
  store_.rows[flag.Key] = " true";
  auto drifts = WarnDrift(ctx_, &store_, all);
  ASSERT_EQ(drifts.size(), 1u);
  EXPECT_EQ(drifts[0], (Drift{"av.enabled", "TAVMO_TEST_AV"}));
  EXPECT_TRUE(Logged("TAVMO_TEST_AV is set but the stored value wins; run `tavmo settings reseed av.enabled` to apply it"));
  // Nothing stored: no drift.
  store_.rows.erase(flag.Key);
  EXPECT_TRUE(DriftOf(ctx_, &store_, all).empty());
}

TEST_F(Settings, ReseedReplacesOrRestores) {
  BoolSpec flag{"av.enabled", "TAVMO_TEST_AV", false};
  StringSpec mode;
  mode.Key = "search.mode";
  mode.EnvVar = "TAVMO_TEST_SEARCH_MODE";
  mode.Check = OneOf({"names", "content"});
  Seeders all{&flag, &mode};
  store_.rows[flag.Key] = "false";
  store_.rows[mode.Key] = "names";
  SetEnv(flag.EnvVar, "on");
  SetEnv(mode.EnvVar, "nonsense");
  EXPECT_TRUE(Reseed(ctx_, &store_, {"no.such.key"}, all).empty());
  EXPECT_EQ(store_.rows[flag.Key], "false");
  auto keys = Reseed(ctx_, &store_, {}, all);
  EXPECT_EQ(keys, std::vector<std::string>{"av.enabled"});
  EXPECT_EQ(store_.rows[flag.Key], "true");
  EXPECT_EQ(store_.rows[mode.Key], "names");
  EXPECT_TRUE(Logged("the environment's value was not usable; the stored one stands"));
}

TEST_F(Settings, SeedAllLogsAndGoesOn) {
  BoolSpec a{"a.flag", "TAVMO_TEST_A", false};
  BoolSpec b{"b.flag", "TAVMO_TEST_B", false};
  SetEnv(a.EnvVar, "1");
  SetEnv(b.EnvVar, "1");
  store_.fail_writes = true;
  SeedAll(ctx_, &store_, {&a, &b});
  auto lines = cap_.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("dbsetting: seed failed") != std::string::npos; }),
            2);
}

}  // namespace
}  // namespace tavmo::dbsetting
