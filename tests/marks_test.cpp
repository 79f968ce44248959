// Stars, recents, tags and the search box of the file manager through the
// real executable: each caller's own marks, the shared listing row, and
// nothing from storages or folders the caller may not see.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/fm_server.h"
#include "support/bare.h"

namespace {

using namespace tavmo;
using testproc::FmServer;
using nlohmann::json;

class MarksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("marks");
    for (const char* f : {"a.txt", "b.txt", "photo.jpg", "trashed.txt", "sub/c.txt", "report.pdf", "Report 2024.pdf",
                          "my-report.txt", "old-report.txt", "docs/report/notes.txt"})
      srv_->Write(std::string("files/") + f, "x");
    srv_->Write("hidden/h.txt", "x");
    srv_->Write("hidden/report.txt", "x");
    // The name searches below are judged against the catalogue's own
    // plan, so the full-text index stays off.
    srv_->Start({FmServer::StorageRow("Hidden", srv_->root() / "hidden", true),
                 FmServer::AccountRow("bob@marks.test", "bob", "user"),
                 FmServer::AccountRow("carol@marks.test", "carol", "user")},
                {"TAVMO_SEARCH_ENABLED=0"});
    bob_ = new std::string(srv_->SignIn("bob@marks.test"));
    carol_ = new std::string(srv_->SignIn("carol@marks.test"));
    admin_ = new std::string(srv_->SignIn("admin"));
    auto files = srv_->List(*bob_, "Files://");
    for (const auto& [name, e] : files) (*ids_)[name] = e.value("id", int64_t{0});
    (*ids_)["c.txt"] = srv_->List(*bob_, "Files://sub")["c.txt"].value("id", int64_t{0});
    srv_->List(*bob_, "Files://docs");
    (*ids_)["notes.txt"] = srv_->List(*bob_, "Files://docs/report")["notes.txt"].value("id", int64_t{0});
    auto hidden = srv_->List(*admin_, "Hidden://");
    (*ids_)["h.txt"] = hidden["h.txt"].value("id", int64_t{0});
    (*ids_)["report.txt"] = hidden["report.txt"].value("id", int64_t{0});
    *files_ = srv_->SQL("SELECT id FROM storages WHERE name = 'Files'");
    *hiddenStorage_ = srv_->SQL("SELECT id FROM storages WHERE name = 'Hidden'");
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete bob_;
    delete carol_;
    delete admin_;
  }

  static testproc::Answer post(const std::string& path, const std::string& cookie, const json& body) {
    return srv_->PostJSON(path, cookie, body);
  }
  static json getJSON(const std::string& path, const std::string& cookie, int want = 200) {
    auto a = srv_->Get(path, cookie);
    EXPECT_EQ(a.status, want) << path << ": " << a.body;
    return want >= 400 ? tavmo::testproc::Bare(a.body) : json::parse(a.body, nullptr, false);
  }
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& n : list["nodes"]) out.push_back(n.value("name", ""));
    return out;
  }
  static int64_t id(const std::string& name) { return ids_->at(name); }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* bob_ = nullptr;
  static inline std::string* carol_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::map<std::string, int64_t>* ids_ = new std::map<std::string, int64_t>();
  static inline std::string* files_ = new std::string();
  static inline std::string* hiddenStorage_ = new std::string();

  static json setTags(const std::string& cookie, const json& body, int want = 200) {
    auto a = post("/api/files/manager/tags", cookie, body);
    EXPECT_EQ(a.status, want) << body.dump() << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  }
  static std::vector<std::string> resultNames(const json& answer) {
    std::vector<std::string> out;
    for (const auto& r : answer["results"]) out.push_back(r.value("name", ""));
    return out;
  }
};

