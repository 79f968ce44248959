#include "lib/fts/fts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/testdir.h"

namespace tavmo::fts {
namespace {

struct scratchDir {
  std::filesystem::path path = base::MakeTestDir("fts");
  ~scratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(Fts, EditDistanceCountsSwapsAsOneEditAndStopsPastTheLimit) {
  struct Case {
    std::u32string a, b;
    int max, want;
  } cases[] = {
      {U"report", U"report", 2, 0},  {U"reprot", U"report", 1, 1},  {U"anual", U"annual", 1, 1},
      {U"rapor", U"report", 1, 2},   {U"kış", U"kis", 2, 2},        {U"", U"abc", 2, 3},
      {U"abcdefgh", U"a", 2, 3},     {U"abcd", U"acbd", 1, 1},      {U"abc", U"xyz", 5, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b, c.max), c.want) << std::string(c.a.begin(), c.a.end());
    EXPECT_EQ(EditDistance(c.b, c.a, c.max), c.want) << "symmetric";
  }
}

TEST(Fts, QuotingKeepsTypedTextOutOfTheQuerySyntax) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("\" OR content:*"), "\"\"\" OR content:*\"");
  EXPECT_EQ(GlobLiteral("a*b?c[d"), "a[*]b[?]c[[]d");
}

TEST(Fts, WordsDropStopWordsAndMatchWhatColumnsIndex) {
  scratchDir dir;
  auto c = Conn::Open((dir.path / "t.db").string(), true);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Terms("The Annual REPORT of these Plans, Ünïcode"),
            (std::vector<std::string>{"annual", "report", "plans", "ünïcode"}));
  EXPECT_TRUE((*c)->Terms("the and of").empty());
  ASSERT_TRUE((*c)->Exec("CREATE VIRTUAL TABLE t USING fts5(x, tokenize='words')"));
  ASSERT_TRUE((*c)->Exec("INSERT INTO t(rowid, x) VALUES (1, 'The Annual Report')"));
  auto count = [&](const std::string& match) {
    auto st = (*c)->Prepare("SELECT count(*) FROM t WHERE t MATCH ?1");
    EXPECT_TRUE(st);
    st->Bind(1, match);
    return st->Step() ? st->Int(0) : -1;
  };
  EXPECT_EQ(count(Quote("annual")), 1);
  EXPECT_EQ(count(Quote("ANNUAL report")), 1);
  EXPECT_EQ(count(Quote("repor")), 0);
}

TEST(Fts, StopWordsAreTheListedLowerCaseWordsOnly) {
  for (std::string_view w : {"a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "if", "in", "into", "is",
                             "it", "no", "not", "of", "on", "or", "such", "that", "the", "their", "then", "there",
                             "these", "they", "this", "to", "was", "will", "with"}) {
    EXPECT_TRUE(StopWord(w)) << w;
  }
  for (std::string_view w : {"", "b", "ann", "th", "thes", "therein", "with ", "The", "A", "z", "was1", "ä", "0"}) {
    EXPECT_FALSE(StopWord(w)) << w;
  }
}

