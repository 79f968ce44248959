#include <gtest/gtest.h>

#include "httpapi/handlers/fm/fm_testkit.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "catalogue/nodefilter/nodefilter.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/db/store_records.h"
#include "kit/syspath/syspath.h"
#include "kit/pathkey/pathkey.h"
#include "httpapi/handlers/kit/write_gate.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/store.h"

namespace tavmo::handlers::fm {
namespace {

using fm::test::ManagerTest;
using fm::test::TableACL;

model::Node entryNode(std::string path, std::string type = "file") {
  model::Node n;
  n.ID = 1;
  n.StorageID = 1;
  n.Path = path;
  n.Name = path.substr(path.rfind('/') + 1);
  n.Type = std::move(type);
  return n;
}

TEST(EntriesTest, ProjectionKeys) {
  struct {
    const char* path;
    const char* type;
    const char* ext;
    const char* kind;
    const char* entryType;
  } cases[] = {{"/a/.bashrc", "file", "bashrc", "other", "file"},
               {"/a/report.tar.gz", "file", "gz", "archive", "file"},
               {"/a/odd.", "file", "", "other", "file"},
               {"/a/link.JPG", "symlink", "jpg", "image", "file"},
               {"/a/dir.d", "dir", "d", "folder", "dir"}};
  for (const auto& c : cases) {
    auto e = ProjectFileNodes("docs", {entryNode(c.path, c.type)}, false, nullptr, nullptr, 0);
    ASSERT_EQ(e.size(), 1u) << c.path;
    EXPECT_EQ(e[0]["extension"], c.ext) << c.path;
    EXPECT_EQ(e[0]["kind"], c.kind) << c.path;
    EXPECT_EQ(e[0]["type"], c.entryType) << c.path;
    EXPECT_EQ(e[0]["path"], std::string("docs://") + std::string(c.path).substr(1));
    EXPECT_EQ(e[0].contains("symlink"), std::string(c.type) == "symlink");
    EXPECT_FALSE(e[0].contains("perm"));
  }
  // Reserved names and deleted rows never show; folders-only keeps folders.
  std::vector<model::Node> nodes{entryNode("/.tavmo-trash", "dir"), entryNode("/.tavmo-e2e.json"), entryNode("/x")};
  nodes.push_back(entryNode("/gone"));
  nodes.back().DeletedAt = base::Now();
  EXPECT_EQ(ProjectFileNodes("s", nodes, false, nullptr, nullptr, 0).size(), 1u);
  EXPECT_TRUE(ProjectFileNodes("s", {entryNode("/x")}, true, nullptr, nullptr, 0).empty());

  auto owned = entryNode("/own");
  owned.OwnerID = 7;
  owned.OwnerName = "Ann";
  owned.CreatedAt = base::FromUnixMillis(5000);
  auto mine = ProjectFileNodes("s", {owned}, false, nullptr, nullptr, 7)[0];
  EXPECT_EQ(mine["owner_self"], true);
  EXPECT_EQ(mine["owner_name"], "Ann");
  EXPECT_EQ(mine["last_modified"], 5000);
  EXPECT_FALSE(ProjectFileNodes("s", {owned}, false, nullptr, nullptr, 0)[0].contains("owner_self"));
}

class NodesTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    st = MakeStorage("docs");
    folder = MakeNode(st.ID, "/f", "dir");
    file = MakeNode(st.ID, "/f/a.txt", "file", folder.ID, 3);
    empty = MakeNode(st.ID, "/e", "dir");
    version = MakeNode(st.ID, "/.versions", "dir");
    Exec("INSERT INTO users(email, username, display_name, password_hash, role) VALUES('u@x', 'uname', '', 'x', 'user')");
  }
  model::Storage st;
  model::Node folder, file, empty, version;
};

