// Sync windows: the text forms refused and accepted, containment at the
// edges, the next opening and closing, and the judgement `sync window`
// prints (in a zone with an offset, so local time is what counts).
#include "cmd/tavmo/sync_window.h"

#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace tavmo::cmd {
namespace {

// Local times in Istanbul (+03:00 all year) for the whole suite.
class SyncWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Istanbul", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // 2026-03-10 at the local hour:minute:second.
  static base::Time at(int h, int m, int s = 0) {
    return base::FromUnixSeconds(1773090000 + h * 3600 + m * 60 + s);  // 2026-03-10 00:00 +03:00
  }
  std::optional<std::string> saved_;
};

TEST_F(SyncWindow, Parsing) {
  struct Case {
    const char* text;
    const char* window;  // "" for none, nullptr for a refusal
    const char* error;
    bool empty;
  } cases[] = {
      {"22:00-07:00", "22:00-07:00", nullptr, false},
      {"7:00-9:00", "07:00-09:00", nullptr, false},
      {"  22:00 - 07:00 ", "22:00-07:00", nullptr, false},
      {" 23:59-0:00", "23:59-00:00", nullptr, false},
      {"", "", nullptr, false},
      {"   ", "", nullptr, false},
      {"08:00-08:00", nullptr,
       "bad --window \"08:00-08:00\": it starts where it ends; leave it out to sync at any time", true},
      {"8-9", nullptr, "bad --window \"8-9\": \"8\" is not HH:MM", false},
      {"0800", nullptr, "bad --window \"0800\": want HH:MM-HH:MM", false},
      {"24:00-01:00", nullptr, "bad --window \"24:00-01:00\": \"24:00\" is not HH:MM", false},
      {"7:5-8:00", nullptr, "bad --window \"7:5-8:00\": \"7:5\" is not HH:MM", false},
      {"007:00-8:00", nullptr, "bad --window \"007:00-8:00\": \"007:00\" is not HH:MM", false},
      {"12:60-13:00", nullptr, "bad --window \"12:60-13:00\": \"12:60\" is not HH:MM", false},
      {"12h00-13:00", nullptr, "bad --window \"12h00-13:00\": \"12h00\" is not HH:MM", false},
      {"+1:00-2:00", nullptr, "bad --window \"+1:00-2:00\": \"+1:00\" is not HH:MM", false},
      {"١٢:00-13:00", nullptr, "bad --window \"١٢:00-13:00\": \"١٢:00\" is not HH:MM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto w = parseSyncWindow(c.text);
    if (c.window == nullptr) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), c.error);
      const windowError* we = base::As<windowError>(w.error());
      ASSERT_NE(we, nullptr);
      EXPECT_EQ(we->empty, c.empty);
      EXPECT_EQ(we->input, std::string(base::TrimSpace(c.text)));
      continue;
    }
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w ? (*w)->String() : "", c.window);
  }
}

TEST_F(SyncWindow, EdgesAndNextTimes) {
  syncWindow night = **parseSyncWindow("22:00-07:00");
  EXPECT_TRUE(night.overMidnight());
  EXPECT_TRUE(night.contains(at(23, 30)));
  EXPECT_TRUE(night.contains(at(6, 59, 59)));
  EXPECT_FALSE(night.contains(at(7, 0)));
  EXPECT_FALSE(night.contains(at(21, 59, 59)));
  EXPECT_EQ(night.closesAfter(at(23, 30)), at(24 + 7, 0));
  EXPECT_EQ(night.opensAfter(at(12, 0)), at(22, 0));

  syncWindow day = **parseSyncWindow("09:00-17:00");
  EXPECT_FALSE(day.contains(at(17, 0)));
  EXPECT_EQ(day.opensAfter(at(17, 0)), at(24 + 9, 0));
  EXPECT_EQ(day.opensAfter(at(8, 59)), at(9, 0));
  EXPECT_TRUE(day.contains(at(9, 0)));
  EXPECT_EQ(day.closesAfter(at(9, 0)), at(17, 0));
  EXPECT_EQ(day.closesAfter(at(17, 0)), at(24 + 17, 0)) << "at the end minute the closing is the next day's";
  EXPECT_EQ(minuteOfDay(at(13, 45, 10)), 13 * 60 + 45);
  EXPECT_EQ(localRFC3339(at(7, 0)), "2026-03-10T07:00:00+03:00");
}

TEST_F(SyncWindow, Judgements) {
  windowAnswer open = judgeSyncWindow("22:00-07:00", at(23, 30), "en");
  EXPECT_TRUE(open.ok);
  EXPECT_TRUE(open.open);
  EXPECT_TRUE(open.overMidnight);
  EXPECT_EQ(open.closesAt, "2026-03-11T07:00:00+03:00");
  EXPECT_EQ(open.opensAt, "");
  EXPECT_EQ(open.message, "Syncs between 22:00 and 07:00");
  EXPECT_EQ(open.JSON(),
            "{\n  \"ok\": true,\n  \"window\": \"22:00-07:00\",\n  \"start\": \"22:00\",\n  \"end\": \"07:00\",\n"
            "  \"over_midnight\": true,\n  \"open\": true,\n  \"closes_at\": \"2026-03-11T07:00:00+03:00\",\n"
            "  \"code\": \"window.ok\",\n  \"params\": {\n    \"end\": \"07:00\",\n    \"start\": \"22:00\"\n  },\n"
            "  \"message\": \"Syncs between 22:00 and 07:00\"\n}");

  windowAnswer closed = judgeSyncWindow("9:00-17:00", at(18, 0), "tr");
  EXPECT_FALSE(closed.open);
  EXPECT_FALSE(closed.overMidnight);
  EXPECT_EQ(closed.opensAt, "2026-03-11T09:00:00+03:00");
  EXPECT_EQ(closed.message, "09:00 ile 17:00 arasında eşitler");

  windowAnswer any = judgeSyncWindow("  ", at(3, 0), "en");
  EXPECT_TRUE(any.ok);
  EXPECT_TRUE(any.open);
  EXPECT_EQ(any.code, "window.any");
  auto anyJSON = nlohmann::json::parse(any.JSON());
  EXPECT_FALSE(anyJSON.contains("params"));
  EXPECT_EQ(anyJSON["window"], "");

  windowAnswer empty = judgeSyncWindow("08:00-08:00", at(3, 0), "en");
  EXPECT_FALSE(empty.ok);
  EXPECT_FALSE(empty.open);
  EXPECT_EQ(empty.code, "window.empty");
  EXPECT_EQ(empty.message, "08:00-08:00 starts where it ends; leave it empty to sync at any time");
  ASSERT_TRUE(empty.err);
  windowAnswer bad = judgeSyncWindow(" 25:00-01:00 ", at(3, 0), "en");
  EXPECT_EQ(bad.code, "window.bad");
  EXPECT_EQ(bad.params.at("input"), "25:00-01:00");
  EXPECT_EQ(nlohmann::json::parse(bad.JSON())["ok"], false);
}

}  // namespace
}  // namespace tavmo::cmd
