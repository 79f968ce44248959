// Query splitting, normalising, name scoring and the fallback plan, with
// the worked examples of the scoring rules.
#include "content/search/query.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "content/search/names.h"

namespace tavmo::search {
namespace {

TEST(ParseQueryTest, TagTermsLeaveTheText) {
  struct {
    const char* query;
    std::string text;
    std::vector<std::string> include, exclude;
  } cases[] = {
      {R"(-tag:Urgent "q3 plan" tag:"Team A")", "\"q3 plan\"", {"team a"}, {"urgent"}},
      {"TAG:Red", "", {"red"}, {}},
      {"-", "-", {}, {}},
      {"tag:\"\" report", "tag:\"\" report", {}, {}},
      {"tag: budget", "tag: budget", {}, {}},
      {"  annual   report ", "annual report", {}, {}},
      {"tag:a tag:b -tag:c", "", {"a", "b"}, {"c"}},
      {"\"open quote tag:x", "\"open quote tag:x", {}, {}},
  };
  for (const auto& c : cases) {
    auto p = ParseQuery(c.query);
    EXPECT_EQ(p.Text, c.text) << c.query;
    EXPECT_EQ(p.Include, c.include) << c.query;
    EXPECT_EQ(p.Exclude, c.exclude) << c.query;
  }
  EXPECT_EQ(ParseScope(" Name "), "name");
  EXPECT_EQ(ParseScope("CONTENT"), "content");
  EXPECT_EQ(ParseScope("names"), "all");
}

TEST(NormalizeTest, WordsFoldAndFormatCharactersDrop) {
  EXPECT_EQ(normalize("a\u00adb", true), "ab");
  EXPECT_EQ(normalize("a\u00adb", false), "a b");
  EXPECT_EQ(normalize("  Annual_Report--2024.PDF ", true), "annual report 2024 pdf");
  EXPECT_EQ(normalize("İSTANBUL", true), normalize("ıstanbul", true));
  EXPECT_EQ(NormWords("..."), std::vector<std::string>{});
}

TEST(NormalizeTest, AsciiTextNormalizesAsItDoesBesideOtherText) {
  // A trailing non-ASCII word sends the same ASCII through the general
  // path; the ASCII words must come out the same either way.
  for (int c = 1; c < 128; c++) {
    const std::string text = std::string("Ab") + static_cast<char>(c) + "cD 9";
    for (bool drop : {true, false}) {
      EXPECT_EQ(normalize(text, drop) + " \u00e9", normalize(text + " \u00e9", drop)) << "char " << c;
    }
  }
}

TEST(ScoreNameTest, TheWorkedExamples) {
  auto rep = PrepareQuery("rep");
  auto s = rep.ScoreName("Report.pdf", "");
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Score, 131072 + 30 + 31);
  EXPECT_EQ(s.Tier, TierPrefix);

  s = rep.ScoreName("my-report.pdf", "");
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Tier, TierName);
  EXPECT_GE(s.Score, 65536);
  EXPECT_LT(s.Score, 131072);

  s = PrepareQuery("rpt").ScoreName("Report.pdf", "");
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Score, 65536 + 13);
  EXPECT_EQ(s.Tier, TierName);
  EXPECT_FALSE(PrepareQuery("fdp").ScoreName("Report.pdf", "").OK);
  EXPECT_EQ(PrepareQuery("fdp").Rank("Report.pdf", ""), TierFuzzy);

  // Exact: the folded query equals the path, or the name.
  EXPECT_EQ(PrepareQuery("Docs/Report.pdf").ScoreName("report.pdf", "/docs/report.pdf").Tier, TierExact);
  EXPECT_EQ(PrepareQuery("Docs/Report.pdf").ScoreName("report.pdf", "/docs/report.pdf").Score, 262144);
  // A slash scores against the path only.
  auto p = PrepareQuery("docs/rep").ScoreName("summary.txt", "/docs/reports/summary.txt");
  EXPECT_TRUE(p.OK);
  EXPECT_EQ(p.Tier, TierPath);
  // A word found only in the path.
  EXPECT_EQ(PrepareQuery("docs summary").ScoreName("summary.txt", "/docs/summary.txt").Tier, TierPath);
  // Nothing to score: every name matches.
  s = PrepareQuery("\"*\"").ScoreName("anything", "/anything");
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Score, 0);
  EXPECT_EQ(s.Tier, TierName);
}

