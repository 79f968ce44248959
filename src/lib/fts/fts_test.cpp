#include "lib/fts/fts.h"

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(Fts, OpeningWithoutCreateRefusesAMissingFile) {
  scratchDir dir;
  auto c = Conn::Open((dir.path / "missing.db").string(), false);
  ASSERT_FALSE(c);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "missing.db"));
}

}  // namespace
}  // namespace tavmo::fts
