// Pages of the search index and its rebuilds through the real executable:
// a page says when it was cut, an interrupted swap is repaired at start,
// and a stale index is rebuilt in the background while it keeps answering.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/fm_server.h"

using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

namespace {

namespace fs = std::filesystem;

std::string plansForm(int from, int to) {
  std::string body = "--planB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n";
  for (int i = from; i <= to; i++) {
    body += "--planB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"plan-" + std::to_string(i) +
            ".txt\"\r\n\r\nplan " + std::to_string(i) + "\r\n";
  }
  return body + "--planB--\r\n";
}

nlohmann::json search(FmServer& srv, const std::string& cookie, const std::string& query) {
  Answer a = srv.Get("/api/files/search?" + query, cookie);
  EXPECT_EQ(a.status, 200) << query << ": " << a.body;
  return nlohmann::json::parse(a.body, nullptr, false);
}

bool finds(FmServer& srv, const std::string& cookie, const std::string& q, const std::string& name) {
  auto j = search(srv, cookie, "q=" + q);
  if (!j.is_object() || !j["results"].is_array()) return false;
  for (const auto& r : j["results"])
    if (r.value("name", "") == name) return true;
  return false;
}

// The first log line holding text, or "".
std::string logLine(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return "";
  size_t begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

// The index's stamp, straight from its database.
std::string stamp(FmServer& srv) {
  return tavmo::testproc::CatalogueSQL(srv.data() / "search-index" / "index.db",
                                       "select value from meta where key='tavmo:index_schema'");
}

class SearchRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Start();
    admin_ = srv_.SignIn("admin");
    for (int from = 1; from <= 60; from += 20) {
      Answer a = tavmo::testproc::Send(srv_.port(), "POST", "/api/files/manager?q=upload",
                                       admin_ + "Content-Type: multipart/form-data; boundary=planB\r\n",
                                       plansForm(from, from + 19));
      ASSERT_EQ(a.status, 200) << a.body;
    }
  }
  void stop() {
    srv_.Signal(SIGTERM);
    srv_.AwaitExit();
  }
  void start() {
    srv_.Relaunch();
    admin_ = srv_.SignIn("admin");
  }

  FmServer srv_{"search_rebuild"};
  std::string admin_;
};

TEST_F(SearchRebuild, APageSaysWhenItWasCut) {
  auto page = search(srv_, admin_, "q=plan&limit=50");
  ASSERT_TRUE(page.is_object()) << page;
  EXPECT_EQ(page["results"].size(), 50u);
  EXPECT_EQ(page["truncated"], true);
  auto all = search(srv_, admin_, "q=plan&limit=100");
  EXPECT_EQ(all["results"].size(), 60u);
  EXPECT_EQ(all["truncated"], false);
}

TEST_F(SearchRebuild, AnInterruptedSwapIsRepairedAtStart) {
  stop();
  const fs::path p = srv_.data() / "search-index";
  fs::rename(p, srv_.data() / "search-index.old");
  fs::create_directories(srv_.data() / "search-index.rebuilding");
  start();
  std::string restored = logLine(srv_.log(), "search: restored the previous index after an interrupted swap");
  EXPECT_FALSE(restored.empty()) << srv_.log();
  EXPECT_FALSE(logLine(srv_.log(), "search: discarded a half-built index").empty()) << srv_.log();
  EXPECT_TRUE(finds(srv_, admin_, "plan-1", "plan-1.txt"));
  EXPECT_TRUE(fs::exists(p / "index.db"));
  EXPECT_FALSE(fs::exists(srv_.data() / "search-index.rebuilding"));
  EXPECT_FALSE(fs::exists(srv_.data() / "search-index.old"));
}

TEST_F(SearchRebuild, AStaleIndexIsRebuiltInTheBackground) {
  stop();
  ASSERT_EQ(tavmo::testproc::CatalogueSQL(srv_.data() / "search-index" / "index.db",
                                          "update meta set value='3' where key='tavmo:index_schema'"),
            "");
  const std::string live = srv_.SQL("select count(*) from nodes where deleted_at is null");
  start();
  std::string line;
  for (int i = 0; i < 100 && line.empty(); i++) {
    line = logLine(srv_.log(), "search: rebuilt index is live");
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(line.empty()) << srv_.log();
  EXPECT_NE(line.find("documents=" + live), std::string::npos) << line << " / nodes: " << live;
  EXPECT_NE(line.find("reason=schema-upgrade"), std::string::npos) << line;
  EXPECT_EQ(stamp(srv_), "5");
  EXPECT_TRUE(finds(srv_, admin_, "plan-42", "plan-42.txt"));
  EXPECT_FALSE(fs::exists(srv_.data() / "search-index.rebuilding"));
  EXPECT_FALSE(fs::exists(srv_.data() / "search-index.old"));

  // A current index is left alone at the next start.
  stop();
  start();
  EXPECT_EQ(srv_.log().find("search: rebuilt index is live"), std::string::npos) << srv_.log();
}

}  // namespace
