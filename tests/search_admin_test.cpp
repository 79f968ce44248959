// The search administration through the real executable: the settings with
// their bounds and the memory figures of the running index, patches
// refused before anything reaches the settings table, a rebuild followed
// to its end, and the same endpoints on a server whose index is off.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fm_server.h"

using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;
using tavmo::testproc::Send;

namespace {

nlohmann::json searchAdminParse(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

Answer patch(FmServer& srv, const std::string& cookie, const std::string& body) {
  return Send(srv.port(), "PATCH", "/api/admin/search/settings", cookie + "Content-Type: application/json\r\n", body);
}

std::string stored(FmServer& srv, const std::string& key) {
  return srv.SQL("select value from settings where setting_key='" + key + "'");
}

// The patches both servers refuse or take, with the stored row after each.
void checkPatches(FmServer& srv, const std::string& admin) {
  std::string before = stored(srv, "search.content");
  Answer refused = patch(srv, admin, R"({"memory_percent":51,"content":false})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  auto j = searchAdminParse(refused);
  EXPECT_EQ(j["field"], "memory_percent");
  EXPECT_EQ(j["error"], "search.memory_percent must be between 1 and 50 percent");
  EXPECT_EQ(j["message"], "Enter a whole number from 1 to 50.");
  EXPECT_EQ(stored(srv, "search.content"), before);

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{}", 400, "no fields to update"},
      {"not json", 400, "bad json"},
      {R"({"content_max_mb":0})", 400, "search.content_max_mb must be between 1 and 1024 MB"},
      {R"({"content":false})", 200, ""},
      {R"({"extract_memory_mb":0})", 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = patch(srv, admin, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(searchAdminParse(a)["error"], c.error) << c.body;
    }
  }
  EXPECT_EQ(stored(srv, "search.content"), "false");
  EXPECT_EQ(stored(srv, "search.content_max_mb"), "");  // never stored: the refused patch left nothing
  EXPECT_EQ(stored(srv, "search.extract_memory_mb"), "0");
}

TEST(SearchAdmin, SettingsStatsAndRebuildOfTheRunningIndex) {
  FmServer srv("search_admin");
  for (int i = 0; i < 30; ++i) srv.Write("files/p/f" + std::to_string(i) + ".txt", "text " + std::to_string(i));
  srv.Start();
  std::string admin = srv.SignIn("admin");

  Answer got = srv.Get("/api/admin/search/settings", admin);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find(R"("content":true,"content_max_mb":5,"content_max_mb_min":1,"content_max_mb_max":1024,)"
                          R"("memory_percent":25,"memory_percent_min":1,"memory_percent_max":50,)"),
            std::string::npos)
      << got.body;
  auto j = searchAdminParse(got);
  EXPECT_EQ(j["auto_rebuild"], true);
  EXPECT_EQ(j["extract_memory_mb"], 0);
  EXPECT_EQ(j["extract_memory_mb_max"], 16384);
  EXPECT_EQ(j["index_enabled"], true);
  EXPECT_GT(j["memory_given_bytes"].get<uint64_t>(), 0u) << j;
  EXPECT_TRUE(j["memory_from_kind"] == "host" || j["memory_from_kind"] == "container") << j;
  EXPECT_EQ(j["extract_memory_auto"], true);

  checkPatches(srv, admin);
  Answer lowered = patch(srv, admin, R"({"memory_percent":5})");
  ASSERT_EQ(lowered.status, 200);
  EXPECT_LT(searchAdminParse(lowered)["memory_budget_bytes"].get<uint64_t>(), j["memory_budget_bytes"].get<uint64_t>());

  // The files are catalogued when their folder is listed.
  srv.List(admin, "Files://p");
  Answer started = Send(srv.port(), "POST", "/api/admin/search/rebuild?content=true", admin);
  EXPECT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(searchAdminParse(started)["note"], "rebuild started in background (content extraction re-enqueued)");
  nlohmann::json stats;
  for (int i = 0; i < 300; ++i) {
    stats = searchAdminParse(srv.Get("/api/admin/search/stats", admin));
    if (stats.value("rebuilding", true) == false && stats["last_rebuild_finished_at"].is_string()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stats["enabled"], true) << stats;
  EXPECT_EQ(stats["rebuilding"], false) << stats;
  EXPECT_GE(stats["file_count"].get<uint64_t>(), 30u) << stats;
  EXPECT_GT(stats["index_size_bytes"].get<int64_t>(), 0) << stats;
  EXPECT_EQ(stats["last_rebuild_error"], "") << stats;
  EXPECT_EQ(stats["needs_rebuild"], false) << stats;
}

TEST(SearchAdmin, WithTheIndexOffTheSettingsStillChange) {
  FmServer srv("search_admin_off");
  srv.Start({}, {"TAVMO_SEARCH_ENABLED=0"});
  std::string admin = srv.SignIn("admin");
  Answer stats = srv.Get("/api/admin/search/stats", admin);
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body, "{\"enabled\":false,\"document_count\":0,\"index_size_bytes\":0}\n");
  Answer rebuild = Send(srv.port(), "POST", "/api/admin/search/rebuild", admin);
  EXPECT_EQ(rebuild.status, 400);
  EXPECT_EQ(searchAdminParse(rebuild)["error"], "search index disabled");
  auto j = searchAdminParse(srv.Get("/api/admin/search/settings", admin));
  EXPECT_EQ(j["index_enabled"], false);
  EXPECT_EQ(j["memory_budget_bytes"], 0);
  EXPECT_EQ(j["memory_from_kind"], "");
  checkPatches(srv, admin);
  // Without a session the administration is not reached at all.
  EXPECT_EQ(srv.Get("/api/admin/search/settings").status, 401);
}

}  // namespace
