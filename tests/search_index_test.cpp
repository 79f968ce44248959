// The search index behind the file manager's search box, through the real
// executable: uploads and WebDAV writes reach it, typed query syntax stays
// text, a stale index says so at start, and with search off the catalogue
// still answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/fm_server.h"

using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

namespace {

std::string indexUploadForm(const std::string& name, const std::string& data) {
  return "--srchB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n--srchB\r\n"
         "Content-Disposition: form-data; name=\"file[]\"; filename=\"" +
         name + "\"\r\n\r\n" + data + "\r\n--srchB--\r\n";
}

void upload(FmServer& srv, const std::string& cookie, const std::string& name, const std::string& data = "x") {
  auto a = tavmo::testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                                 cookie + "Content-Type: multipart/form-data; boundary=srchB\r\n",
                                 indexUploadForm(name, data));
  ASSERT_EQ(a.status, 200) << a.body;
}

// The names a search answers, in order; the test fails on anything but a
// 200 with a JSON result list.
std::vector<std::string> indexFound(FmServer& srv, const std::string& cookie, const std::string& query) {
  Answer a = srv.Get("/api/files/search?" + query, cookie);
  EXPECT_EQ(a.status, 200) << query << ": " << a.body;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  EXPECT_TRUE(j.is_object() && j["results"].is_array()) << query << ": " << a.body;
  std::vector<std::string> out;
  if (j.is_object() && j["results"].is_array())
    for (const auto& r : j["results"]) out.push_back(r.value("name", ""));
  return out;
}

std::string basic() {
  return "Authorization: Basic " + tavmo::base::Base64Encode(std::string("admin:") + FmServer::kPassword) + "\r\n";
}

std::string indexSQL(FmServer& srv, const std::string& stmt) {
  return tavmo::testproc::CatalogueSQL(srv.data() / "search-index" / "index.db", stmt);
}

using Names = std::vector<std::string>;