TEST_F(NodesTest, RowsByIDsAndStat) {
  std::string base = "/api/files/manager?storage=" + std::to_string(st.ID);
  auto rows = Body(Get(&Manager::List, base + "&parent=" + std::to_string(folder.ID), Caller()));
  ASSERT_EQ(rows["nodes"].size(), 1u);
  EXPECT_EQ(rows["nodes"][0]["name"], "a.txt");
  EXPECT_EQ(Body(Get(&Manager::List, base + "&parent=" + std::to_string(empty.ID), Caller()))["nodes"], nullptr);
  EXPECT_EQ(Body(Get(&Manager::List, "/api/files/manager", Caller()))["error"], "bad storage id");
  EXPECT_EQ(Body(Get(&Manager::List, base + "&parent=x", Caller()))["error"], "bad parent id");

  // A caller without rights on a storage with access control gets [].
  auto acl = std::make_shared<TableACL>();
  m->AttachACL(acl);
  auto locked = st;
  locked.RBACEnabled = true;
  ASSERT_TRUE(store->UpdateStorage(ctx, locked));
  EXPECT_EQ(Body(Get(&Manager::List, base + "&parent=" + std::to_string(folder.ID), Caller()))["nodes"],
            nlohmann::json::array());
  EXPECT_EQ(Get(&Manager::Stat, "/api/files/stat?id=" + std::to_string(file.ID), Caller()).code, 403);
  acl->levels["docs"] = {1, true};

  auto stat = Get(&Manager::Stat, "/api/files/stat?id=" + std::to_string(file.ID), Caller());
  ASSERT_EQ(stat.code, 200) << stat.body;
  // A node row keeps the record's key order.
  EXPECT_TRUE(stat.body.starts_with("{\"id\":" + std::to_string(file.ID) + ",\"storage_id\":"));
  struct {
    std::string query;
    int code;
  } refusals[] = {{"id=abc", 400}, {"id=999999", 404}, {"id=" + std::to_string(version.ID), 404}};
  for (const auto& c : refusals) {
    EXPECT_EQ(Get(&Manager::Stat, "/api/files/stat?" + c.query, Caller(1, "admin")).code, c.code) << c.query;
  }
  auto confined = [](base::Context c) { return WithConfineRoot(c, ConfineRoot{"docs", "e"}); };
  EXPECT_EQ(Get(&Manager::Stat, "/api/files/stat?id=" + std::to_string(file.ID), Caller(), confined).code, 404);
}

TEST_F(NodesTest, OwnerNamesFallBackToUsername) {
  auto uid = store->GetUserByEmail(ctx, "u@x").value().ID;
  std::vector<model::Node> nodes{file};
  nodes[0].OwnerID = uid;
  nodes[0].LastActorID = 424242;
  auto viewer = m->hydrateOwnerNames(auth::WithUser(ctx, Caller(uid)), nodes);
  EXPECT_EQ(viewer, uid);
  EXPECT_EQ(nodes[0].OwnerName, "uname");
  EXPECT_EQ(nodes[0].LastActorName, "");
}

// Counts the folder reads of one statement the listing makes.
struct FolderReadCounter : db::ForwardingStore {
  using ForwardingStore::ForwardingStore;
  int reads = 0;
  bool refuse = false;  // the read fails: the listing is answered from the entry trees
  base::Result<std::vector<db::ListedNode>> ListFolderEntries(const base::Context& c, int64_t storage_id,
                                                              db::OptID parent_id, int64_t viewer_id) override {
    ++reads;
    if (refuse) return base::Fail(base::Error("catalogue: folder read refused"));
    return ForwardingStore::ListFolderEntries(c, storage_id, parent_id, viewer_id);
  }
};

