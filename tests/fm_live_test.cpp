// The file manager's change feed, search and drafts through the real
// executable: a local storage, the first administrator and a second
// account, over plain HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fm_server.h"

namespace {

using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

nlohmann::json liveJSON(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

std::string liveUploadForm(const std::string& folder, const std::string& name, const std::string& data) {
  return "--liveB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + folder +
         "\r\n--liveB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\n" + data +
         "\r\n--liveB--\r\n";
}

TEST(FmLive, ChangeFeedCursorsFollowUploadsAndRestarts) {
  FmServer srv("fm_live_changes");
  srv.Write("files/a/b/old.txt", "old");
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  auto changes = [&](const std::string& since) {
    auto a = srv.Get("/api/files/manager?q=changes&path=Files://a&since=" + since, admin);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(FmServer::Header(a, "Cache-Control"), "no-store");
    return liveJSON(a);
  };
  auto first = changes("");
  ASSERT_TRUE(first["cursor"].is_string()) << first;
  EXPECT_EQ(first["changed"], true);
  const std::string cursor = first["cursor"];
  auto still = changes(cursor);
  EXPECT_EQ(still["changed"], false);
  EXPECT_EQ(still["cursor"], cursor);

  auto up = tavmo::testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                                  admin + "Content-Type: multipart/form-data; boundary=liveB\r\n",
                                  liveUploadForm("Files://a/b", "new.txt", "fresh"));
  ASSERT_EQ(up.status, 200) << up.body;
  auto after = changes(cursor);
  EXPECT_EQ(after["changed"], true);
  EXPECT_NE(after["cursor"], cursor);
  const std::string latest = after["cursor"];
  EXPECT_EQ(changes(latest)["changed"], false);

  srv.Restart();
  const std::string again = srv.SignIn("admin");
  auto restarted = srv.Get("/api/files/manager?q=changes&path=Files://a&since=" + latest, again);
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  auto j = liveJSON(restarted);
  EXPECT_EQ(j["changed"], true);
  EXPECT_NE(j["cursor"], latest);
}

TEST(FmLive, SearchFindsCataloguedNamesButNotTheTrashNorOutsideTheRoot) {
  FmServer srv("fm_live_search");
  for (const char* d : {"files/a/b", "files/c", "files/x"}) std::filesystem::create_directories(srv.root() / d);
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  auto upload = [&](const std::string& folder, const std::string& name) {
    auto a = tavmo::testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                                   admin + "Content-Type: multipart/form-data; boundary=liveB\r\n",
                                   liveUploadForm(folder, name, "text of " + name));
    ASSERT_EQ(a.status, 200) << a.body;
  };
  upload("Files://a/b", "Quarterly Report.txt");
  upload("Files://c", "report.txt");
  upload("Files://x", "old report.txt");
  auto gone = srv.PostJSON("/api/files/manager?q=delete", admin,
                           {{"path", "Files://x"}, {"items", {{{"path", "Files://x/old report.txt"}}}}});
  ASSERT_EQ(gone.status, 200) << gone.body;