TEST(SearchIndex, UploadsAndDavWritesAreFoundAndTypedSyntaxStaysText) {
  FmServer srv("search_index_live");
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  upload(srv, admin, "Annual_Report-2024.txt");
  EXPECT_EQ(indexSQL(srv, "select value from meta where key='tavmo:index_schema'"), "5");

  struct Case {
    std::string query;
    Names want;
  } cases[] = {
      {"q=annual%20report", {"Annual_Report-2024.txt"}},
      {"q=anual%20reprot", {"Annual_Report-2024.txt"}},
      {"q=2024", {"Annual_Report-2024.txt"}},
      {"q=budget", {}},
      {"q=%22%20OR%20content:*", {}},
      {"q=name:annual%20OR", {}},
      {"q=NEAR(annual%20report)", {}},
      {"q=%5B*%3F", {}},
      {"q=annual&scope=content", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(indexFound(srv, admin, c.query), c.want) << c.query;

  // A WebDAV rename: the new name is found and the old one is not.
  Answer mv = tavmo::testproc::Send(
      srv.port(), "MOVE", "/dav/Files/Annual_Report-2024.txt",
      basic() + "Destination: http://127.0.0.1:" + std::to_string(srv.port()) + "/dav/Files/Budget_Plan-2025.txt\r\n");
  ASSERT_TRUE(mv.status == 201 || mv.status == 204) << mv.status << " " << mv.body;
  EXPECT_EQ(indexFound(srv, admin, "q=budget%20plan"), Names{"Budget_Plan-2025.txt"});
  EXPECT_EQ(indexFound(srv, admin, "q=annual%20report"), Names{});

  // A WebDAV upload and delete.
  Answer put = tavmo::testproc::Send(srv.port(), "PUT", "/dav/Files/Quarterly%20Notes.txt", basic(), "notes");
  ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body;
  EXPECT_EQ(indexFound(srv, admin, "q=quartely%20notes"), Names{"Quarterly Notes.txt"});
  Answer del = tavmo::testproc::Send(srv.port(), "DELETE", "/dav/Files/Quarterly%20Notes.txt", basic());
  ASSERT_TRUE(del.status == 204 || del.status == 200) << del.status;
  EXPECT_EQ(indexFound(srv, admin, "q=quarterly"), Names{});

  // The index lives on across a restart.
  srv.Restart();
  const std::string again = srv.SignIn("admin");
  EXPECT_EQ(indexFound(srv, again, "q=budget"), Names{"Budget_Plan-2025.txt"});
}

TEST(SearchIndex, AStaleStampIsReportedAndTheIndexKeepsAnswering) {
  FmServer srv("search_index_stale");
  srv.Start({}, {"TAVMO_SEARCH_AUTO_REBUILD=0"});
  upload(srv, srv.SignIn("admin"), "Annual_Report-2024.txt");
  srv.Signal(SIGTERM);
  srv.AwaitExit();
  EXPECT_EQ(indexSQL(srv, "update meta set value='3' where key='tavmo:index_schema'"), "");
  srv.Relaunch();
  const std::string log = srv.log();
  size_t at = log.find("search: index document schema is out of date");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("found_schema=3"), std::string::npos) << line;
  EXPECT_NE(line.find("want_schema=5"), std::string::npos) << line;
  EXPECT_EQ(indexFound(srv, srv.SignIn("admin"), "q=annual%20report"), Names{"Annual_Report-2024.txt"});
}

// The index answers only what the caller may see: nothing from a storage
// kept from them, and for a token held to a folder only what lies inside.
TEST(SearchIndex, AnswersStayWithinTheCallersReach) {
  FmServer srv("search_index_reach");
  for (const char* f : {"report.pdf", "docs/report/notes.txt", "docs/report-old.txt"})
    srv.Write(std::string("files/") + f, "x");
  srv.Write("hidden/report.txt", "x");
  srv.Start({FmServer::StorageRow("Hidden", srv.root() / "hidden", true),
             FmServer::AccountRow("bob@reach.test", "bob", "user")});
  const std::string admin = srv.SignIn("admin");
  const std::string bob = srv.SignIn("bob@reach.test");
  srv.List(bob, "Files://");
  srv.List(bob, "Files://docs");
  srv.List(bob, "Files://docs/report");
  srv.List(admin, "Hidden://");
  auto sorted = [](Names n) {
    std::sort(n.begin(), n.end());
    return n;
  };
  EXPECT_EQ(sorted(indexFound(srv, bob, "q=report")), (Names{"notes.txt", "report", "report-old.txt", "report.pdf"}));
  auto all = indexFound(srv, admin, "q=report");
  EXPECT_NE(std::find(all.begin(), all.end(), "report.txt"), all.end()) << "the administrator sees Hidden";
  ASSERT_EQ(srv.SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, "
                    "'read,root:Files://docs' FROM users WHERE email = 'bob@reach.test'",
                    {tavmo::crypto::Sha256Hex("reach-rooted-token")}),
            "");
  const std::string rooted = "X-Tavmo-Token: reach-rooted-token\r\n";
  EXPECT_EQ(sorted(indexFound(srv, rooted, "q=report")), (Names{"notes.txt", "report", "report-old.txt"}));
  EXPECT_EQ(indexFound(srv, bob, "q=pdf"), Names{"report.pdf"});
  EXPECT_EQ(indexFound(srv, rooted, "q=pdf"), Names{});
}

TEST(SearchIndex, WithSearchOffTheCatalogueAnswersAndNoIndexIsMade) {
  FmServer srv("search_index_off");
  srv.Start({}, {"TAVMO_SEARCH_ENABLED=0"});
  const std::string admin = srv.SignIn("admin");
  upload(srv, admin, "Annual_Report-2024.txt");
  EXPECT_EQ(indexFound(srv, admin, "q=annual&storage_id=1"), Names{"Annual_Report-2024.txt"});
  EXPECT_FALSE(std::filesystem::exists(srv.data() / "search-index"));
}

TEST(SearchIndex, AnIndexPathThatIsNotAnIndexIsRefusedAndLeftAlone) {
  FmServer srv("search_index_foreign");
  const auto other = srv.root() / "photos";
  std::filesystem::create_directories(other);
  srv.Write("photos/keep.jpg", "jpeg");
  srv.Write("config.yaml", "search:\n  index_path: " + other.string() + "\n");
  srv.Start({}, {"TAVMO_CONFIG=" + (srv.root() / "config.yaml").string()});
  EXPECT_NE(srv.log().find("search index open failed; falling back to SQL LIKE"), std::string::npos) << srv.log();
  const std::string admin = srv.SignIn("admin");
  upload(srv, admin, "Annual_Report-2024.txt");
  EXPECT_EQ(indexFound(srv, admin, "q=annual&storage_id=1"), Names{"Annual_Report-2024.txt"});
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(other)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, Names{"keep.jpg"});
}

}  // namespace
