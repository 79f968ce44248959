#include "content/search/disk_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "content/search/search_testing.h"

namespace tavmo::search {
namespace {

namespace fs = std::filesystem;

struct scratchDir : searchtest::ScratchDir {
  scratchDir() : ScratchDir("search-index") {}
};

using searchtest::Node;

// A statement on the index's own tables (meta, side), outside the engine.
void rawSQL(const fs::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "index.db").c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::vector<std::string> names(DiskIndex& ix, const std::vector<model::Node>& nodes, const std::string& q,
                               const Filter& f = {}, int limit = 50) {
  auto page = ix.SearchPage(base::Background(), q, limit, "name", f);
  EXPECT_TRUE(page) << q << ": " << page.error().message();
  std::vector<std::string> out;
  if (!page) return out;
  for (const auto& h : page->Hits)
    for (const auto& n : nodes)
      if (n.ID == h.NodeID) out.push_back(n.Name);
  return out;
}

TEST(DiskIndex, WithoutAPathEveryCallIsAHarmlessNoOp) {
  auto ix = Open("");
  ASSERT_TRUE(ix);
  EXPECT_FALSE((*ix)->Enabled());
  EXPECT_TRUE((*ix)->IndexNodes(base::Background(), {Node(1, "/a.txt")}));
  EXPECT_TRUE((*ix)->DeleteNode(base::Background(), 1));
  auto page = (*ix)->SearchPage(base::Background(), "a", 10, "all", {});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Hits.empty());
  EXPECT_FALSE(page->More);
}

// The statistics' last change follows the writes, not the index's birth.
TEST(DiskIndex, LastUpdatedFollowsTheWrites) {
  scratchDir d;
  auto ix = Open((d.path / "idx").string());
  ASSERT_TRUE(ix) << ix.error().message();
  IndexStats before = (*ix)->Stats();
  EXPECT_EQ(before.LastUpdated, before.LastBuilt);
  // A write in a later second than the index was made in.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const base::Time writing = base::Now();
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), {Node(1, "/a.txt")}));
  IndexStats after = (*ix)->Stats();
  EXPECT_EQ(after.LastBuilt, before.LastBuilt);
  auto updated = base::ParseRFC3339(after.LastUpdated);
  ASSERT_TRUE(updated) << after.LastUpdated;
  EXPECT_GE(*updated, std::chrono::floor<std::chrono::seconds>(writing)) << after.LastUpdated;
  EXPECT_NE(after.LastUpdated, before.LastBuilt);
}

