#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kit/pluginlog/pluginlog.h"

namespace tavmo::pluginlog {
namespace {

struct FakeClock {
  base::Time now = base::FromUnixSeconds(1'900'000'000);
  Log::Clock fn() {
    return [this] { return now; };
  }
};

TEST(PluginLog, RingKeepsTheNewest500AndFoldsRepeats) {
  FakeClock clock;
  Log log(clock.fn());
  for (int i = 1; i <= 501; ++i) log.Add("info", "line " + std::to_string(i));
  Page all = log.After(0);
  ASSERT_EQ(all.Lines.size(), 500u);
  EXPECT_EQ(all.Lines.front().ID, 2);
  EXPECT_EQ(all.Lines.front().Msg, "line 2");
  EXPECT_EQ(all.Seq, 501);
  EXPECT_TRUE(log.After(all.Seq).Lines.empty());

  // Three equal lines in a row are one line counted three times.
  base::Time first = clock.now;
  log.Add("warn", "disk slow");
  clock.now += std::chrono::seconds(1);
  log.Add("warn", "disk slow");
  clock.now += std::chrono::seconds(1);
  log.Add("warn", "disk slow");
  Page p = log.After(501);
  ASSERT_EQ(p.Lines.size(), 1u);
  EXPECT_EQ(p.Lines[0].Count, 3);
  EXPECT_EQ(p.Lines[0].ID, 502);
  EXPECT_EQ(p.Lines[0].Seq, 504);
  EXPECT_EQ(p.Lines[0].TS, first);
  EXPECT_EQ(p.Lines[0].Last, clock.now);
  EXPECT_EQ(log.After(0).Lines.size(), 500u);

  // A repeat among the last 50 moves to the end; one further back is new;
  // another level is another line.
  for (int i = 0; i < 49; ++i) log.Add("info", "filler " + std::to_string(i));
  log.Add("warn", "disk slow");
  Page moved = log.After(0);
  EXPECT_EQ(moved.Lines.back().Msg, "disk slow");
  EXPECT_EQ(moved.Lines.back().Count, 4);
  for (int i = 0; i < 50; ++i) log.Add("info", "more " + std::to_string(i));
  log.Add("warn", "disk slow");
  log.Add("error", "disk slow");
  Page fresh = log.After(0);
  EXPECT_EQ(fresh.Lines[fresh.Lines.size() - 2].Count, 1);
  EXPECT_EQ(fresh.Lines.back().Level, "error");
  EXPECT_EQ(ToJSON(fresh.Lines.back()).dump(),
            R"({"id":606,"seq":606,"ts":"2030-03-17T17:46:42Z","count":1,"level":"error","msg":"disk slow"})");
  EXPECT_EQ(ToJSON(moved.Lines.back()).dump(),
            R"({"id":502,"seq":554,"ts":"2030-03-17T17:46:40Z","last":"2030-03-17T17:46:42Z","count":4,"level":"warn","msg":"disk slow"})");
}

TEST(PluginLog, ClipAndJoin) {
  EXPECT_EQ(Clip(std::string(2001, 'a'), 2000), std::string(2000, 'a') + "... (1 more bytes)");
  EXPECT_EQ(Clip(std::string(2000, 'a'), 2000), std::string(2000, 'a'));
  // Byte 2,000 falls inside "é": the cut goes before it.
  std::string split = std::string(1999, 'a') + "\xc3\xa9" + "bc";
  EXPECT_EQ(Clip(split, 2000), std::string(1999, 'a') + "... (4 more bytes)");
  EXPECT_EQ(Join({" a ", "  ", "b ", "c"}), "a: b: c");
  EXPECT_EQ(Join({}), "");
}

TEST(PluginLog, MirrorsWarningsAndErrorsOncePerInterval) {
  FakeClock clock;
  base::CapturedLog server;
  Log log(clock.fn());
  log.Add("error", "before mirroring");
  log.Mirror(server.TextLogger(), {{"plugin", "tidy"}});
  log.Add("info", "quiet");
  log.Add("debug", "quiet");
  log.Add("WARN", "capital");
  log.Add("error", "boom");
  clock.now += std::chrono::minutes(1);
  log.Add("error", "boom");
  log.Add("warn", "boom");
  clock.now += std::chrono::minutes(5);
  log.Add("error", "boom");
  // A guest's line cannot start a line of its own in the server's log, nor
  // colour the terminal.
  log.Add("warn", "forged\nlevel=ERROR msg=\"x\" \x1b[31mred\xc2\x9b");

  std::vector<std::string> lines = server.Lines();
  ASSERT_EQ(lines.size(), 4u) << server.Text();
  EXPECT_NE(lines[0].find("level=ERROR msg=boom plugin=tidy"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("repeated"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=boom plugin=tidy"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("level=ERROR msg=boom plugin=tidy repeated=1"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("forged level=ERROR"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find('\x1b'), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find("\xc2\x9b"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find('\n'), std::string::npos) << lines[3];
  // The plug-in's own log keeps what it said.
  EXPECT_EQ(log.After(0).Lines.back().Msg, "forged\nlevel=ERROR msg=\"x\" \x1b[31mred\xc2\x9b");
}

}  // namespace
}  // namespace tavmo::pluginlog
