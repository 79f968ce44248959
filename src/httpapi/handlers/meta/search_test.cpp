// The search box's answers on a real catalogue: the requests it refuses,
// the index's hits held to the caller's access, the catalogue's names when
// no index answers for one storage, and what each row shows.
#include <nlohmann/json.hpp>

#include "httpapi/handlers/meta/search.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::meta {
namespace {

// An index that answers fixed hits, up to the limit asked.
class fixedIndex final : public search::Searcher {
 public:
  std::vector<search::Hit> hits;
  bool more = false;
  std::string seenText, seenScope;
  int seenLimit = 0;
  base::Result<search::HitPage> SearchPage(const base::Context&, std::string_view text, int limit,
                                           std::string_view scope, const search::Filter&) override {
    seenText = std::string(text);
    seenScope = std::string(scope);
    seenLimit = limit;
    search::HitPage p;
    for (const auto& h : hits) {
      if (static_cast<int>(p.Hits.size()) >= limit) break;
      p.Hits.push_back(h);
    }
    p.More = more;
    return p;
  }
};

// Everything visible but the paths (relative, per storage id) listed.
class hidingSet final : public kit::AccessSet {
 public:
  hidingSet(model::User u, std::set<std::string> hidden) : user_(std::move(u)), hidden_(std::move(hidden)) {}
  const model::User* User() const override { return &user_; }
  bool HasGrants() const override { return true; }
  int Effective(std::string_view path) const override { return CanSee(path) ? 1 : 0; }
  int EffectiveIgnoringLocks(std::string_view path) const override { return Effective(path); }
  bool CanSee(std::string_view path) const override { return !hidden_.contains(std::string(path)); }
  bool Can(std::string_view path, std::string_view) const override { return CanSee(path); }
  bool AllowsAt(std::string_view path, std::string_view) const override { return CanSee(path); }
  perm::Source WhyAt(std::string_view, std::string_view) const override { return {}; }
  std::string BlockedExtension(std::string_view) const override { return ""; }
  const perm::Result* Perms() const override { return nullptr; }
  std::optional<model::AppPluginLock> Lock(std::string_view) const override { return std::nullopt; }
  bool HasLocks() const override { return false; }
  std::optional<std::string> VaultRoot(std::string_view) const override { return std::nullopt; }

 private:
  model::User user_;
  std::set<std::string> hidden_;
};

class hidingACL final : public kit::ACLResolver {
 public:
  std::map<int64_t, std::set<std::string>> hidden;  // by storage id
  std::set<int64_t> unreadable;                     // storages whose set does not load
  base::Result<kit::SetPtr> LoadSet(const base::Context&, const model::User* u, const model::Storage& st) override {
    if (unreadable.contains(st.ID)) return base::Fail(base::Errorf("no set"));
    return kit::SetPtr(std::make_shared<hidingSet>(*u, hidden[st.ID]));
  }
  base::Result<std::optional<perm::Result>> Perms(const base::Context&, const model::User*) override {
    return std::optional<perm::Result>();
  }
  base::Result<std::optional<perm::Result>> PermsPreview(const base::Context& ctx, const model::User* u,
                                                         const std::function<void(perm::Input&)>&) override {
    return Perms(ctx, u);
  }
  kit::SetPtr Locks(const base::Context&, int64_t) override { return nullptr; }
};

class MetaSearchTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    docs = MakeStorage("docs");
    other = MakeStorage("other");
    auto a = MakeNode(docs.ID, "/a", "dir");
    quarterly = MakeNode(docs.ID, "/a/Quarterly Report.txt", "file", a.ID, 10);
    auto c = MakeNode(docs.ID, "/c", "dir");
    plain = MakeNode(docs.ID, "/c/report.txt", "file", c.ID, 3);
    secret = MakeNode(docs.ID, "/c/report-secret.txt", "file", c.ID, 3);
    dotted = MakeNode(docs.ID, "/c/.keepdir", "file", c.ID, 3);
    elsewhere = MakeNode(other.ID, "/report notes.md", "file", std::nullopt, 4);
    MakeNode(docs.ID, "/unrelated.txt");