// A folder is listed from one read of its rows and written as text: the
// answer is byte for byte the one the entry trees give (the path taken when
// that read fails), for every mark an entry can carry, in every order, with
// and without access rules.
TEST_F(NodesTest, ListingFromOneReadIsTheTreesAnswer) {
  Exec("INSERT INTO users(id, email, username, display_name, password_hash, role)"
       " VALUES(501, 'ann@x', 'ann', ' Ann Owner ', 'x', 'user'), (502, 'v@x', 'viewer', '', 'x', 'user')");
  auto marked = MakeNode(st.ID, "/f/b <&> \xc3\xbc.md", "file", folder.ID, 70);
  Exec("UPDATE nodes SET owner_id=501, last_actor_id=502, etag='e\"1', mime='text/markdown', external_upload=1,"
       " backend_mtime='2026-01-02 03:04:05' WHERE id=?", marked.ID);
  auto failed = MakeNode(st.ID, "/f/file10.png", "file", folder.ID, 5);
  auto ready = MakeNode(st.ID, "/f/file9.png", "file", folder.ID, 500);
  Exec("UPDATE nodes SET owner_id=502, last_actor_id=501 WHERE id=?", ready.ID);
  auto link = MakeNode(st.ID, "/f/link", "symlink", folder.ID);
  auto gone = MakeNode(st.ID, "/f/gone.bin", "file", folder.ID, 1);
  Exec("UPDATE nodes SET unavailable_reason='storage offline' WHERE id=?", gone.ID);
  auto bad = MakeNode(st.ID, "/f/bad\xff name.txt", "file", folder.ID, 2);
  auto sub = MakeNode(st.ID, "/f/sub", "dir", folder.ID);
  auto pic = MakeNode(st.ID, "/f/sub/p.png", "file", sub.ID, 9);
  auto sec = MakeNode(st.ID, "/f/sec", "dir", folder.ID);
  MakeNode(st.ID, "/f/sec/" + std::string(syspath::kE2EKeyFile), "file", sec.ID);
  MakeNode(st.ID, "/f/.tavmo-e2e.json", "file", folder.ID);
  for (const auto& [id, state] : std::vector<std::pair<int64_t, const char*>>{
           {ready.ID, "ready"}, {pic.ID, "ready"}, {failed.ID, "failed"}}) {
    Exec("INSERT INTO thumbnails(node_id, state, storage_key, error, generated_at) VALUES(?, ?, 'k', "
         "'decode: unsupported', '2026-01-01 00:00:00')", id, std::string(state));
  }
  for (int64_t id : {marked.ID, sub.ID})
    Exec("INSERT INTO user_node_meta(user_id, node_id, meta_key, value) VALUES(502, ?, 'starred', '1')", id);
  Exec("INSERT INTO user_node_meta(user_id, node_id, meta_key, value) VALUES(501, ?, 'starred', '1')", ready.ID);

  auto counter = std::make_shared<FolderReadCounter>(store);
  m->Store = counter;
  Exec("UPDATE storages SET last_sync_at=CURRENT_TIMESTAMP WHERE id=?", st.ID);
  auto listing = [&](bool fast, const std::string& sort) {
    counter->refuse = !fast;
    const int before = counter->reads;
    auto rec = Get(&Manager::List, "/api/files/manager?q=index&path=docs://f" + sort, Caller(502));
    EXPECT_EQ(counter->reads - before, 1) << sort;
    EXPECT_EQ(rec.code, 200) << rec.body;
    return rec.body;
  };
  auto acl = std::make_shared<TableACL>();
  acl->levels["docs"] = {2, false};
  for (bool rules : {false, true}) {
    if (rules) m->AttachACL(acl);
    for (const std::string sort : {"", "&sort=-size", "&sort=modified", "&sort=type", "&sort=-name"}) {
      SCOPED_TRACE(sort + (rules ? " with access rules" : ""));
      const std::string fast = listing(true, sort), tree = listing(false, sort);
      EXPECT_EQ(fast, tree);
      auto j = nlohmann::json::parse(fast);
      ASSERT_EQ(j["files"].size(), 9u) << fast;
      std::map<std::string, nlohmann::json> byName;
      for (const auto& e : j["files"]) byName[e["basename"].get<std::string>()] = e;
      const auto& mk = byName["b <&> \xc3\xbc.md"];
      EXPECT_EQ(mk["owner_name"], "Ann Owner");
      EXPECT_EQ(mk["last_actor_self"], true);
      EXPECT_EQ(mk["starred"], true);
      EXPECT_EQ(mk["external_upload"], true);
      EXPECT_FALSE(byName["file9.png"].contains("starred")) << "another account's star";
      EXPECT_TRUE(byName["file9.png"].contains("thumb_url"));
      EXPECT_EQ(byName["sub"]["preview"][0]["name"], "p.png");
      EXPECT_EQ(byName["sub"]["starred"], true);
      EXPECT_EQ(byName["sec"]["e2e"], true);
      EXPECT_EQ(byName["link"]["symlink"], true);
      EXPECT_EQ(byName["gone.bin"]["unavailable_reason"], "storage offline");
      EXPECT_EQ(byName.count("bad\xef\xbf\xbd name.txt"), 1u) << "a name that is not UTF-8 is written replaced";
      EXPECT_EQ(j["e2e"], true);
      // Markup characters never appear raw in the answer.
      EXPECT_EQ(fast.find_first_of("<>&"), std::string::npos);
    }
  }
  // An order the listing does not know is refused as before.
  EXPECT_EQ(Get(&Manager::List, "/api/files/manager?q=index&path=docs://f&sort=bogus", Caller(502)).code, 400);
}

