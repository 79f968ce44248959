#include <gtest/gtest.h>

#include "content/search/index.h"
#include "httpapi/handlers/fm/fm_testkit.h"

namespace tavmo::handlers::fm {
namespace {

using fm::test::ManagerTest;
using fm::test::TableACL;

// An index that answers fixed hits.
class FixedIndex final : public search::Index, public search::Searcher {
 public:
  std::vector<int64_t> hits;
  bool more = false;
  std::string scope;
  base::Status IndexNodes(const base::Context&, const std::vector<model::Node>&) override { return {}; }
  base::Status DeleteNode(const base::Context&, int64_t) override { return {}; }
  base::Result<search::HitPage> SearchPage(const base::Context&, std::string_view, int limit, std::string_view s,
                                           const search::Filter&) override {
    scope = std::string(s);
    search::HitPage p;
    for (auto id : hits) {
      if (static_cast<int>(p.Hits.size()) >= limit) break;
      search::Hit h;
      h.NodeID = id;
      p.Hits.push_back(h);
    }
    p.More = more;
    return p;
  }
};

class SearchTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    docs = MakeStorage("docs");
    other = MakeStorage("other");
    auto a = MakeNode(docs.ID, "/a", "dir");
    auto b = MakeNode(docs.ID, "/a/b", "dir", a.ID);
    report = MakeNode(docs.ID, "/a/b/Quarterly Report.txt", "file", b.ID, 10);
    auto c = MakeNode(docs.ID, "/c", "dir");
    plain = MakeNode(docs.ID, "/c/report.txt", "file", c.ID, 3);
    auto trash = MakeNode(docs.ID, "/.tavmo-trash", "dir");
    trashed = MakeNode(docs.ID, "/.tavmo-trash/1-abcdef__report.txt", "file", trash.ID, 3);
    elsewhere = MakeNode(other.ID, "/report notes.md", "file", std::nullopt, 4);
    MakeNode(docs.ID, "/unrelated.txt");
  }
  nlohmann::json Search(const std::string& query, int want = 200,
                        std::function<base::Context(base::Context)> decorate = {}) {
    auto rec = Get(&Manager::List, "/api/files/manager?q=search&" + query, Caller(), std::move(decorate));
    EXPECT_EQ(rec.code, want) << query << ": " << rec.body;
    return Body(rec);
  }
  static std::vector<std::string> Paths(const nlohmann::json& j) {
    std::vector<std::string> out;
    for (const auto& f : j["files"]) out.push_back(f["path"]);
    return out;
  }
  model::Storage docs, other;
  model::Node report, plain, trashed, elsewhere;
};

TEST_F(SearchTest, CatalogueNamesAnswerWithoutAnIndex) {
  // Ranked: the name that is the word itself first.
  auto j = Search("path=docs://a&filter=report");
  EXPECT_EQ(Paths(j), (std::vector<std::string>{"docs://c/report.txt", "docs://a/b/Quarterly Report.txt"}));
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["dirname"], "docs://a");
  EXPECT_EQ(j["adapter"], "docs");
  for (const auto& f : j["files"]) EXPECT_FALSE(f.contains("perm"));
  // q_filter when filter is empty.
  EXPECT_EQ(Paths(Search("path=docs://a&q_filter=quarterly")),
            (std::vector<std::string>{"docs://a/b/Quarterly Report.txt"}));
  // At the root of one of two visible storages the search spans both.
  auto root = Paths(Search("path=docs://&filter=report"));
  EXPECT_EQ(root.size(), 3u);
  EXPECT_NE(std::find(root.begin(), root.end(), "docs://c/report.txt"), root.end());
  EXPECT_NE(std::find(root.begin(), root.end(), "other://report notes.md"), root.end());
  // An empty filter is the folder's listing.
  auto listing = Search("path=docs://c&filter=");
  EXPECT_FALSE(listing.contains("truncated"));
  EXPECT_EQ(Paths(listing), (std::vector<std::string>{"docs://c/report.txt"}));
}

TEST_F(SearchTest, IndexHitsAreHeldToWhatTheCallerMaySee) {
  auto index = std::make_shared<FixedIndex>();
  index->hits = {trashed.ID, report.ID, elsewhere.ID, plain.ID};
  m->AttachSearchIndex(index);
  auto j = Search("path=docs://a&filter=report");
  EXPECT_EQ(index->scope, "name");
  // Index order; never the trash, never another storage one folder down.
  EXPECT_EQ(Paths(j), (std::vector<std::string>{"docs://a/b/Quarterly Report.txt", "docs://c/report.txt"}));

  // A caller confined to docs://a sees only what lies inside it.
  auto confined = [](base::Context c) { return WithConfineRoot(c, ConfineRoot{"docs", "a"}); };
  EXPECT_EQ(Paths(Search("path=docs://a&filter=report", 200, confined)),
            (std::vector<std::string>{"docs://a/b/Quarterly Report.txt"}));

  // Access sets: a storage the caller sees nothing of drops out.
  auto acl = std::make_shared<TableACL>();
  acl->levels["docs"] = {1, true};
  acl->levels["other"] = {0, true};
  m->AttachACL(acl);
  index->hits = {elsewhere.ID, plain.ID};
  EXPECT_EQ(Paths(Search("path=docs://&filter=report")), (std::vector<std::string>{"docs://c/report.txt"}));
  m->AttachACL(nullptr);

  // 250 hits inside the root are truncated; the index found nothing, so the
  // catalogue answers.
  index->hits.assign(250, plain.ID);
  EXPECT_EQ(Search("path=docs://a&filter=report")["truncated"], true);
  index->hits = {};
  EXPECT_EQ(Paths(Search("path=docs://a&filter=quarterly")),
            (std::vector<std::string>{"docs://a/b/Quarterly Report.txt"}));
}

TEST_F(SearchTest, TagTermsAndRefusals) {
  int calls = 0;
  m->TagFilter = [&](const base::Context&, std::string_view, const std::vector<std::string>& include,
                     const std::vector<std::string>&) -> base::Result<TagMatch> {
    calls++;
    TagMatch t;
    search::Filter f;
    f.Restrict = !include.empty();
    t.Nodes = {trashed, plain, report};
    for (const auto& n : t.Nodes) f.IncludeIDs.push_back(n.ID);
    f.ExcludeIDs = {report.ID};
    t.Filter = f;
    return t;
  };
  auto index = std::make_shared<FixedIndex>();
  index->hits = {report.ID};
  m->AttachSearchIndex(index);
  index->scope.clear();
  auto tagged = Search("path=docs://a&filter=tag:blue%20-tag:red");
  EXPECT_TRUE(index->scope.empty());  // tags alone never ask the index
  EXPECT_EQ(Paths(tagged), (std::vector<std::string>{"docs://c/report.txt"}));
  EXPECT_EQ(tagged["truncated"], false);
  EXPECT_EQ(calls, 1);
  m->TagFilter = [](const base::Context&, std::string_view, const std::vector<std::string>&,
                    const std::vector<std::string>&) -> base::Result<TagMatch> {
    return base::Fail(base::Error("tags: store down"));
  };
  EXPECT_EQ(Search("path=docs://a&filter=tag:x", 500)["error"], "tags: store down");

  EXPECT_EQ(Search("path=docs://a&filter=report&min_size=-1", 400)["error"], "bad_filter");
  EXPECT_EQ(Search("path=docs://a&filter=" + std::string(1025, 'x'), 400)["error"], "search text too long");
}

}  // namespace
}  // namespace tavmo::handlers::fm