TEST(DiskIndex, OpenCreatesAPrivateStampedDirectoryAndRefusesAForeignOne) {
  scratchDir d;
  const fs::path p = d.path / "idx";
  {
    auto ix = Open(p.string());
    ASSERT_TRUE(ix) << ix.error().message();
    EXPECT_TRUE((*ix)->Enabled());
    EXPECT_FALSE((*ix)->NeedsRebuild());
    IndexStats st = (*ix)->Stats();
    EXPECT_EQ(st.DocCount, 0u);
    EXPECT_EQ(st.Files, 0u);
    EXPECT_EQ(st.Folders, 0u);
    EXPECT_FALSE(st.LastUpdated.empty());
    EXPECT_TRUE(st.LastUpdated.ends_with("Z")) << st.LastUpdated;
    EXPECT_FALSE(st.LastRebuildAt);
    EXPECT_GT(st.SizeBytes, 0);
    EXPECT_TRUE((*ix)->Close());
    EXPECT_TRUE((*ix)->Close());
    EXPECT_FALSE((*ix)->Enabled());
  }
  struct stat info {};
  ASSERT_EQ(::stat(p.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A folder that is not an index is never turned into a fresh one.
  const fs::path other = d.path / "photos";
  fs::create_directories(other);
  auto wrong = Open(other.string());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("is not a search index"), std::string::npos) << wrong.error().message();
  EXPECT_TRUE(fs::is_empty(other));
}

TEST(DiskIndex, AnotherSchemaStampAsksForARebuild) {
  struct Case {
    const char* stamp;  // nullptr: no stamp at all
    bool stale;
    const char* found;
  } cases[] = {{"5", false, ""}, {nullptr, true, "1 (pre-0.29, unstamped)"}, {"55", true, "55"}, {"4", true, "4"}};
  for (const auto& c : cases) {
    scratchDir d;
    const fs::path p = d.path / "idx";
    {
      auto ix = Open(p.string());
      ASSERT_TRUE(ix);
      ASSERT_TRUE((*ix)->IndexNodes(base::Background(), {Node(1, "/Plan.txt")}));
    }
    rawSQL(p, c.stamp ? "UPDATE meta SET value = '" + std::string(c.stamp) + "' WHERE key = 'tavmo:index_schema'"
                      : "DELETE FROM meta WHERE key = 'tavmo:index_schema'");
    auto ix = Open(p.string());
    ASSERT_TRUE(ix);
    EXPECT_EQ((*ix)->NeedsRebuild(), c.stale) << (c.stamp ? c.stamp : "none");
    EXPECT_EQ((*ix)->FoundSchema(), c.found);
    EXPECT_EQ((*ix)->Stats().NeedsRebuild, c.stale);
    // A stale index keeps answering.
    EXPECT_EQ(names(**ix, {Node(1, "/Plan.txt")}, "plan"), std::vector<std::string>{"Plan.txt"});
  }
}

TEST(DiskIndex, TheContentHookHearsOfChangedFilesOnly) {
  scratchDir d;
  auto ix = Open((d.path / "idx").string());
  ASSERT_TRUE(ix);
  // One call a write, naming the files of that write it must extract.
  std::vector<std::vector<int64_t>> asked;
  (*ix)->SetContentHook([&](const base::Context&, std::vector<model::Node> ns) {
    std::vector<int64_t> ids;
    for (const auto& n : ns) ids.push_back(n.ID);
    asked.push_back(ids);
  });
  std::vector<model::Node> nodes = {Node(1, "/a.txt", "file", "e1"), Node(2, "/docs", "dir")};
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), nodes));
  // Nothing was extracted yet, so the file is asked for again; the folder
  // never is.
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), nodes));
  EXPECT_EQ(asked, (std::vector<std::vector<int64_t>>{{1}, {1}}));
  // Once its text is stored, an unchanged file is not asked for; a write
  // of it beside new files asks for the new ones together; a write of
  // nothing new asks nothing.
  ASSERT_TRUE((*ix)->IndexNodeContent(base::Background(), nodes[0], "words"));
  asked.clear();
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), {nodes[0], Node(3, "/b.txt", "file", "e3"),
                                                     Node(4, "/c.txt", "file", "e4"), nodes[1]}));
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), nodes));
  EXPECT_EQ(asked, (std::vector<std::vector<int64_t>>{{3, 4}}));
  IndexStats st = (*ix)->Stats();
  EXPECT_EQ(st.DocCount, 4u);
  EXPECT_EQ(st.Files, 3u);
  EXPECT_EQ(st.Folders, 1u);
}

TEST(DiskIndex, NamesRankByTierAndTypedSyntaxIsOnlyText) {
  scratchDir d;
  auto ix = Open((d.path / "idx").string());
  ASSERT_TRUE(ix);
  std::vector<model::Node> nodes = {
      Node(1, "/Annual_Report-2024.txt"), Node(2, "/misc/my-report.pdf"), Node(3, "/Report.pdf"),
      Node(4, "/reports/2023/q1.txt"),    Node(5, "/The"),                Node(6, "/Kış raporu.odt"),
      Node(7, "/budget", "dir"),
  };
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), nodes));
  struct Case {
    std::string q;
    std::vector<std::string> want;
  } cases[] = {
      {"report", {"Report.pdf", "my-report.pdf", "Annual_Report-2024.txt", "q1.txt"}},
      {"annual report", {"Annual_Report-2024.txt"}},
      {"anual reprot", {"Annual_Report-2024.txt"}},
      {"raporu", {"Kış raporu.odt"}},
      {"kış", {"Kış raporu.odt"}},
      {"budget", {"budget"}},
      {"The", {}},
      {"\" OR content:*", {}},
      {"name:report", {}},
      {"NEAR(report annual)", {}},
      {"*", {}},
      {"[", {}},
      {"\\", {}},
      // Every typed word must score in the name, stop words too.
      {"report AND", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(**ix, nodes, c.q), c.want) << c.q;
  }
  // Every scope survives syntax.
  for (const char* scope : {"name", "content", "all"}) {
    EXPECT_TRUE((*ix)->SearchPage(base::Background(), "\" OR content:* NOT", 10, scope, {})) << scope;
  }
}