TEST(Fts, NameRankWeighsStartsRarityAndColumns) {
  scratchDir dir;
  auto c = Conn::Open((dir.path / "t.db").string(), true);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Exec("CREATE VIRTUAL TABLE t USING fts5(x, y, tokenize='words')"));
  ASSERT_TRUE((*c)->Exec("INSERT INTO t(rowid, x, y) VALUES (1, 'notes plan', ''), (2, 'plan notes', ''), "
                         "(3, 'draft common', ''), (4, 'draft rare', ''), (5, 'draft mark', ''), "
                         "(6, '', 'draft mark')"));
  // The rows that match, best first by the name ranking.
  auto order = [&](const std::string& match, const std::string& counts, const std::string& weights) {
    auto st = (*c)->Prepare("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY " + std::string(kNameRank) +
                            "(t, ?2" + weights + "), rowid");
    EXPECT_TRUE(st) << st.error().message();
    std::vector<int64_t> out;
    if (!st) return out;
    st->Bind(1, match).Bind(2, counts);
    while (st->Step()) out.push_back(st->Int(0));
    EXPECT_TRUE(st->Status()) << st->Status().error().message();
    return out;
  };
  using ids = std::vector<int64_t>;
  // A field that begins with the word ranks first, whichever row is older.
  EXPECT_EQ(order("x : \"plan\"", "2", ""), (ids{2, 1}));
  // The counts given, not the engine's own, say which word is rare: each
  // word here is held by one row.
  EXPECT_EQ(order("x : (\"common\" OR \"rare\")", "5 1", ""), (ids{4, 3}));
  EXPECT_EQ(order("x : (\"common\" OR \"rare\")", "1 5", ""), (ids{3, 4}));
  // Missing or unreadable counts still rank every match.
  EXPECT_EQ(order("x : (\"common\" OR \"rare\")", "", ""), (ids{3, 4}));
  EXPECT_EQ(order("x : (\"common\" OR \"rare\")", "junk", ""), (ids{3, 4}));
  // Column weights follow the counts, and a phrase's own factors (how many
  // clauses asked for it in each column) multiply them.
  EXPECT_EQ(order("\"mark\"", "2", ", 1.0, 4.0"), (ids{6, 5}));
  EXPECT_EQ(order("\"mark\"", "2", ", 4.0, 1.0"), (ids{5, 6}));
  EXPECT_EQ(order("\"mark\"", "2:1,5", ", 4.0, 1.0"), (ids{6, 5}));
  EXPECT_EQ(order("\"mark\"", "2:,5", ", 4.0, 1.0"), (ids{6, 5})) << "an empty factor is 1";
  // One phrase over a column set ranks as the same phrase asked once per
  // column.
  EXPECT_EQ(order("{x y} : \"mark\"", "2:1,5", ", 4.0, 1.0"), (ids{6, 5}));
  EXPECT_EQ(order("x : \"mark\" OR y : \"mark\"", "2 2:1,5", ", 4.0, 1.0"), (ids{6, 5}));
}

TEST(Fts, NameTopListsWhatNameRankOrdersWithItsTotal) {
  scratchDir dir;
  auto c = Conn::Open((dir.path / "t.db").string(), true);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Exec("CREATE VIRTUAL TABLE t USING fts5(x, y, tokenize='words')"));
  // Rows holding one word or both, at the start or not, in either column.
  ASSERT_TRUE((*c)->Exec("INSERT INTO t(rowid, x, y) VALUES (1, 'a plan', 'memo'), (2, 'memo plan', ''), "
                         "(3, 'plan', 'plan'), (4, 'other', 'a memo'), (5, 'plan memo', 'plan'), (6, 'none', ''), "
                         "(7, 'memo', 'memo plan')"));
  const std::string match = "{x y} : \"plan\" OR x : \"memo\"";
  const std::string phrases = "5:1,3 4", weights = ", 2.0, 1.0";
  std::vector<int64_t> ranked;
  {
    auto st = (*c)->Prepare("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY " + std::string(kNameRank) + "(t, ?2" +
                            weights + "), rowid");
    ASSERT_TRUE(st) << st.error().message();
    st->Bind(1, match).Bind(2, phrases);
    while (st->Step()) ranked.push_back(st->Int(0));
  }
  ASSERT_EQ(ranked.size(), 5u);
  auto top = [&](int64_t limit) {
    auto st = (*c)->Prepare("SELECT " + std::string(kNameTop) + "(t, ?2, ?3" + weights +
                            ") FROM t WHERE t MATCH ?1 LIMIT 1");
    EXPECT_TRUE(st) << st.error().message();
    std::vector<int64_t> ids;
    if (!st) return ids;
    st->Bind(1, match).Bind(2, phrases).Bind(3, limit);
    EXPECT_TRUE(st->Step());
    std::istringstream in{std::string(st->Text(0))};
    int64_t total = 0;
    in >> total;
    EXPECT_EQ(total, 5);
    int64_t id = 0;
    double score = 0, last = 1e300;
    while (in >> id >> score) {
      EXPECT_LE(score, last);
      last = score;
      ids.push_back(id);
    }
    return ids;
  };
  EXPECT_EQ(top(10), ranked);
  EXPECT_EQ(top(3), std::vector<int64_t>(ranked.begin(), ranked.begin() + 3));
  EXPECT_TRUE(top(0).empty());
}

TEST(Fts, OpeningWithoutCreateRefusesAMissingFile) {
  scratchDir dir;
  auto c = Conn::Open((dir.path / "missing.db").string(), false);
  ASSERT_FALSE(c);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "missing.db"));
}

}  // namespace
}  // namespace tavmo::fts