// App locks and app state keys mark the rows they name, in the answer from
// one read and in the entry trees alike: a live lock (with the holding
// app's label and reason as the registered words give them) drops an
// editor to viewer, an expired one marks nothing, a folder's lock marks
// the folder's row only, and personal state keys show as "@me" to their
// owner and not at all to others.
TEST_F(NodesTest, AppBadgesMarkTheRowsTheyName) {
  Exec("INSERT INTO app_plugins(id, name) VALUES(41, 'sign'), (42, 'ocr')");
  auto sub = MakeNode(st.ID, "/f/sub", "dir", folder.ID);
  MakeNode(st.ID, "/f/sub/in.txt", "file", sub.ID, 1);
  auto old = MakeNode(st.ID, "/f/old.txt", "file", folder.ID, 1);
  auto lock = [&](const std::string& rel, const std::string& reason, const char* until) {
    Exec(std::string("INSERT INTO app_plugin_locks(storage_id, path_hash, rel, plugin_id, plugin_name, reason, until)"
                     " VALUES(?, ?, ?, 41, 'sign', ?, ") +
             (until ? "'" + std::string(until) + "'" : std::string("NULL")) + ")",
         st.ID, pathkey::Hash(st.ID, "/" + rel), rel, reason);
  };
  lock("f/a.txt", "msg:waiting {\"date\":\"3 May\"}", nullptr);
  lock("f/sub", "signing", "2100-01-01 00:00:00");
  lock("f/old.txt", "done", "2001-01-01 00:00:00");
  for (const auto& [plugin, key] : std::vector<std::pair<int, std::string>>{
           {42, "done"}, {42, "seen@502"}, {42, "seen@501"}}) {
    Exec("INSERT INTO app_plugin_state(plugin_id, storage_id, path_hash, \"key\") VALUES(?, ?, ?, ?)", plugin, st.ID,
         pathkey::Hash(st.ID, "/f/old.txt"), key);
  }
  auto acl = std::make_shared<TableACL>();
  acl->levels["docs"] = {2, false};
  m->AttachACL(acl);
  auto counter = std::make_shared<FolderReadCounter>(store);
  m->Store = counter;
  Exec("UPDATE storages SET last_sync_at=CURRENT_TIMESTAMP WHERE id=?", st.ID);
  auto listing = [&](bool fast, int64_t user) {
    counter->refuse = !fast;
    auto rec = Get(&Manager::List, "/api/files/manager?q=index&path=docs://f", Caller(user));
    EXPECT_EQ(rec.code, 200) << rec.body;
    std::map<std::string, nlohmann::json> byName;
    const auto j = nlohmann::json::parse(rec.body);
    for (const auto& e : j["files"]) byName[e["basename"].get<std::string>()] = e;
    return std::make_pair(rec.body, byName);
  };
  for (bool words : {false, true}) {
    SCOPED_TRACE(words ? "with the lock words" : "before the lock words are registered");
    if (words) {
      kit::SetAppLabels([](std::string_view app) {
        return app == "sign" ? pluginwire::Text{{"en", "Sign"}, {"tr", "İmza"}} : pluginwire::Text{};
      });
      kit::SetLockReasons([](const model::AppPluginLock& l) -> std::pair<std::string, pluginwire::Text> {
        if (!l.Reason.starts_with("msg:")) return {l.Reason, {}};
        return {"waiting for signatures until 3 May",
                {{"en", "waiting for signatures until 3 May"}, {"tr", "3 May'a kadar imza bekleniyor"}}};
      });
    }
    auto [fast, rows] = listing(true, 502);
    ASSERT_TRUE(rows.contains("a.txt") && rows.contains("sub") && rows.contains("old.txt")) << fast;
    EXPECT_EQ(fast, listing(false, 502).first);
    const auto& a = rows["a.txt"];
    EXPECT_EQ(a["locked"], true);
    EXPECT_EQ(a["perm"], "viewer") << "an editor sees a locked file as a viewer";
    EXPECT_EQ(a["lock"]["plugin"], "sign");
    EXPECT_FALSE(a["lock"].contains("until"));
    if (words) {
      EXPECT_EQ(a["lock"]["plugin_label"], (nlohmann::json{{"en", "Sign"}, {"tr", "İmza"}}));
      EXPECT_EQ(a["lock"]["reason"], "waiting for signatures until 3 May");
      EXPECT_EQ(a["lock"]["reason_text"]["tr"], "3 May'a kadar imza bekleniyor");
    } else {
      EXPECT_FALSE(a["lock"].contains("plugin_label"));
      EXPECT_FALSE(a["lock"].contains("reason")) << "a message reference nobody can word yet";
      EXPECT_FALSE(a["lock"].contains("reason_text"));
    }
    EXPECT_EQ(rows["sub"]["lock"]["reason"], "signing");
    EXPECT_EQ(rows["sub"]["lock"]["until"], "2100-01-01T00:00:00Z");
    EXPECT_FALSE(rows["old.txt"].contains("locked")) << "an expired lock";
    EXPECT_EQ(rows["old.txt"]["perm"], "editor") << "state keys leave the level";
    EXPECT_EQ(rows["old.txt"]["app_state"], (nlohmann::json{"ocr:done", "ocr:seen@me"}));
    EXPECT_EQ(listing(true, 501).second["old.txt"]["app_state"], (nlohmann::json{"ocr:done", "ocr:seen@me"}));
    EXPECT_EQ(listing(true, 9).second["old.txt"]["app_state"], (nlohmann::json{"ocr:done"}));
  }
  // A lock on a folder marks its own row, not what lies inside.
  auto [body, inside] = [&] {
    auto rec = Get(&Manager::List, "/api/files/manager?q=index&path=docs://f/sub", Caller(502));
    return std::make_pair(rec.body, nlohmann::json::parse(rec.body));
  }();
  ASSERT_EQ(inside["files"].size(), 1u) << body;
  EXPECT_FALSE(inside["files"][0].contains("locked"));
  EXPECT_EQ(inside["files"][0]["perm"], "editor");
  kit::SetAppLabels(nullptr);
  kit::SetLockReasons(nullptr);
}

