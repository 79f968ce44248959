// The node name search and the tv_match / tv_rank SQL functions.
#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/node_search.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

class SearchTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s = MakeStorage("docs").ID;
  }
  std::vector<std::string> Search(std::vector<std::string> words, std::string prefer = "",
                                  std::vector<std::string> runs = {}, int64_t limit = 0, int64_t storage = 0) {
    model::NameMatch m{std::move(words), std::move(runs), std::move(prefer)};
    auto r = store->SearchNodes(ctx, storage ? storage : s, m, limit);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    for (const auto& n : r.value_or(std::vector<model::Node>{})) out.push_back(n.Name);
    return out;
  }
  int64_t SqlInt(std::string_view q) {
    int64_t v = -1;
    auto st = db_.QueryRow(ctx, q).Scan(v);
    EXPECT_TRUE(st) << q << ": " << st.error().message();
    return v;
  }
  int64_t s = 0;
};

// The SQL functions exist on SQLite only.
class SqliteNameFunctions : public SearchTest {};

TEST_F(SqliteNameFunctions, RankMatchAndTheirErrors) {
  struct Case {
    const char* q;
    int64_t want;
  } cases[] = {
      {"SELECT tv_rank('Report.PDF', 'report')", 0},
      {"SELECT tv_rank('report-2024.pdf', 'report')", 1},
      {"SELECT tv_rank('old report.pdf', 'report')", 2},
      {"SELECT tv_rank('reports.pdf', 'report')", 1},
      {"SELECT tv_match('Quarterly Report', 'report', 'quart')", 1},
      {"SELECT tv_match('Quarterly Report', 'report', 'annual')", 0},
      {"SELECT tv_match(NULL, '')", 1},
      {"SELECT tv_match(NULL, 'a')", 0},
      {"SELECT tv_match('KİTAP', 'i')", 1},
      {"SELECT tv_match('x', NULL)", 1},
      {"SELECT tv_match(CAST('İstanbul' AS BLOB), 'istanbul')", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlInt(c.q), c.want) << c.q;
  struct Bad {
    const char* q;
    const char* msg;
  } bad[] = {{"SELECT tv_match('x')", "tv_match: want a name and at least one word"},
             {"SELECT tv_match('x', 5)", "tv_match: cannot read int64"},
             {"SELECT tv_rank(1.5, 'x')", "tv_rank: cannot read float64"}};
  for (const auto& b : bad) {
    int64_t v = 0;
    auto st = db_.QueryRow(ctx, b.q).Scan(v);
    ASSERT_FALSE(st) << b.q;
    EXPECT_NE(st.error().message().find(b.msg), std::string::npos) << st.error().message();
  }
}

TEST(NameSearchText, PlainTextAndRunPatterns) {
  EXPECT_TRUE(plainText("report2024"));
  EXPECT_FALSE(plainText("kit"));
  EXPECT_FALSE(plainText("a b"));
  EXPECT_FALSE(plainText("café"));
  EXPECT_EQ(mysqlRunPattern("Ab9"), "[aA][bB]9");
  EXPECT_EQ(mysqlRunPattern("a.b*(%_)\\"), "[aA]\\.[bB]\\*\\(\\%\\_\\)\\\\");
  EXPECT_EQ(mysqlRunPattern("Ölç"), "Ö[lL]ç");
}

TEST_F(SearchTest, RanksExactThenPrefixThenTheRest) {
  for (auto name : {"old-report.doc", "reports-2024.xlsx", "Report", "report.pdf", "unrelated.txt"})
    MakeNode(s, std::string("/") + name);
  EXPECT_EQ(Search({"report"}, "Report"),
            (std::vector<std::string>{"Report", "report.pdf", "reports-2024.xlsx", "old-report.doc"}));
  // No ranking text: by name.
  EXPECT_EQ(Search({"REPORT"}),
            (std::vector<std::string>{"Report", "old-report.doc", "report.pdf", "reports-2024.xlsx"}));
}

TEST_F(SearchTest, FoldedWordsAndRankingText) {
  for (auto name : {"İstanbul.jpg", "istanbul 2.jpg", "Kitap.pdf", "my istanbul", "paris.jpg", "Ölçü.png", "İnvoice.pdf"})
    MakeNode(s, std::string("/") + name);
  // "istanbul" begins with i: every candidate goes through tv_rank.
  EXPECT_EQ(Search({"ISTANBUL"}, "istanbul"),
            (std::vector<std::string>{"İstanbul.jpg", "istanbul 2.jpg", "my istanbul"}));
  EXPECT_EQ(Search({"kit"}), (std::vector<std::string>{"Kitap.pdf"}));
  EXPECT_EQ(Search({"invoice"}), (std::vector<std::string>{"İnvoice.pdf"}));
  // Runs are not folded: letters outside ASCII match only in their case.
  EXPECT_TRUE(Search({"png"}, "", {"ölç"}).empty());
  EXPECT_EQ(Search({"png"}, "", {"Ölç"}), (std::vector<std::string>{"Ölçü.png"}));
  EXPECT_EQ(Search({"png"}, "", {"ü.PNG"}), (std::vector<std::string>{"Ölçü.png"})) << "ASCII letters in any case";
  EXPECT_TRUE(Search({"png"}, "", {"u.png"}).empty());
  EXPECT_EQ(Search({"ölçü"}), (std::vector<std::string>{"Ölçü.png"}));
}

TEST_F(SearchTest, EscapingLimitsAndScope) {
  for (auto name : {"50% off", "500 off", "a_b", "axb"}) MakeNode(s, std::string("/") + name);
  EXPECT_EQ(Search({"50%"}), (std::vector<std::string>{"50% off"}));
  EXPECT_EQ(Search({"a_b"}), (std::vector<std::string>{"a_b"}));
  // Runs too take their characters as they are.
  EXPECT_EQ(Search({"off"}, "", {"0% O"}), (std::vector<std::string>{"50% off"}));
  EXPECT_EQ(Search({"b"}, "", {"a_"}), (std::vector<std::string>{"a_b"}));
  EXPECT_TRUE(Search({"b"}, "", {"a.b"}).empty());
  EXPECT_TRUE(Search({"", ""}).empty());
  EXPECT_TRUE(Search({}).empty());
  for (int i = 0; i < 120; ++i) MakeNode(s, "/many" + std::to_string(i));
  EXPECT_EQ(Search({"many"}, "", {}, 0).size(), 100u);
  EXPECT_EQ(Search({"many"}, "", {}, -5).size(), 100u);
  EXPECT_EQ(Search({"many"}, "", {}, 7).size(), 7u);
  // Trashed rows and other storages never appear.
  model::Node gone = MakeNode(s, "/zebra");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, gone.ID));
  int64_t other = MakeStorage("other").ID;
  MakeNode(other, "/zebra2");
  EXPECT_TRUE(Search({"zebra"}).empty());
  EXPECT_EQ(Search({"zebra"}, "", {}, 0, other), (std::vector<std::string>{"zebra2"}));
}

}  // namespace
}  // namespace tavmo::db::sqlstore