TEST(DiskIndex, FiltersAndLimitsShapeThePage) {
  scratchDir d;
  auto ix = Open((d.path / "idx").string());
  ASSERT_TRUE(ix);
  std::vector<model::Node> nodes;
  for (int i = 1; i <= 600; i++) nodes.push_back(Node(i, "/plans/plan-" + std::to_string(i) + ".txt"));
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), nodes));

  auto page = (*ix)->SearchPage(base::Background(), "plan", 50, "name", {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Hits.size(), 50u);
  EXPECT_TRUE(page->More);
  auto all = (*ix)->SearchPage(base::Background(), "plan", 0, "name", {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Hits.size(), 50u) << "a limit below 1 means 50";

  Filter none;
  none.Restrict = true;
  EXPECT_TRUE(names(**ix, nodes, "plan", none).empty());

  Filter only;
  only.Restrict = true;
  only.IncludeIDs = {7, 8, 9};
  only.ExcludeIDs = {8};
  EXPECT_EQ(names(**ix, nodes, "plan", only), (std::vector<std::string>{"plan-7.txt", "plan-9.txt"}));

  Filter odd;
  odd.Accept = [](int64_t id) { return id % 2 == 1; };
  auto hits = (*ix)->SearchPage(base::Background(), "plan-1", 20, "all", odd);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->Hits.empty());
  for (const auto& h : hits->Hits) EXPECT_EQ(h.NodeID % 2, 1) << h.NodeID;
  EXPECT_EQ(hits->Hits.front().NodeID, 1);

  // Many names sharing a fragment: the expansion is capped, the page
  // still answers.
  auto frag = (*ix)->SearchPage(base::Background(), "lan", 50, "name", {});
  ASSERT_TRUE(frag) << frag.error().message();
  EXPECT_EQ(frag->Hits.size(), 50u);
}

TEST(DiskIndex, ARareWordKeepsItsPlaceAmongManyCommonNames) {
  scratchDir d;
  auto ix = Open((d.path / "idx").string());
  ASSERT_TRUE(ix);
  // 600 names begin with the common word; the one name that holds the rare
  // word spells the common one only letter by letter across two words.
  std::vector<model::Node> nodes;
  for (int i = 1; i <= 600; i++) nodes.push_back(Node(i, "/docs/archive_" + std::to_string(i) + ".txt"));
  nodes.push_back(Node(701, "/docs/arch-hive 87338.pdf"));
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), nodes));
  // Any word of the query finds a name, so the common word alone matches
  // far more names than the page reads; the rare one must still count.
  auto page = (*ix)->SearchPage(base::Background(), "archive 87338", 50, "name", {});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Hits.size(), 1u);
  EXPECT_EQ(page->Hits[0].NodeID, 701);
  EXPECT_EQ(page->Hits[0].Tier, TierName);
}

TEST(DiskIndex, AnOpenPageAndARestrictedOneRankAlike) {
  scratchDir d;
  auto ix = Open((d.path / "idx").string());
  ASSERT_TRUE(ix);
  // Names that hold the word at the start, later, in the folder only, in
  // the normalised name only, or not at all.
  std::vector<model::Node> nodes;
  const char* const shapes[] = {"/plans/plan-{}.txt", "/a/b-plan-{}.txt", "/plan/x-{}.pdf",
                                "/m/Plan_notes_{}.doc", "/m/planning-{}.txt", "/q/other-{}.txt"};
  Filter all;
  all.Restrict = true;
  for (int i = 0; i < 240; i++) {
    std::string path = shapes[i % 6];
    path.replace(path.find("{}"), 2, std::to_string(i));
    nodes.push_back(Node(i + 1, path));
    all.IncludeIDs.push_back(i + 1);
  }
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), nodes));
  for (const char* q : {"plan", "plann", "pla", "plan 1", "notes"}) {
    for (int limit : {5, 50}) {
      auto open = (*ix)->SearchPage(base::Background(), q, limit, "name", {});
      auto limited = (*ix)->SearchPage(base::Background(), q, limit, "name", all);
      ASSERT_TRUE(open && limited) << q;
      ASSERT_EQ(open->Hits.size(), limited->Hits.size()) << q << " " << limit;
      for (size_t i = 0; i < open->Hits.size(); i++) {
        EXPECT_EQ(open->Hits[i].NodeID, limited->Hits[i].NodeID) << q << " " << limit << " #" << i;
        EXPECT_EQ(open->Hits[i].Tier, limited->Hits[i].Tier) << q;
      }
      EXPECT_EQ(open->More, limited->More) << q << " " << limit;
    }
  }
}