// ---- filters ------------------------------------------------------------------------

nodefilter::Values filterValues(std::map<std::string, std::string> m) {
  return [m](std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(NodeFilterTest, ParseErrors) {
  struct {
    std::map<std::string, std::string> in;
    const char* field;
  } bad[] = {{{{"type", "movie"}}, "type"},     {{{"min_size", "-1"}}, "min_size"},
             {{{"max_size", "x"}}, "max_size"}, {{{"owner", "0"}}, "owner"},
             {{{"modified_after", "yesterday"}}, "modified_after"}, {{{"hidden", "maybe"}}, "hidden"}};
  for (const auto& c : bad) {
    auto r = nodefilter::Parse(filterValues(c.in));
    ASSERT_FALSE(r) << c.field;
    EXPECT_EQ(r.error().message(), std::string("bad filter: ") + c.field);
    EXPECT_TRUE(base::Is(r.error(), nodefilter::kErrBadFilter));
    http::ResponseRecorder w;
    WriteBadFilter(w, r.error());
    EXPECT_EQ(nlohmann::json::parse(w.body), (nlohmann::json{{"error", "bad_filter"}, {"field", c.field}}));
  }
  auto json = nodefilter::Parse(nodefilter::FromMap(nlohmann::json{{"min_size", 1.5}}));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "bad filter: min_size");
  EXPECT_EQ(nodefilter::FromMap(nlohmann::json{{"n", 1000000}})("n"), "1000000");
  EXPECT_FALSE(nodefilter::Parse(filterValues({})).value().Active());
}

TEST(NodeFilterTest, Acceptance) {
  auto crit = [](std::map<std::string, std::string> m) { return nodefilter::Parse(filterValues(m)).value(); };
  auto node = [](std::string path, std::string type, int64_t size = 0, std::string mime = "") {
    auto n = entryNode(std::move(path), std::move(type));
    n.Size = size;
    n.Mime = std::move(mime);
    return n;
  };
  auto day = base::FromUnixMillis(86400000);
  auto dated = node("/d.txt", "file");
  dated.BackendMtime = day;
  auto owned = node("/o.txt", "file");
  owned.OwnerID = 5;
  struct {
    nodefilter::Criteria c;
    model::Node n;
    int64_t viewer;
    std::string storage;
    bool ok;
  } cases[] = {
      {crit({{"type", "Folder"}}), node("/f", "dir"), 0, "", true},
      {crit({{"type", "Folder"}}), node("/f.txt", "file"), 0, "", false},
      {crit({{"type", "image"}}), node("/photo.JPG", "file", 1, "application/octet-stream"), 0, "", true},
      {crit({{"type", "spreadsheet"}}), node("/noext", "file", 1, "text/csv"), 0, "", true},
      {crit({{"type", "document"}}), node("/notes.txt", "file"), 0, "", true},
      {crit({{"type", "document"}}), node("/slides.pptx", "file"), 0, "", false},
      {crit({{"min_size", "0"}}), node("/empty", "file"), 0, "", true},
      {crit({{"min_size", "0"}}), node("/dir", "dir"), 0, "", false},
      {crit({{"modified_after", "86400000"}}), dated, 0, "", true},
      {crit({{"modified_after", "1970-01-02"}}), dated, 0, "", true},
      {crit({{"modified_before", "1970-01-01T23:59"}}), dated, 0, "", false},
      {crit({{"modified_after", "1"}}), node("/no-time", "file"), 0, "", false},
      {crit({{"under", "docs://projects/"}}), node("/projects/x", "file"), 0, "docs", true},
      {crit({{"under", "docs://projects/"}}), node("/projects2/x", "file"), 0, "docs", false},
      {crit({{"under", "docs://projects/"}}), node("/projects/x", "file"), 0, "other", false},
      {crit({{"under", "docs://"}}), node("/any", "file"), 0, "", true},
      {crit({{"not_under", "docs://"}}), node("/any", "file"), 0, "docs", false},
      {crit({{"not_under", "docs://"}}), node("/any", "file"), 0, "media", true},
      {crit({{"owner", "me"}}), owned, 0, "", false},
      {crit({{"owner", "me"}}), owned, 5, "", true},
      {crit({{"owner", "system"}}), node("/s", "file"), 0, "", true},
      {crit({{"owner", "system"}}), owned, 0, "", false},
      {crit({{"owner", "5"}}), owned, 0, "", true},
      {crit({{"hidden", "no"}}), node("/.env", "file"), 0, "", false},
      {crit({{"hidden", "no"}}), node("/env.txt", "file"), 0, "", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.c.AcceptIn(&c.n, c.viewer, c.storage), c.ok) << "case " << i << " " << c.n.Path;
  }
}

TEST(NodeFilterTest, NarrowingAndWindow) {
  Narrowing inactive = NewNarrowing(base::Background(), nullptr, {});
  search::Filter f;
  f.Restrict = true;
  f.IncludeIDs = {4};
  f.Accept = [](int64_t) { return false; };
  auto same = Into(&inactive, f);
  EXPECT_FALSE(same.Accept(1));  // the caller's own test
  EXPECT_EQ(NarrowedWindow(&inactive, 400), 400);
  Narrowing active = NewNarrowing(base::Background(), nullptr, nodefilter::Parse(filterValues({{"type", "dir"}})).value());
  auto narrowed = Into(&active, f);
  EXPECT_TRUE(narrowed.Restrict);
  EXPECT_EQ(narrowed.IncludeIDs, std::vector<int64_t>{4});
  EXPECT_TRUE(narrowed.AcceptNode(entryNode("/d", "dir")));
  EXPECT_FALSE(narrowed.Accept(1));  // not loadable
  EXPECT_EQ(NarrowedWindow(&active, 400), 4000);
}

TEST(MatchNamesTest, PositionsAndLimits) {
  NameMatchSearch s;
  auto call = [&](const nlohmann::json& body) {
    auto r = http::NewRequest("POST", "/api/files/search/match", body.dump());
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { s.MatchNames(w, rq); }, r);
  };
  auto rec = call({{"q", " Report "}, {"names", {"annual-report.pdf", "notes.txt", "REPORT 2"}}});
  EXPECT_EQ(nlohmann::json::parse(rec.body), (nlohmann::json{{"matches", {0, 2}}}));
  EXPECT_EQ(nlohmann::json::parse(call({{"q", ""}, {"names", {"a", "b"}}}).body)["matches"], (nlohmann::json{0, 1}));
  EXPECT_EQ(call({{"names", std::vector<std::string>(20000, "n")}}).code, 200);
  auto over = call({{"names", std::vector<std::string>(20001, "n")}});
  EXPECT_EQ(over.code, 413);
  EXPECT_EQ(nlohmann::json::parse(over.body)["error"], "too_many_names");
  auto r = http::NewRequest("POST", "/x", "{nope");
  EXPECT_EQ(http::Serve([&](http::ResponseWriter& w, http::Request& rq) { s.MatchNames(w, rq); }, r).code, 400);
}

}  // namespace
}  // namespace tavmo::handlers::fm