TEST_F(MarksTest, StarsAndRecentsAreTheCallersOwn) {
  const std::string star = "/api/files/manager/star";
  for (int i = 0; i < 2; i++) {
    auto a = post(star, *bob_, {{"node_id", id("a.txt")}, {"starred", true}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true,\"starred\":true,\"node_id\":" + std::to_string(id("a.txt")) + "}\n");
  }
  EXPECT_EQ(srv_->SQL("SELECT COUNT(*) FROM user_node_meta WHERE node_id = ? AND meta_key = 'starred'",
                      {std::to_string(id("a.txt"))}),
            "1");
  // Unstarring what was never starred is fine.
  auto un = post(star, *bob_, {{"node_id", id("b.txt")}, {"starred", false}});
  EXPECT_EQ(json::parse(un.body), (json{{"ok", true}, {"starred", false}, {"node_id", id("b.txt")}}));

  struct {
    const char* why;
    std::string cookie, body;
    int status;
    json answer;
  } refused[] = {
      {"no session", "", json{{"node_id", 1}, {"starred", true}}.dump(), 401, {{"error", "unauthorized"}}},
      {"not json", *bob_, "nope", 400, {{"error", "bad json"}}},
      {"id as text", *bob_, R"({"node_id":"1","starred":true})", 400, {{"error", "bad json"}}},
      {"no id", *bob_, R"({"starred":true})", 400, {{"error", "bad node_id"}}},
      {"negative id", *bob_, R"({"node_id":-4,"starred":true})", 400, {{"error", "bad node_id"}}},
      {"unknown node", *bob_, R"({"node_id":987654,"starred":true})", 404, {{"error", "node not found"}}},
      {"body too large", *bob_, std::string(70000, ' ') + "{}", 413, {{"error", "request body too large"}}},
  };
  for (const auto& c : refused) {
    auto a = testproc::Send(srv_->port(), "POST", star, c.cookie + "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(a.status, c.status) << c.why;
    EXPECT_EQ(tavmo::testproc::Bare(a.body), c.answer) << c.why << ": " << a.body;
  }

  for (const char* n : {"sub", "photo.jpg", "trashed.txt", "h.txt"})
    ASSERT_EQ(post(star, *bob_, {{"node_id", id(n)}, {"starred", true}}).status, 200) << n;
  srv_->SQL("INSERT OR REPLACE INTO thumbnails (node_id, state, error) VALUES (?, 'failed', 'oo_corrupt:docx')",
            {std::to_string(id("photo.jpg"))});
  srv_->SQL("UPDATE nodes SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {std::to_string(id("trashed.txt"))});

  // A trashed node and one on a storage bob has no rights on are left out
  // of the page; total still counts every mark.
  auto list = getJSON("/api/files/manager/star/list?sort=name", *bob_);
  EXPECT_EQ(names(list), (std::vector<std::string>{"sub", "a.txt", "photo.jpg"}));  // folders first
  EXPECT_EQ(list["total"], 4);  // the trashed node is not counted
  EXPECT_EQ(list["sort"], "name");
  EXPECT_EQ(list["limit"], 50);
  EXPECT_EQ(list["offset"], 0);
  EXPECT_EQ(list["truncated"], false);
  for (const auto& n : list["nodes"]) {
    EXPECT_EQ(n["starred"], true);
    EXPECT_GT(n.value("starred_at", int64_t{0}), int64_t{1700000000000});
    EXPECT_FALSE(n.contains("thumb"));
    EXPECT_EQ(n["storage"], "Files");
    if (n["name"] == "photo.jpg") {
      EXPECT_EQ(n["thumb_note"], "corrupt");
      EXPECT_FALSE(n.contains("thumb_url"));
      EXPECT_EQ(n["kind"], "image");
    }
    if (n["name"] == "sub") {
      EXPECT_FALSE(n.contains("thumb_note"));
    }
  }
  EXPECT_EQ(names(getJSON("/api/files/manager/star/list?sort=-name", *bob_)),
            (std::vector<std::string>{"sub", "photo.jpg", "a.txt"}));
  EXPECT_EQ(getJSON("/api/files/manager/star/list?sort=-name", *bob_)["sort"], "-name");
  EXPECT_EQ(getJSON("/api/files/manager/star/list?sort=starred", *bob_)["sort"], "when");
  EXPECT_EQ(getJSON("/api/files/manager/star/list?sort=bogus", *bob_, 400),
            (json{{"error", "bad_sort"}, {"field", "sort"}}));
  for (auto [q, limit] : {std::pair{"limit=0", 50}, {"limit=-3", 50}, {"limit=x", 50}, {"limit=9999", 500}, {"limit=2", 2}})
    EXPECT_EQ(getJSON(std::string("/api/files/manager/star/list?") + q, *bob_)["limit"], limit) << q;
  auto paged = getJSON("/api/files/manager/star/list?limit=2&offset=1", *bob_);
  EXPECT_EQ(paged["truncated"], true);
  EXPECT_EQ(paged["offset"], 1);

  // Another user has marks of their own only; no session, no list.
  auto carols = getJSON("/api/files/manager/star/list", *carol_);
  EXPECT_EQ(carols["nodes"], json::array());
  EXPECT_EQ(carols["total"], 0);
  EXPECT_EQ(getJSON("/api/files/manager/star/list", "", 401), (json{{"error", "unauthorized"}}));

  // Recents: the stored value is in seconds, the row's opened_at in ms.
  auto opened = post("/api/files/manager/recent", *bob_, {{"node_id", id("b.txt")}});
  EXPECT_EQ(opened.body, "{\"ok\":true}\n");
  auto recent = getJSON("/api/files/manager/recent", *bob_);
  ASSERT_EQ(names(recent), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(recent["limit"], 20);
  EXPECT_EQ(recent["sort"], "-when");
  int64_t ms = recent["nodes"][0].value("opened_at", int64_t{0});
  int64_t secs = std::stoll(srv_->SQL("SELECT value FROM user_node_meta WHERE node_id = ? AND meta_key = 'last_opened'",
                                      {std::to_string(id("b.txt"))}));
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(secs) * 1000, 2000);
  EXPECT_FALSE(recent["nodes"][0].contains("starred"));
}

TEST_F(MarksTest, ALockedFileShowsItsLockAndAtMostViewer) {
  ASSERT_EQ(post("/api/files/manager/star", *carol_, {{"node_id", id("c.txt")}, {"starred", true}}).status, 200);
  auto row = [&] {
    auto list = getJSON("/api/files/manager/star/list", *carol_);
    for (const auto& n : list["nodes"])
      if (n["name"] == "c.txt") return n;
    ADD_FAILURE() << "c.txt not listed: " << list.dump();
    return json::object();
  };
  EXPECT_FALSE(row().contains("locked"));
  EXPECT_NE(row().value("perm", ""), "viewer");
  ASSERT_EQ(srv_->SQL("INSERT INTO app_plugin_locks (storage_id, path_hash, rel, plugin_id, plugin_name, reason) "
                      "SELECT storage_id, path_hash, 'sub/c.txt', 1, 'sheets', 'editing' FROM nodes WHERE id = ?",
                      {std::to_string(id("c.txt"))}),
            "");
  auto locked = row();
  EXPECT_EQ(locked["locked"], true);
  EXPECT_EQ(locked["lock"], (json{{"plugin", "sheets"}, {"reason", "editing"}}));
  EXPECT_EQ(locked["perm"], "viewer");
  srv_->SQL("DELETE FROM app_plugin_locks");
}

TEST_F(MarksTest, TagNamesAreCleanedAndMatchedByKey) {
  std::string a = std::to_string(id("a.txt"));
  auto one = setTags(*bob_, {{"node_id", id("a.txt")}, {"tags", {"Q3  Report", " q3 report "}}});
  EXPECT_EQ(one, (json{{"ok", true},
                       {"node_id", id("a.txt")},
                       {"tags", {"Q3 Report"}},
                       {"items", {{{"name", "Q3 Report"}, {"kind", "personal"}, {"key", "q3 report"}}}}}));
  EXPECT_EQ(setTags(*bob_, {{"node_id", id("a.txt")}, {"tags", {"İSTANBUL", "ıstanbul", "Q3 report"}}})["tags"],
            (json{"İSTANBUL", "Q3 Report"}));
  EXPECT_EQ(setTags(*bob_, {{"node_id", id("a.txt")}, {"tags", {"tab\there"}}})["tags"], (json{"tab here"}));
  EXPECT_EQ(setTags(*bob_, {{"node_id", id("a.txt")}, {"tags", {std::string(64, 'x')}}})["tags"].size(), 1u);

  struct {
    const char* why;
    json body;
    int status;
    std::string error;
  } refused[] = {
      {"65 characters", {{"node_id", id("a.txt")}, {"tags", {std::string(65, 'x')}}}, 400,
       "tag name is longer than 64 characters"},
      {"blanks only", {{"node_id", id("a.txt")}, {"tags", {"   "}}}, 400, "tag name is empty"},
      {"bell", {{"node_id", id("a.txt")}, {"tags", {"a\x07" "b"}}}, 400, "tag name contains a control character"},
      {"kind", {{"node_id", id("a.txt")}, {"tags", {"x"}}, {"kind", "public"}}, 400, "kind must be personal or team"},
      {"item kind", {{"node_id", id("a.txt")}, {"items", {{{"name", "x"}, {"kind", "other"}}}}}, 400,
       "kind must be personal or team"},
      {"no node", {{"tags", {"x"}}}, 400, "bad node_id"},
      {"tags not a list", {{"node_id", id("a.txt")}, {"tags", "x"}}, 400, "bad json"},
      {"no rights there", {{"node_id", id("h.txt")}, {"tags", {"x"}}}, 404, "node not found"},
  };
  for (const auto& c : refused) {
    std::string body = c.body.dump();
    auto got = testproc::Send(srv_->port(), "POST", "/api/files/manager/tags",
                              *bob_ + "Content-Type: application/json\r\n", body);
    EXPECT_EQ(got.status, c.status) << c.why;
    EXPECT_EQ(tavmo::testproc::Bare(got.body), (json{{"error", c.error}})) << c.why << ": " << got.body;
  }
  // The refused changes left the tag as it was.
  EXPECT_EQ(getJSON("/api/files/manager/tags?node_id=" + a, *bob_)["tags"], (json{std::string(64, 'x')}));

  // Team tags are seen by others who see the file; personal ones are not.
  setTags(*bob_, {{"node_id", id("a.txt")},
                  {"items", {{{"name", "Mine"}, {"kind", "personal"}}, {{"name", "Shared"}, {"kind", "team"}}}}});
  auto carols = getJSON("/api/files/manager/tags?node_id=" + a, *carol_);
  EXPECT_EQ(carols["tags"], (json{"Shared"}));
  EXPECT_EQ(carols["can_edit_team"], true);
  // Carol's names form keeps the team tag and adds her own.
  EXPECT_EQ(setTags(*carol_, {{"node_id", id("a.txt")}, {"tags", {"shared", "Carol's"}}, {"kind", "team"}})["items"],
            (json{{{"name", "Carol's"}, {"kind", "team"}, {"key", "carol's"}},
                  {{"name", "Shared"}, {"kind", "team"}, {"key", "shared"}}}));
  EXPECT_EQ(getJSON("/api/files/manager/tags?node_id=" + a, *bob_)["tags"], (json{"Carol's", "Mine", "Shared"}));
  // An empty items list removes what the caller sees, nothing else.
  EXPECT_EQ(setTags(*carol_, {{"node_id", id("a.txt")}, {"items", json::array()}}),
            (json{{"ok", true}, {"node_id", id("a.txt")}, {"tags", json::array()}, {"items", json::array()}}));
  EXPECT_EQ(getJSON("/api/files/manager/tags?node_id=" + a, *bob_)["tags"], (json{"Mine"}));

  auto vocab = getJSON("/api/files/manager/tags?storage_id=" + *files_, *bob_);
  EXPECT_EQ(vocab["tags"], (json{"Mine"}));
  EXPECT_EQ(getJSON("/api/files/manager/tags/all", *bob_)["tags"], (json{"Mine"}));
  EXPECT_EQ(getJSON("/api/files/manager/tags/all", *carol_)["tags"], json::array());
  for (auto [q, error] : {std::pair{"node_id=0", "bad node_id"}, {"node_id=x", "bad node_id"},
                          {"storage_id=-1", "bad storage_id"}, {"", "node_id or storage_id required"}})
    EXPECT_EQ(getJSON(std::string("/api/files/manager/tags?") + q, *bob_, 400), (json{{"error", error}})) << q;
  EXPECT_EQ(getJSON("/api/files/manager/tags/all", "", 401), (json{{"error", "unauthorized"}}));

  auto tagged = getJSON("/api/files/manager/tagged?tag=MINE", *bob_);
  EXPECT_EQ(names(tagged), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(tagged["tag"], "Mine");
  EXPECT_EQ(tagged["total"], 1);
  EXPECT_EQ(tagged["sort"], "-modified");
  auto nope = getJSON("/api/files/manager/tagged?tag=nope", *bob_);
  EXPECT_EQ(nope["nodes"], json::array());
  EXPECT_EQ(nope["total"], 0);
  EXPECT_EQ(nope["tag"], "nope");
  EXPECT_EQ(getJSON("/api/files/manager/tagged?tag=Mine&offset=9", *bob_)["offset"], 1);
  EXPECT_EQ(getJSON("/api/files/manager/tagged?tag=%20", *bob_, 400), (json{{"error", "tag required"}}));
  EXPECT_EQ(getJSON("/api/files/manager/tagged?tag=Mine&kind=Team", *bob_, 400),
            (json{{"error", "kind must be personal or team"}}));
  EXPECT_EQ(getJSON("/api/files/manager/tagged?tag=Mine&sort=bogus", *bob_, 400),
            (json{{"error", "bad_sort"}, {"field", "sort"}}));
}

TEST_F(MarksTest, SearchKeepsToWhatTheCallerSees) {
  // Tags alone: nodes carrying every included tag and no excluded one.
  for (auto [node, tags] : {std::pair{"report.pdf", json{"a", "b"}}, {"my-report.txt", json{"a"}},
                            {"old-report.txt", json{"a", "b", "c"}}})
    setTags(*bob_, {{"node_id", id(node)}, {"tags", tags}});
  auto search = [&](const std::string& cookie, const std::string& query, int want = 200) {
    return getJSON("/api/files/search?" + query, cookie, want);
  };
  auto both = search(*bob_, "q=tag:a%20tag:b");
  EXPECT_EQ(both["results"].size(), 2u) << both.dump();
  for (const auto& r : both["results"]) {
    EXPECT_NE(r["name"], "my-report.txt");
    EXPECT_EQ(r["matched"], "name");
  }
  EXPECT_EQ(resultNames(search(*bob_, "q=tag:a%20tag:b%20-tag:c")), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(search(*bob_, "q=-tag:c")["results"], json::array());
  EXPECT_EQ(search(*bob_, "q=tag:nothing")["results"], json::array());
  auto posted = post("/api/files/search", *bob_, {{"query", "tag:a tag:b -tag:c"}, {"limit", 0}});
  EXPECT_EQ(resultNames(json::parse(posted.body)), std::vector<std::string>{"report.pdf"});
  // A team tag on a file of a storage bob cannot see gives bob nothing.
  setTags(*admin_, {{"node_id", id("h.txt")}, {"items", {{{"name", "a"}, {"kind", "team"}}, {{"name", "b"}, {"kind", "team"}}}}});
  EXPECT_EQ(search(*bob_, "q=tag:a%20tag:b")["results"].size(), 2u);
  auto admins = resultNames(search(*admin_, "q=tag:a%20tag:b"));
  EXPECT_NE(std::find(admins.begin(), admins.end(), "h.txt"), admins.end());

  // Names in one storage, ranked exact, prefix, name, path; nothing from a
  // storage the caller cannot see, nothing from the trash.
  auto gone = post("/api/files/manager?action=delete", *bob_,
                   {{"path", "Files://"}, {"items", {{{"path", "Files://trashed.txt"}}}}});
  auto byName = search(*bob_, "q=report&storage_id=" + *files_);
  EXPECT_EQ(resultNames(byName),
            (std::vector<std::string>{"report.pdf", "report", "Report 2024.pdf", "my-report.txt", "old-report.txt"}))
      << byName.dump();
  EXPECT_EQ(byName["total"], 5);
  EXPECT_EQ(byName["truncated"], false);
  EXPECT_EQ(byName["results"][0]["storage"], "Files");
  EXPECT_EQ(byName["results"][0]["kind"], "pdf");
  auto cut = search(*bob_, "q=report&limit=2&storage_id=" + *files_);
  EXPECT_EQ(cut["results"].size(), 2u);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["total"], 5);
  EXPECT_EQ(search(*bob_, "q=report&storage_id=" + *hiddenStorage_)["results"], json::array());
  EXPECT_EQ(resultNames(search(*admin_, "q=report&storage_id=" + *hiddenStorage_)),
            std::vector<std::string>{"report.txt"});
  EXPECT_EQ(search(*bob_, "q=report")["results"], json::array());  // no index: one storage only
  EXPECT_EQ(search(*bob_, "q=report&scope=content&storage_id=" + *files_)["results"], json::array());
  EXPECT_EQ(resultNames(search(*bob_, "q=trashed&storage_id=" + *files_)), std::vector<std::string>{});
  (void)gone;

  // A token held to Files://docs finds only what lies inside it.
  ASSERT_EQ(srv_->SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, "
                      "'read,root:Files://docs' FROM users WHERE email = 'bob@marks.test'",
                      {crypto::Sha256Hex("marks-rooted-token")}),
            "");
  const std::string rooted = "X-Tavmo-Token: marks-rooted-token\r\n";
  auto inside = search(rooted, "q=report&storage_id=" + *files_);
  EXPECT_EQ(resultNames(inside), std::vector<std::string>{"report"}) << inside.dump();
  EXPECT_EQ(inside["total"], 1);
  EXPECT_EQ(inside["truncated"], false);
  EXPECT_EQ(search(rooted, "q=tag:a%20tag:b")["results"], json::array());
  // Its vocabulary holds only tags placed inside the root.
  EXPECT_EQ(getJSON("/api/files/manager/tags/all", rooted)["tags"], json::array());
  auto all = getJSON("/api/files/manager/tags/all", *bob_)["tags"];
  EXPECT_NE(std::find(all.begin(), all.end(), "a"), all.end()) << all.dump();

  EXPECT_EQ(search(*bob_, "q=report&limit=5000", 400), (json{{"error", "bad_limit"}, {"field", "limit"}, {"max", 1000}}));
  EXPECT_EQ(search(*bob_, "q=report&type=bogus", 400), (json{{"error", "bad_filter"}, {"field", "type"}}));
  auto bad = testproc::Send(srv_->port(), "POST", "/api/files/search", *bob_ + "Content-Type: application/json\r\n", "[1]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(tavmo::testproc::Bare(bad.body), (json{{"error", "bad json"}}));
}

}  // namespace