    auto ann = store->CreateUser(ctx, "ann@x.test", "", "user", "en", "UTC");
    ASSERT_TRUE(ann) << ann.error().message();
    caller = *ann;
    auto bob = store->CreateUser(ctx, "bob@x.test", "", "user", "en", "UTC");
    ASSERT_TRUE(bob) << bob.error().message();
    Exec("UPDATE users SET display_name = 'Bob B' WHERE id = ?", bob->ID);
    Exec("UPDATE nodes SET owner_id = ?, last_actor_id = ? WHERE id = ?", bob->ID, caller.ID, plain.ID);
    Exec("UPDATE nodes SET owner_id = ? WHERE id = ?", caller.ID, quarterly.ID);
    ASSERT_TRUE(store->SetUserNodeMeta(ctx, caller.ID, quarterly.ID, "starred", "1"));

    acl->hidden[docs.ID] = {"c/report-secret.txt"};
    s.Store = store;
    s.ACL = acl;
  }

  // The answer to a GET with query; the status must be want.
  nlohmann::json Get(const std::string& query, int want = 200) {
    return answer(http::NewRequest("GET", "/api/files/search?" + query), want);
  }
  nlohmann::json Post(const std::string& body, int want = 200) {
    return answer(http::NewRequest("POST", "/api/files/search", body), want);
  }

  static std::vector<std::string> Paths(const nlohmann::json& j) {
    std::vector<std::string> out;
    for (const auto& r : j["results"]) out.push_back(r["path"]);
    return out;
  }
  static search::Hit HitOf(const model::Node& n, std::string snippet = "", double score = 1) {
    search::Hit h;
    h.NodeID = n.ID;
    h.Snippet = std::move(snippet);
    h.Matched = "content";
    h.Score = score;
    return h;
  }

  model::Storage docs, other;
  model::Node quarterly, plain, secret, dotted, elsewhere;  // dotted: never listed
  model::User caller;
  std::shared_ptr<hidingACL> acl = std::make_shared<hidingACL>();
  std::shared_ptr<fixedIndex> index = std::make_shared<fixedIndex>();
  Search s;

 private:
  nlohmann::json answer(http::Request r, int want) {
    r.SetContext(auth::WithUser(r.Context(), caller));
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) { s.Handle(w, rq); }, r);
    EXPECT_EQ(rec.code, want) << rec.body;
    auto j = nlohmann::json::parse(rec.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json(rec.body) : j;
  }
};