namespace tavmo::handlers::fm {
namespace {

TEST(LiveListingTest, MergeKeepsMatchedRowsUpdatesDriftAndLeavesTheRest) {
  auto row = [](std::string name, std::string type, int64_t size = 0) {
    model::Node n;
    n.ID = static_cast<int64_t>(name.size());
    n.Name = name;
    n.Path = "/f/" + name;
    n.Type = std::move(type);
    n.Size = size;
    return n;
  };
  auto obj = [](std::string name, std::string kind, int64_t size = 0) {
    storage::Object o;
    o.Name = name;
    o.Path = "f/" + name;
    o.Kind = std::move(kind);
    o.Size = size;
    return o;
  };
  std::vector<model::Node> rows{row("a.txt", "file", 1), row("d", "dir"), row("gone.txt", "file", 2),
                                row("up.txt", "file", 3), row("kind", "file"), row("l", "symlink")};
  rows[3].TransferState = "uploading";
  rows[5].LinkState = "ok";
  std::vector<storage::Object> objects{obj("new.txt", "file"), obj("l", "symlink"), obj("a.txt", "file", 5),
                                       obj("kind", "dir"), obj("d", "dir")};
  objects[1].Metadata["link_state"] = "broken";
  auto [listed, leftover] = mergeListing(rows, objects);
  std::vector<std::string> names;
  for (const auto& n : listed) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"l", "a.txt", "d", "up.txt"}));
  EXPECT_EQ(listed[0].LinkState, "broken");
  EXPECT_EQ(listed[1].Size, 5);
  ASSERT_EQ(leftover.size(), 2u);
  EXPECT_EQ(leftover[0].Name, "new.txt");
  EXPECT_EQ(leftover[1].Name, "kind");  // a folder on the storage, a file in the catalogue

  auto entries = projectDriverObjects("s", "f", leftover, false, nullptr);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].contains("id"));
  EXPECT_EQ(entries[1]["path"], "s://f/kind");
  EXPECT_EQ(entries[1]["type"], "dir");
  annotateSizes(base::Background(), nullptr, model::Storage{}, entries, std::nullopt);
  EXPECT_EQ(entries[1]["size_partial"], true);
  EXPECT_FALSE(entries[0].contains("size_partial"));
  EXPECT_TRUE(projectDriverObjects("s", "f", {obj(".tavmo-trash", "dir")}, false, nullptr).empty());
}

}  // namespace
}  // namespace tavmo::handlers::fm

