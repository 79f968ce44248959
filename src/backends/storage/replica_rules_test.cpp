#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backends/storage/replicated.h"

namespace tavmo::storage {
namespace {

TEST(RulePatterns, MatchAsGlobsOrAsPartsInOrder) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "logs/a.log", false},
      {"a/*.txt", "a/b.txt", true},
      {"a/*.txt", "a/c/b.txt", false},
      {"a/?.txt", "a/b.txt", true},
      {"a/?.txt", "a/bb.txt", false},
      {"a?b", "a/b", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"Docs/*", "docs/a", false},
      {"[", "[", false},
      {"[a-", "a", false},
      {"a\\", "a", false},
      {"a/**/*.txt", "a/c/b.txt", true},
      {"a/**/*.txt", "a/c/b.txtx", true},
      {"docs/**", "docs", true},
      {"docs/**", "docs/a.txt", true},
      {"docs/**", "docs/x/y.pdf", true},
      {"docs/**", "docs-old/a.txt", true},
      {"docs/**", "my/docs/a.txt", false},
      {"**/*.tmp", "a.tmp", true},
      {"**/*.tmp", "x/b.tmp.bak", true},
      {"**/*.tmp", "c.tmpl/d", true},
      {"**/*.tmp", "c.txt", false},
      {"**/cache/**", "x/cache/y", true},
      {"**/cache/**", "cachefile", true},
      {"**/cache/**", "x/cach/y", false},
      {"**/a*b/**/c", "x/aXb/c", true},
      {"**/a*b/**/c", "x/c/aXb", false},
      {"**", "anything/at/all", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
}

TEST(RulesEngine, LowestPriorityThenOldestEnabledRuleWins) {
  auto e = NewRulesEngine(nullptr);
  EXPECT_EQ(e->Match("a.txt"), "mirror");
  EXPECT_EQ(e->Match("a/.versions/a.txt/1"), "skip");
  EXPECT_EQ(e->Match(".tavmo-trash/a.txt"), "skip");
  std::vector<RuleSpec> rules = {
      {1, "**/*.txt", "append_only", 10, true},
      {7, "a/**", "skip", 5, true},
      {3, "a/**", "append_only", 5, true},
      {2, "b/*.txt", "skip", 1, false},
  };
  e->SetRules(rules, "");
  EXPECT_EQ(rules[0].ID, 1) << "the caller's list was reordered";
  EXPECT_EQ(e->Match("a/x.txt"), "append_only") << "priority 5 beats 10, and id 3 beats 7";
  EXPECT_EQ(e->Match("b/x.txt"), "append_only") << "a disabled rule decided";
  EXPECT_EQ(e->Match("b\\x.txt"), "append_only") << "backslashes are slashes";
  EXPECT_EQ(e->Match("c/x.bin"), "mirror");
  e->SetRules({}, "skip");
  EXPECT_EQ(e->Match("c/x.bin"), "skip");
}

TEST(RulesEngine, ReloadTakesWhatTheFetchGivesAndMatchesDuringReloads) {
  std::atomic<int> calls{0};
  auto e = NewRulesEngine([&] {
    ++calls;
    std::vector<RuleSpec> r;
    if (calls % 2 == 0) r.push_back({1, "*", "skip", 0, true});
    return std::pair{r, ReplicaMode(calls % 2 == 0 ? "append_only" : "")};
  });
  EXPECT_EQ(calls.load(), 1) << "the engine was not filled before it was returned";
  EXPECT_EQ(e->Match("x"), "mirror");
  ASSERT_TRUE(e->Reload());
  EXPECT_EQ(e->Match("x"), "skip");
  EXPECT_EQ(e->Match("x/y"), "append_only");
  std::atomic<bool> stop{false};
  std::thread reloads([&] {
    while (!stop) (void)e->Reload();
  });
  for (int i = 0; i < 20000; ++i) {
    auto m = e->Match("x/y");
    ASSERT_TRUE(m == "mirror" || m == "append_only") << m;
  }
  stop = true;
  reloads.join();
}

}  // namespace
}  // namespace tavmo::storage
