#include "edge/compat/compat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavmo::compat {
namespace {

base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(Compat, BuiltInWindow) {
  const Window& w = Get("storage-build-signature-sha256");
  EXPECT_EQ(w.Since, "0.55");
  EXPECT_EQ(w.rule.Minors, 6);
  EXPECT_EQ(w.rule.Months, 12);
  nlohmann::json j = w;
  EXPECT_EQ(j["since_date"], "2026-10-09");
  EXPECT_FALSE(j.contains("announced"));
  auto until = w.Until();
  EXPECT_EQ(until.version, "0.61");
  EXPECT_EQ(until.date, "2027-10-09");

  struct Case {
    const char* version;
    const char* now;
    bool open;
  } cases[] = {
      {"0.60", "2030-01-01T00:00:00Z", true},  {"v0.60.9", "2030-01-01T00:00:00Z", true},
      {"0.61", "2027-10-08T23:59:59Z", true},  {"0.61", "2027-10-09T00:00:00Z", false},
      {"1.0", "2027-10-09T00:00:00Z", false},  {"1.0", "2027-01-01T00:00:00Z", true},
      {"dev", "2040-01-01T00:00:00Z", true},   {"0.61.0.1", "2040-01-01T00:00:00Z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(w.Open(c.version, At(c.now)), c.open) << c.version << " at " << c.now;
}

TEST(Compat, DocumentChecks) {
  auto doc = [](const char* rule, const char* windows) {
    return fmt::format(R"({{"rule": {}, "windows": [{}]}})", rule, windows);
  };
  const char* ok_rule = R"({"minors": 6, "months": 12})";
  struct Case {
    std::string json;
    const char* want;
  } cases[] = {
      {doc(R"({"minors": 0, "months": 12})", ""), "rule: minors and months must both be positive, got 0 and 12"},
      {doc(ok_rule, R"({"id":"a","form":"f","since":"1.0","since_date":"2026-01-01","docs":"d"},
                      {"id":"a","form":"f","since":"1.0","since_date":"2026-01-01","docs":"d"})"),
       "window 1: empty or repeated id \"a\""},
      {doc(ok_rule, R"({"id":"a","form":"f","since":"1.0","since_date":"2026-01-01","docs":" "})"),
       "a: form and docs are required"},
      {doc(ok_rule, R"({"id":"a","form":"f","since":"1","since_date":"2026-01-01","docs":"d"})"),
       "a: since: \"1\" is not MAJOR.MINOR"},
      {doc(ok_rule, R"({"id":"a","form":"f","since":"1.0","since_date":"2026-02-30","docs":"d"})"),
       "a: since_date: \"2026-02-30\" is not a date in the form YYYY-MM-DD"},
      {doc(ok_rule, R"({"id":"a","form":"f","since":"1.0","since_date":"2026-01-01","docs":"d","announced":"1.1"})"),
       "a: announced and removed are set together"},
      {doc(ok_rule, R"({"id":"a","form":"f","since":"1.0","since_date":"2026-01-01","docs":"d","extra":1})"),
       "json: unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    auto w = Parse(c.json);
    ASSERT_FALSE(w) << c.want;
    EXPECT_EQ(w.error().message(), c.want);
  }
  auto ok = Parse(doc(ok_rule, R"({"id":"a","form":"f","since":"v1.2.3","since_date":"2026-01-31","docs":"d",
                                  "announced":"1.3","removed":"1.9"})"));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Until().version, "1.8");
  EXPECT_EQ((*ok)[0].Until().date, "2027-01-31");
}

TEST(CompatDeathTest, UnknownWindowStops) {
  EXPECT_DEATH(Get("nope"), "compat: no window \"nope\" in windows.json");
}

}  // namespace
}  // namespace tavmo::compat