TEST(DiskIndex, DeletesAndRenamesLeaveNoStaleTerms) {
  scratchDir d;
  auto ix = Open((d.path / "idx").string());
  ASSERT_TRUE(ix);
  std::vector<model::Node> nodes = {Node(1, "/Quarterly Notes.txt"), Node(2, "/Summary.txt")};
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), nodes));
  EXPECT_EQ(names(**ix, nodes, "arter"), std::vector<std::string>{"Quarterly Notes.txt"});
  nodes[0] = Node(1, "/Yearly Notes.txt");
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), {nodes[0]}));
  EXPECT_TRUE(names(**ix, nodes, "arter").empty());
  EXPECT_TRUE(names(**ix, nodes, "quartely").empty());
  EXPECT_EQ(names(**ix, nodes, "yearly"), std::vector<std::string>{"Yearly Notes.txt"});
  ASSERT_TRUE((*ix)->DeleteNode(base::Background(), 2));
  EXPECT_TRUE(names(**ix, nodes, "summary").empty());
  EXPECT_TRUE(names(**ix, nodes, "ummar").empty());
  EXPECT_EQ((*ix)->Stats().DocCount, 1u);
}

// The term list as stored: each term with its document count, and the
// terms its trigram table holds.
std::pair<std::map<std::string, int64_t>, std::vector<std::string>> termList(const fs::path& dir) {
  std::map<std::string, int64_t> counts;
  std::vector<std::string> grams;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((dir / "index.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT t.term, t.n, g.term FROM terms t LEFT JOIN term_grams g ON g.rowid = t.id",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string term = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    counts[term] = sqlite3_column_int64(st, 1);
    if (const auto* g = sqlite3_column_text(st, 2)) grams.emplace_back(reinterpret_cast<const char*>(g));
  }
  sqlite3_finalize(st);
  int64_t orphans = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM term_grams WHERE rowid NOT IN (SELECT id FROM terms)", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    orphans = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(orphans, 0) << "trigram rows without a term";
  std::sort(grams.begin(), grams.end());
  return {counts, grams};
}

TEST(DiskIndex, TheTermListCountsEachDocumentOnceThroughRewritesAndDeletes) {
  scratchDir d;
  const fs::path p = d.path / "idx";
  auto ix = Open(p.string());
  ASSERT_TRUE(ix);
  // One batch: node 1 twice (the second version wins), a name that is not
  // the last part of its path, and a term shared by two documents.
  model::Node odd = Node(3, "/misc/blob.bin");
  odd.Name = "Label Odd.txt";
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(),
                                {Node(1, "/Alpha plan.txt"), Node(2, "/Beta plan.txt"), Node(1, "/Gamma.txt"), odd}));
  using Counts = std::map<std::string, int64_t>;
  auto [counts, grams] = termList(p);
  EXPECT_EQ(counts, (Counts{{"beta", 1}, {"bin", 1}, {"blob", 1}, {"gamma", 1}, {"label", 1}, {"misc", 1},
                            {"odd", 1}, {"plan", 1}, {"txt", 3}}));
  std::vector<std::string> keys;
  for (const auto& [t, n] : counts) keys.push_back(t);
  EXPECT_EQ(grams, keys);
  EXPECT_EQ(names(**ix, {Node(1, "/Gamma.txt")}, "gamma"), std::vector<std::string>{"Gamma.txt"});
  EXPECT_TRUE(names(**ix, {Node(1, "/Gamma.txt")}, "alpha").empty());

  // A rename moves the counts; a delete drops terms no document holds.
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), {Node(2, "/Gamma plan.txt")}));
  ASSERT_TRUE((*ix)->DeleteNode(base::Background(), 3));
  std::tie(counts, grams) = termList(p);
  EXPECT_EQ(counts, (Counts{{"gamma", 2}, {"plan", 1}, {"txt", 2}}));
  EXPECT_EQ(grams, (std::vector<std::string>{"gamma", "plan", "txt"}));
  ASSERT_TRUE((*ix)->DeleteNodes(base::Background(), {1, 2}));
  std::tie(counts, grams) = termList(p);
  EXPECT_TRUE(counts.empty());
  EXPECT_TRUE(grams.empty());
}

TEST(DiskIndex, ANewTermKeepsItsTrigramsWhenTheNewestTermLeavesInTheSameBatch) {
  scratchDir d;
  const fs::path p = d.path / "idx";
  auto ix = Open(p.string());
  ASSERT_TRUE(ix);
  // "yankee" is the newest term of the list; the rewrite drops it and
  // brings "zulu", which sorts after it, in one batch.
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), {Node(1, "/yankee.txt")}));
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), {Node(1, "/zulu.txt")}));
  auto [counts, grams] = termList(p);
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"txt", 1}, {"zulu", 1}}));
  EXPECT_EQ(grams, (std::vector<std::string>{"txt", "zulu"}));
  const std::vector<model::Node> now = {Node(1, "/zulu.txt")};
  EXPECT_EQ(names(**ix, now, "ulu"), std::vector<std::string>{"zulu.txt"});
  EXPECT_TRUE(names(**ix, now, "ankee").empty());
}