TEST(ScoreNameTest, ExactAndPrefixTiers) {
  EXPECT_EQ(classifyExactPrefix("annual report", "Annual_Report.pdf"), std::make_pair(TierExact, true));
  EXPECT_EQ(classifyExactPrefix("annual report", "Annual Report 2024.pdf"), std::make_pair(TierPrefix, true));
  EXPECT_FALSE(classifyExactPrefix("report", "Annual Report.pdf").second);
  EXPECT_FALSE(classifyExactPrefix("...", "x").second);
  EXPECT_EQ(classifyExactPrefix("bashrc", ".bashrc").first, TierExact);
}

TEST(FallbackTest, PlansAndRanks) {
  auto f = PlanFallback("Report report ANNUAL q3");
  EXPECT_EQ(f.Words, (std::vector<std::string>{"report", "annual", "q3"}));
  EXPECT_EQ(f.Match().Words, (std::vector<std::string>{"report", "annual", "q3"}));
  EXPECT_EQ(f.Match().Runs, std::vector<std::string>{});  // all plain
  EXPECT_EQ(f.Match().Prefer, "report");

  // Words that need folding give their longest plain run to the store.
  auto g = PlanFallback("münchen istanbul");
  EXPECT_EQ(g.Match().Words, (std::vector<std::string>{"istanbul", "münchen"}));
  EXPECT_EQ(g.Match().Runs, (std::vector<std::string>{"stanbul", "nchen"}));

  // No words: the folded needle alone, and every candidate is accepted.
  auto h = PlanFallback(" -- ");
  EXPECT_TRUE(h.Words.empty());
  EXPECT_EQ(h.Match().Words, std::vector<std::string>{"--"});
  EXPECT_TRUE(h.Accepts("x", "/x"));
  EXPECT_EQ(h.Rank("x", "/x"), TierName);
  EXPECT_EQ(h.Score("x", "/x"), 0);
  EXPECT_TRUE(PlanFallback("   ").Match().Words.empty());

  auto r = PlanFallback("report");
  EXPECT_EQ(r.Rank("report.pdf", "/a/report.pdf"), TierExact);
  EXPECT_EQ(r.Rank("report 2024.pdf", "/report 2024.pdf"), TierPrefix);
  EXPECT_EQ(r.Rank("my report.pdf", "/my report.pdf"), TierName);
  EXPECT_EQ(r.Rank("notes.txt", "/report/notes.txt"), TierPath);
  EXPECT_EQ(r.Rank("other.txt", "/other.txt"), TierFuzzy);
  EXPECT_FALSE(r.Accepts("other.txt", "/other.txt"));

  std::vector<std::string> many;
  for (int i = 0; i < 40; i++) many.push_back("w" + std::to_string(i));
  EXPECT_EQ(PlanFallback(base::Join(many, " ")).Match().Words.size(), 32u);
}

TEST(FuzzinessTest, AllowedEditsGrowWithTheWord) {
  struct Case {
    const char* word;
    int want;
  } cases[] = {{"1234567890", 0}, {"٣٤٥٦٧", 0}, {"rep", 0}, {"kış", 0}, {"plan", 1},
               {"reports", 1},    {"planning", 2}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(fuzzinessFor(c.word), c.want) << c.word;
  EXPECT_TRUE(containsAll("annual report 2024", {"report", "", "annual"}));
  EXPECT_FALSE(containsAll("annual report", {"report", "budget"}));
  EXPECT_TRUE(containsAll("anything", {}));
}

TEST(NameMatcherTest, WordsMustOccurAndScore) {
  struct Case {
    const char* query;
    const char* name;
    bool want;
  } cases[] = {
      {"annual report", "Annual_Report-2024.txt", true},
      {"report annual", "Annual_Report-2024.txt", true},
      {"annual report", "annual.txt", false},
      // The words occur, but a typed separator must also score.
      {"annual-report", "Annual Report.pdf", false},
      {"annual-report", "annual-report.pdf", true},
      {"KIŞ", "kış raporu.txt", true},
      {"kış", "kis raporu.txt", false},
      // A soft hyphen inside a word is no separator.
      {"plan", "pl\u00ADan.txt", true},
      // No words: the folded text itself must occur.
      {"***", "anything.txt", false},
      {"***", "a***b.txt", true},
      {"", "anything", true},
      {"*.tx*", "notes.txt", true},
      {"*.tx*", "notes.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NewNameMatcher(c.query).Match(c.name), c.want) << c.query << " / " << c.name;
}

}  // namespace
}  // namespace tavmo::search
