#include "content/syncadvice/syncadvice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace tavmo;
using syncadvice::Judge;
using syncadvice::Scan;

const base::Duration kFallback = base::seconds(900);

Scan took(int64_t seconds, uint64_t peak = 0) {
  Scan s;
  s.Duration = base::seconds(seconds);
  s.Entries = 1234;
  s.FinishedAt = base::FromUnixSeconds(1700000000);
  s.PeakMemBytes = peak;
  return s;
}

TEST(SyncAdvice, PollingJudgements) {
  struct judgeCase {
    std::string mode;
    int64_t intervalS;
    int64_t scanS;
    std::string state;
    int64_t intervalUsed, busy, suggested;
    bool defaulted;
  };
  for (const auto& c : std::vector<judgeCase>{
           {"", 0, 60, "ok", 900, 7, 0, true},
           {"poll", 4, 60, "ok", 900, 7, 0, true},
           {"poll", 5, 1, "ok", 5, 20, 0, false},
           {"poll", 300, 100, "busy", 300, 33, 1800, false},
           {"poll", 3600, 7200, "continuous", 3600, 100, 120000, false},
           {"poll", 600, 2 * 86400, "continuous", 600, 100, 600000, false},
           {"poll", 1000000, 2000000, "continuous", 1000000, 100, 0, false},
       }) {
    auto a = Judge(c.mode, base::seconds(c.intervalS), kFallback, took(c.scanS), 0, "", false);
    std::string what = c.mode + "/" + std::to_string(c.intervalS) + "/" + std::to_string(c.scanS);
    EXPECT_EQ(a.Mode, "poll") << what;
    EXPECT_EQ(a.State, c.state) << what;
    EXPECT_EQ(a.IntervalS, c.intervalUsed) << what;
    EXPECT_EQ(a.BusyPercent, c.busy) << what;
    EXPECT_EQ(a.SuggestedIntervalS, c.suggested) << what;
    EXPECT_EQ(a.DefaultInterval, c.defaulted) << what;
  }
  EXPECT_EQ(Judge("poll", base::seconds(60), kFallback, std::nullopt, 0, "", false).State, "unmeasured");
  EXPECT_EQ(Judge("poll", base::seconds(0), base::seconds(0), took(5), 0, "", false).State, "unmeasured");
}

TEST(SyncAdvice, ModesMemoryAndJSON) {
  EXPECT_EQ(Judge("fsnotify", base::seconds(60), kFallback, took(600), 0, "", false).State, "unused");
  EXPECT_EQ(Judge("ondemand", base::seconds(60), kFallback, took(600), 0, "", false).State, "unused");
  auto polled = Judge("fsnotify", base::seconds(60), kFallback, took(600), 0, "", true);
  EXPECT_TRUE(polled.PollsInstead);
  EXPECT_EQ(polled.State, "continuous");
  EXPECT_EQ(polled.Mode, "fsnotify");

  auto lazy = Judge("lazy", base::seconds(60), kFallback, took(30, 820'000'000), 1'000'000'000, "container", false);
  nlohmann::ordered_json j = lazy;
  EXPECT_EQ(j.dump(),
            R"({"state":"lazy","mode":"lazy","interval_s":60,"busy_percent":0,"target_busy_percent":10,)"
            R"("last_scan":{"duration_s":30,"entries":1234,"finished_at":"2023-11-14T22:13:20Z","peak_mem_bytes":820000000},)"
            R"("memory":{"peak_bytes":820000000,"limit_bytes":1000000000,"percent":82,"source":"container","high":true}})");
  auto noLimit = Judge("poll", base::seconds(60), kFallback, took(30, 820'000'000), 0, "host", false);
  EXPECT_FALSE(noLimit.Memory);
  nlohmann::ordered_json busy = Judge("poll", base::seconds(300), kFallback, took(100), 0, "", false);
  EXPECT_EQ(busy["suggested_interval_s"], 1800);
  EXPECT_FALSE(busy.contains("default_interval"));
  EXPECT_FALSE(busy.contains("polls_instead"));
  EXPECT_FALSE(busy["last_scan"].contains("peak_mem_bytes"));
  // Fractions of a second: rounded halves away from zero.
  Scan half = took(0);
  half.Duration = base::milliseconds(2500);
  nlohmann::ordered_json h = Judge("poll", base::seconds(10), kFallback, half, 0, "", false);
  EXPECT_EQ(h["last_scan"]["duration_s"], 3);
  EXPECT_EQ(h["busy_percent"], 25);
  EXPECT_EQ(h["state"], "busy");
}

}  // namespace