TEST_F(MetaSearchTest, RefusedRequests) {
  struct tc {
    std::string method, what;
    nlohmann::json want;
  };
  const std::vector<tc> cases = {
      {"GET", "limit=1001&q=x", {{"error", "bad_limit"}, {"field", "limit"}, {"max", kSearchMaxLimit}}},
      {"POST", R"({"query":"x","limit":5000})", {{"error", "bad_limit"}, {"field", "limit"}, {"max", kSearchMaxLimit}}},
      {"GET", "q=x&type=bogus", {{"error", "bad_filter"}, {"field", "type"}}},
      {"POST", R"({"query":"x","type":"bogus"})", {{"error", "bad_filter"}, {"field", "type"}}},
      {"POST", "{nope", "bad json"},
      {"POST", "[1]", "bad json"},
      {"POST", R"({"limit":"5"})", "bad json"},
      {"POST", R"({"query":7})", "bad json"},
      {"POST", R"({"storage_id":1.5})", "bad json"},
  };
  for (const auto& c : cases) {
    auto got = c.method == "GET" ? Get(c.what, 400) : Post(c.what, 400);
    if (c.want.is_string()) {
      EXPECT_NE(got.dump().find(c.want.get<std::string>()), std::string::npos) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

TEST_F(MetaSearchTest, IndexHitsHeldToAccessAndShown) {
  s.Index = index;
  index->hits = {HitOf(plain, "a <b>report</b>", 3), HitOf(secret), HitOf(dotted), HitOf(elsewhere), HitOf(quarterly)};
  auto j = Get("q=report&scope=content");
  EXPECT_EQ(index->seenText, "report");
  EXPECT_EQ(index->seenScope, "content");
  EXPECT_EQ(index->seenLimit, 50);
  EXPECT_EQ(Paths(j), (std::vector<std::string>{"/c/report.txt", "/report notes.md", "/a/Quarterly Report.txt"}));
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["total"], 3);

  const auto& first = j["results"][0];
  EXPECT_EQ(first["snippet"], "a <b>report</b>");
  EXPECT_EQ(first["matched"], "content");
  EXPECT_EQ(first["score"], 3.0);
  EXPECT_EQ(first["storage"], "docs");
  EXPECT_EQ(first["owner_name"], "Bob B");
  EXPECT_EQ(first["last_actor_name"], "ann@x.test");
  EXPECT_EQ(first["kind"], "text");
  EXPECT_FALSE(first.contains("owner_self"));
  EXPECT_FALSE(first.contains("starred"));
  EXPECT_EQ(j["results"][1]["storage"], "other");
  const auto& mine = j["results"][2];
  EXPECT_EQ(mine["owner_self"], true);
  EXPECT_EQ(mine["starred"], true);

  // One storage, and the page's size.
  EXPECT_EQ(Paths(Get("q=report&storage_id=" + std::to_string(other.ID))),
            std::vector<std::string>{"/report notes.md"});
  auto two = Get("q=report&limit=2");
  EXPECT_EQ(index->seenLimit, 2);
  EXPECT_EQ(Paths(two), std::vector<std::string>{"/c/report.txt"});
  EXPECT_EQ(two["truncated"], true);
  EXPECT_EQ(two["total"], 1);

  // A storage whose access set does not load shows nothing of it.
  acl->unreadable = {docs.ID};
  EXPECT_EQ(Paths(Get("q=report")), std::vector<std::string>{"/report notes.md"});
}

TEST_F(MetaSearchTest, IndexPageWithMoreIsTruncatedUnderAFilter) {
  s.Index = index;
  index->hits = {HitOf(plain)};
  index->more = true;
  EXPECT_EQ(Get("q=report")["truncated"], false);
  auto j = Get("q=report&type=file");
  EXPECT_EQ(Paths(j), std::vector<std::string>{"/c/report.txt"});
  EXPECT_EQ(j["truncated"], true);
}

TEST_F(MetaSearchTest, CatalogueNamesAnswerOneStorage) {
  const std::string in = "storage_id=" + std::to_string(docs.ID);
  // Without an index, and with one that finds nothing: the names.
  for (bool withIndex : {false, true}) {
    s.Index = withIndex ? index : nullptr;
    auto j = Get("q=report&" + in);
    EXPECT_EQ(Paths(j), (std::vector<std::string>{"/c/report.txt", "/a/Quarterly Report.txt"})) << withIndex;
    EXPECT_EQ(j["truncated"], false);
    EXPECT_EQ(j["total"], 2);
    EXPECT_EQ(j["results"][0]["matched"], "name");
    EXPECT_EQ(j["results"][0]["storage"], "docs");
  }
  s.Index = nullptr;
  acl->hidden.clear();
  auto one = Post(R"({"query":"report","limit":1,"storage_id":)" + std::to_string(docs.ID) + "}");
  EXPECT_EQ(Paths(one), std::vector<std::string>{"/c/report.txt"});
  EXPECT_EQ(one["truncated"], true);
  EXPECT_EQ(one["total"], 3);
  // Names are not content, and every storage is not one.
  EXPECT_EQ(Get("q=report&scope=content&" + in)["results"], nlohmann::json::array());
  EXPECT_EQ(Get("q=report")["results"], nlohmann::json::array());
  EXPECT_EQ(Get("q=quarterly&" + in)["results"].size(), 1u);
}

}  // namespace
}  // namespace tavmo::handlers::meta