  auto paths = [&](const std::string& headers) {
    auto a = srv.Get("/api/files/manager?q=search&path=Files://a&filter=report", admin + headers);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    auto j = liveJSON(a);
    EXPECT_EQ(j["truncated"], false) << a.body;
    for (const auto& f : j["files"]) out.push_back(f["path"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(paths(""), (std::vector<std::string>{"Files://a/b/Quarterly Report.txt", "Files://c/report.txt"}));
  EXPECT_EQ(paths("X-Tavmo-Root: Files://a\r\n"), (std::vector<std::string>{"Files://a/b/Quarterly Report.txt"}));
}

TEST(FmLive, DraftsKeepTheirLimitAndTheirOwner) {
  FmServer srv("fm_live_drafts");
  std::filesystem::create_directories(srv.root() / "files/docs");
  srv.Start({FmServer::AccountRow("bob@live.test", "bob", "user")}, {"TAVMO_DRAFTS_LIMIT=1"});
  const std::string admin = srv.SignIn("admin"), bob = srv.SignIn("bob@live.test");
  const nlohmann::json doc{{"path", "Files://docs"}, {"name", "Plan"}, {"type", "txt"}};
  auto first = srv.PostJSON("/api/files/drafts", admin, doc);
  ASSERT_EQ(first.status, 201) << first.body;
  auto made = liveJSON(first);
  const std::string key = made["draft"]["key"], path = made["path"];
  auto second = srv.PostJSON("/api/files/drafts", admin, doc);
  ASSERT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(liveJSON(second)["code"], "DRAFT_LIMIT");
  EXPECT_EQ(liveJSON(second)["limit"], 1);

  // The owner reads it; another user finds nothing, by key or by path.
  EXPECT_EQ(srv.Get("/api/files/manager?q=download&path=" + path, admin).status, 200);
  EXPECT_EQ(srv.Get("/api/files/drafts/" + key, bob).status, 404);
  auto peek = srv.Get("/api/files/manager?q=download&path=" + path, bob);
  EXPECT_EQ(peek.status, 404) << peek.body;
  // Nor in a zip of it or of the drafts folder.
  for (const std::string& what : {path, std::string("Files://.tavmo-drafts")}) {
    auto zip = srv.PostJSON("/api/files/archive/download", bob, {{"paths", {what}}});
    EXPECT_EQ(zip.status, 409) << what << ": " << zip.body;
  }

  auto bad = srv.PostJSON("/api/files/drafts/" + key + "/save", admin, {{"as", "a/b.txt"}});
  ASSERT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(liveJSON(bad)["code"], "BAD_NAME");
  auto saved = srv.PostJSON("/api/files/drafts/" + key + "/save", admin, {{"as", "Plan.txt"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(std::filesystem::exists(srv.root() / "files/docs/Plan.txt"));
  EXPECT_EQ(srv.PostJSON("/api/files/drafts", admin, doc).status, 201);  // room again
}

TEST(FmLive, BeforeTheFirstScanFoldersAreListedLive) {
  FmServer srv("fm_live_listing");
  srv.Write("team/docs/a.txt", "aaa");
  srv.Write("team/docs/sub/b.txt", "bb");
  srv.Start({FmServer::StorageRow("Team", srv.root() / "team", false),
             "UPDATE storages SET sync_mode = 'ondemand' WHERE name = 'Team'"});
  const std::string admin = srv.SignIn("admin");
  auto live = srv.List(admin, "Team://docs");
  ASSERT_EQ(live.size(), 2u);
  EXPECT_FALSE(live["a.txt"].contains("id"));
  EXPECT_EQ(live["a.txt"]["size"], 3);
  EXPECT_EQ(live["a.txt"]["path"], "Team://docs/a.txt");
  EXPECT_FALSE(live["sub"].contains("id"));
  EXPECT_EQ(live["sub"]["size"], 0);
  EXPECT_EQ(live["sub"]["size_partial"], true);
  // Neither the catalogue nor the storage has it.
  auto missing = srv.Get("/api/files/manager?q=index&path=Team://nope/deeper", admin);
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(liveJSON(missing)["error"], "directory not found: nope");

  // Scanned: the same listing comes from the catalogue.
  srv.Restart({"UPDATE storages SET sync_mode = 'poll', sync_interval_s = 3600 WHERE name = 'Team'"});
  const std::string again = srv.SignIn("admin");
  bool scanned = false;
  for (int i = 0; i < 300 && !scanned; i++) {
    scanned = srv.SQL("SELECT last_sync_at IS NOT NULL FROM storages WHERE name = 'Team'") == "1";
    if (!scanned) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(scanned) << srv.log();
  auto listed = srv.List(again, "Team://docs");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed["a.txt"]["id"].is_number_integer());
  EXPECT_TRUE(listed["sub"]["id"].is_number_integer());
  EXPECT_EQ(listed["sub"]["size"], 2);
  EXPECT_FALSE(listed["sub"].contains("size_partial"));
}

}  // namespace