TEST(DiskIndex, ATrashedTreeLeavesInOneWriteWithItsTerms) {
  scratchDir d;
  auto ix = Open((d.path / "idx").string());
  ASSERT_TRUE(ix);
  std::vector<model::Node> nodes = {Node(1, "/plans", "dir"), Node(2, "/plans/Budget.txt"),
                                    Node(3, "/plans/inner/Budget draft.txt"), Node(4, "/Budget kept.txt")};
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), nodes));
  ASSERT_EQ(names(**ix, nodes, "budget").size(), 3u);
  // Ids without a document (99) are passed over, not refused.
  ASSERT_TRUE((*ix)->DeleteNodes(base::Background(), {1, 2, 3, 99}));
  EXPECT_EQ(names(**ix, nodes, "budget"), std::vector<std::string>{"Budget kept.txt"});
  EXPECT_TRUE(names(**ix, nodes, "draft").empty());
  EXPECT_TRUE(names(**ix, nodes, "plans").empty());
  EXPECT_EQ((*ix)->Stats().DocCount, 1u);
  EXPECT_TRUE((*ix)->DeleteNodes(base::Background(), {}));
}

TEST(DiskIndex, SnippetsAreEscapedAroundTheirMarks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a \x01" "b\x02 & c", "a «b» &amp; c"},
      {"  <script>\n\n\x01x\x02  </script> ", "&lt;script&gt; «x» &lt;/script&gt;"},
      {"it's \"quoted\"", "it&#39;s &#34;quoted&#34;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plainSnippet(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavmo::search

namespace tavmo::search {
namespace {

// The documents the index file holds now, read beside the engine.
int64_t storedDocs(const fs::path& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "index.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  int64_t n = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM side", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Rows handed over to be indexed soon are found by the very next search,
// typos included, and a later write or removal of one of them wins over
// what waits; the writer writes them by itself, and a close writes the
// rest.
TEST(DiskIndex, NodesIndexedSoonAreFoundAtOnceAndNewerWritesWin) {
  scratchDir d;
  fs::path dir = d.path / "idx";
  auto ix = Open(dir.string());
  ASSERT_TRUE(ix) << ix.error().message();
  std::vector<model::Node> nodes = {Node(1, "/reports/quarterly-budget.xlsx"), Node(2, "/reports/holiday.png"),
                                    Node(3, "/reports/old-name.txt")};
  (*ix)->IndexNodesSoon(base::Background(), nodes);
  EXPECT_EQ(names(**ix, nodes, "quarterly"), std::vector<std::string>{"quarterly-budget.xlsx"});
  EXPECT_EQ(names(**ix, nodes, "quartely"), std::vector<std::string>{"quarterly-budget.xlsx"});  // a typo

  model::Node renamed = Node(3, "/reports/new-name.txt");
  (*ix)->IndexNodesSoon(base::Background(), {Node(2, "/reports/holiday.png")});
  ASSERT_TRUE((*ix)->DeleteNode(base::Background(), 2));
  (*ix)->IndexNodesSoon(base::Background(), {Node(3, "/reports/old-name.txt")});
  ASSERT_TRUE((*ix)->IndexNodes(base::Background(), {renamed}));
  std::vector<model::Node> now = {nodes[0], nodes[1], renamed};
  EXPECT_TRUE(names(**ix, now, "holiday").empty());
  EXPECT_TRUE(names(**ix, now, "old").empty());
  EXPECT_EQ(names(**ix, now, "new"), std::vector<std::string>{"new-name.txt"});

  // Without a search the writer writes them within a moment.
  (*ix)->IndexNodesSoon(base::Background(), {Node(4, "/reports/alone.txt")});
  int64_t stored = 0;
  for (int i = 0; i < 200 && (stored = storedDocs(dir)) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stored, 3);

  (*ix)->IndexNodesSoon(base::Background(), {Node(5, "/reports/last-one.txt")});
  ASSERT_TRUE((*ix)->Close());
  auto reopened = Open(dir.string());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(names(**reopened, {Node(5, "/reports/last-one.txt")}, "last"), std::vector<std::string>{"last-one.txt"});
}

}  // namespace
}  // namespace tavmo::search