namespace tavmo::handlers::fm {
namespace {

class lazyNotCurrent final : public LazyCatalogue {
 public:
  std::vector<std::string> opened;
  std::optional<nlohmann::json> CatalogueCoverage(const base::Context&, const model::Storage&) override {
    return nlohmann::json{{"complete", false}, {"reason", "lazy_on_open"}};
  }
  std::pair<bool, bool> CatalogueCurrent(int64_t, std::string_view) override { return {true, false}; }
  void CatalogueOpened(int64_t, std::string_view folder) override { opened.emplace_back(folder); }
  std::map<std::string, bool> CatalogueSizePartial(const base::Context&, int64_t,
                                                   const std::vector<std::string>& folders) override {
    std::map<std::string, bool> out;
    for (const auto& f : folders) out[f] = true;
    return out;
  }
  void CatalogueSubtree(int64_t, std::string_view) override {}
  void NoteActivity(int64_t) override {}
};

class LiveMergeTest : public fm::test::ManagerTest {};

TEST_F(LiveMergeTest, ALazyFolderThatIsNotCurrentIsMergedWithTheStorage) {
  const std::string root = dir_ + "/live";
  std::filesystem::create_directories(root + "/f/sub");
  std::ofstream(root + "/f/a.txt") << "fresh";
  std::ofstream(root + "/f/new.txt") << "n";
  auto st = MakeStorage("live");
  auto f = MakeNode(st.ID, "/f", "dir");
  MakeNode(st.ID, "/f/a.txt", "file", f.ID, 1);
  MakeNode(st.ID, "/f/gone.txt", "file", f.ID, 2);
  MakeNode(st.ID, "/f/sub", "dir", f.ID);
  auto lazy = std::make_shared<lazyNotCurrent>();
  m->AttachLazy(lazy);
  auto d = std::make_shared<storage::local::Driver>();
  ASSERT_TRUE(d->Init(ctx, storage::Config{{"path", root}}));
  bool offline = false;
  m->StorageResolver = [&](int64_t) -> base::Result<storage::DriverPtr> {
    if (offline) return base::Fail(base::Error("storage: unavailable"));
    return storage::DriverPtr(d);
  };
  auto list = [&] {
    auto rec = Get(&Manager::List, "/api/files/manager?q=index&path=live://f", Caller());
    EXPECT_EQ(rec.code, 200) << rec.body;
    std::map<std::string, nlohmann::json> out;
    const nlohmann::json body = Body(rec);
    for (const auto& e : body["files"]) out[e["basename"]] = e;
    return out;
  };
  auto merged = list();
  EXPECT_EQ(lazy->opened, (std::vector<std::string>{"/f"}));
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged["a.txt"]["size"], 5);  // the storage's size before the catalogue has it
  EXPECT_TRUE(merged["a.txt"].contains("id"));
  EXPECT_FALSE(merged["new.txt"].contains("id"));
  EXPECT_FALSE(merged.contains("gone.txt"));
  EXPECT_EQ(merged["sub"]["size_partial"], true);
  // An unreachable storage: the catalogue's rows as they are.
  offline = true;
  auto rows = list();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["a.txt"]["size"], 1);
  EXPECT_TRUE(rows.contains("gone.txt"));
}

}  // namespace
}  // namespace tavmo::handlers::fm
