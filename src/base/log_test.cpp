#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/stderr_log.h"
#include "base/testdir.h"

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

// The JSON line is what the JSON library writes for the same object:
// escapes, bytes that are not UTF-8, numbers, and keys that repeat.
TEST(Logger, JSONLineMatchesTheLibrary) {
  auto reference = [](std::string_view msg, const std::vector<LogAttr>& fixed, const std::vector<LogAttr>& attrs) {
    auto value = [](const LogValue& v) -> nlohmann::json {
      return std::visit(
          [](const auto& x) -> nlohmann::json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) return nullptr;
            else if constexpr (std::is_same_v<T, Time>) return FormatRFC3339Nano(x);
            else if constexpr (std::is_same_v<T, Duration>) return x.count();
            else if constexpr (std::is_same_v<T, double>) return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(std::to_string(x));
            else return x;
          },
          v.storage());
    };
    nlohmann::ordered_json j;
    j["time"] = "T";
    j["level"] = "INFO";
    j["msg"] = std::string(msg);
    for (const auto& a : fixed) j[a.key] = value(a.value);
    for (const auto& a : attrs) j[a.key] = value(a.value);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  struct Case {
    std::string name, msg;
    std::vector<LogAttr> fixed, attrs;
  };
  const Case cases[] = {
      {"plain", "http", {}, {{"method", "GET"}, {"status", int64_t{200}}, {"dur_us", int64_t{-3}}}},
      {"escapes", "a \"q\" \\ /", {}, {{"s", std::string("\b\f\n\r\t\x01\x1f\x7f", 8)}}},
      {"unicode", "caf\xc3\xa9 \xf0\x9f\x99\x82", {}, {{"k\xc3\xa9y", "\xe2\x82\xac"}}},
      {"not utf-8", "bad \xff\xfe end", {}, {{"cut", "\xe2\x82"}, {"over", "\xc0\xaf\xed\xa0\x80x"}}},
      {"numbers", "n", {}, {{"u", uint64_t{18446744073709551615u}}, {"half", 0.5}, {"big", 1e21}, {"two", 2.0},
                            {"tiny", 1e-7}, {"b", true}, {"nil", nullptr}, {"d", milliseconds{1500}}}},
      {"repeated keys", "m", {{"component", "sync"}, {"k", 1}}, {{"k", 2}, {"msg", "over"}, {"component", "ops"}, {"k", 3}}},
  };
  for (const auto& c : cases) {
    CapturedLog cap;
    Logger log = Logger(NewJSONHandler(cap.Sink(), Level::kDebug));
    if (!c.fixed.empty()) {
      for (const auto& f : c.fixed) log = log.With({f});
    }
    log.LogAttrs(Level::kInfo, c.msg, c.attrs);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    std::string got = lines[0];
    // The time is the one field that differs: compare it apart.
    auto start = got.find("\"time\":\"") + 8;
    auto end = got.find('"', start);
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_EQ(end - start, 24u) << got;
    got.replace(start, end - start, "T");
    EXPECT_EQ(got, reference(c.msg, c.fixed, c.attrs)) << c.name;
  }
}

// Lines from many threads reach standard error whole, each thread's in
// order, none lost; what is pending is written at exit.
TEST(StderrLog, LinesArriveWholeInOrderAndAtExit) {
  auto dir = MakeTestDir("stderr-log");
  ASSERT_FALSE(dir.empty());
  std::string path = (dir / "stderr.log").string();
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  int saved = ::dup(2);
  ::dup2(file, 2);
  ::close(file);
  {
    Logger log(NewTextHandler(StderrSink(), Level::kInfo));
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
      ts.emplace_back([&log, t] {
        for (int i = 0; i < 2000; i++) log.Info("stderr test", {{"thread", t}, {"seq", i}, {"pad", std::string(i % 300, 'x')}});
      });
    for (auto& t : ts) t.join();
    FlushStderrLog();
  }
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(path);
  std::string line;
  std::vector<int> next(8, 0);
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.find("msg=\"stderr test\"") == std::string::npos) continue;
    lines++;
    int t = -1, seq = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(" thread="), " thread=%d seq=%d", &t, &seq), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 8) << line;
    EXPECT_EQ(seq, next[t]) << line;
    next[t] = seq + 1;
    size_t pad = line.find(" pad=");
    size_t want = static_cast<size_t>(seq % 300);
    EXPECT_EQ(line.size() - (pad + 5), want == 0 ? 2 : want) << line;  // an empty value prints as ""
  }
  EXPECT_EQ(lines, 8 * 2000);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger(NewTextHandler(StderrSink(), Level::kInfo)).Info("written at exit", {{"n", 1}});
        std::exit(0);
      },
      testing::ExitedWithCode(0), "msg=\"written at exit\" n=1");
  std::filesystem::remove_all(dir);
}

TEST(Logger, ParseLevel) {
  EXPECT_EQ(*ParseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(*ParseLevel("warning"), Level::kWarn);
  EXPECT_EQ(*ParseLevel("error"), Level::kError);
  EXPECT_FALSE(ParseLevel("loud"));
}

}  // namespace
}  // namespace tavmo::base
