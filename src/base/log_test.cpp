#include "base/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavmo::base {
namespace {

const Sentinel kErrGone{"storage gone"};

TEST(Logger, TextLineQuotesWhereNeeded) {
  CapturedLog cap;
  Logger log = cap.TextLogger().With({{"component", "sync"}});
  log.Warn("sync: scan failed", {{"storage", 3}, {"err", Error(kErrGone)}, {"ok", false}, {"took", milliseconds{1500}}});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_EQ(l.rfind("time=", 0), 0u);
  EXPECT_NE(l.find(" level=WARN msg=\"sync: scan failed\" component=sync storage=3 err=\"storage gone\" ok=false took=1.5s"),
            std::string::npos)
      << l;
}

TEST(Logger, JSONLineAndLevels) {
  CapturedLog cap;
  Logger log(NewJSONHandler(cap.Sink(), Level::kInfo));
  log.Debug("hidden");
  log.Info("server: listening", {{"addr", "127.0.0.1:8080"}, {"workers", uint64_t{16}}, {"ratio", 0.5}});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["msg"], "server: listening");
  EXPECT_EQ(j["addr"], "127.0.0.1:8080");
  EXPECT_EQ(j["workers"], 16);
  EXPECT_EQ(j["ratio"], 0.5);
  // Key order: time, level, msg, then attributes.
  EXPECT_EQ(lines[0].find("{\"time\":"), 0u);
}

TEST(Logger, ParseLevel) {
  EXPECT_EQ(*ParseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(*ParseLevel("warning"), Level::kWarn);
  EXPECT_EQ(*ParseLevel("error"), Level::kError);
  EXPECT_FALSE(ParseLevel("loud"));
}

}  // namespace
}  // namespace tavmo::base
