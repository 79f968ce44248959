// The trash endpoints through the real executable over a local storage on
// a real folder: files deleted through the file manager are listed,
// restored (a taken place is reported, never overwritten), compared by
// content and purged; emptying runs once per tenant at a time.
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/team_server.h"
#include "support/bare.h"

namespace {

namespace testproc = tavmo::testproc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::Answer;

json trashJSON(const Answer& a) { return json::parse(a.body, nullptr, false); }

// The digest the real sha256sum prints for a file.
std::string sha256sum(const fs::path& file) {
  std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.substr(0, out.find(' '));
}

class TrashAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(team.Start(why)) << why;
  }
  void save(const std::string& path, const std::string& text) {
    Answer a = team.Call("POST", "/api/files/save-text", json{{"path", path}, {"content", text}}.dump());
    ASSERT_EQ(a.status, 200) << a.body << team.server->Log();
  }
  void remove(const std::vector<std::string>& paths) {
    json items = json::array();
    for (const auto& p : paths) items.push_back({{"path", p}});
    Answer a = team.Call("POST", "/api/files/manager?q=delete", json{{"path", "team://docs"}, {"items", items}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // Trash entry ids by name.
  std::map<std::string, int64_t> listed(json* whole = nullptr) {
    Answer a = team.Call("GET", "/api/files/manager/trash");
    EXPECT_EQ(a.status, 200) << a.body;
    json j = trashJSON(a);
    if (whole) *whole = j;
    std::map<std::string, int64_t> out;
    for (const auto& e : j["entries"]) out[e["name"].get<std::string>()] = e["id"].get<int64_t>();
    return out;
  }
  // n trashed file rows (deleted a day ago) without files behind them.
  void trashRows(int n) {
    ASSERT_EQ(team.SQL("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<" + std::to_string(n) +
                           ") INSERT INTO nodes (storage_id, name, path, path_hash, storage_key, type, size, deleted_at) "
                           "SELECT ?, 'f' || x || '.txt', '/.tavmo-trash/' || x || '-abcdef__f' || x || '.txt', "
                           "'bulk' || x, '/bulk/f' || x || '.txt', 'file', 0, datetime('now', '-1 day') FROM n",
                       {team.storage}),
              "");
  }
  // The emptying's status once it has stopped running (bounded).
  json emptied(std::chrono::seconds most) {
    json status;
    for (auto until = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      status = trashJSON(team.Call("GET", "/api/admin/trash/empty"));
      if (status["running"] == false) break;
    }
    return status;
  }
  testproc::TeamServer team{"trashapi"};
};

TEST_F(TrashAPI, DeletedFilesAreListedRestoredComparedAndPurged) {
  fs::create_directories(team.files / "docs");
  save("team://docs/a.txt", "alpha");
  save("team://docs/b.txt", "bravo");
  save("team://docs/c.txt", "charlie");
  const std::string sumA = sha256sum(team.files / "docs" / "a.txt");
  const std::string sumC = sha256sum(team.files / "docs" / "c.txt");
  ASSERT_EQ(sumC.size(), 64u);
  remove({"team://docs/a.txt", "team://docs/b.txt", "team://docs/c.txt"});

  json whole;
  auto ids = listed(&whole);
  ASSERT_EQ(ids.size(), 3u) << whole.dump();
  EXPECT_EQ(whole["total"], 3);
  EXPECT_EQ(whole["total_bytes"], 5 + 5 + 7);
  EXPECT_EQ(whole["storages"][0]["count"], 3);
  EXPECT_EQ(whole["entries"][0]["path"].get<std::string>().substr(0, 6), "/docs/");
  EXPECT_EQ(whole["entries"][0]["deleted_by_self"], true);
  EXPECT_EQ(whole["summary"].get<std::string>().substr(0, 23), "3 items in the trash, 1") << whole["summary"];
  Answer page = team.Call("GET", "/api/files/manager/trash?limit=1&offset=-3&storage=team://");
  EXPECT_EQ(trashJSON(page)["entries"].size(), 1u);
  EXPECT_EQ(trashJSON(page)["total"], 3);
  Answer none = team.Call("GET", "/api/files/manager/trash?storage=elsewhere");
  EXPECT_EQ(trashJSON(none)["summary"], "The trash is empty");
  EXPECT_TRUE(trashJSON(none)["newest_deleted_at"].is_null());

  // b's place is taken meanwhile: a comes back, b is reported and stays.
  save("team://docs/b.txt", "new bravo");
  Answer restored = team.Call("POST", "/api/files/manager/restore",
                              json{{"node_ids", {ids["a.txt"], ids["a.txt"], ids["b.txt"]}}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  json r = trashJSON(restored);
  EXPECT_EQ(r["done"], 1);
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(r["reason_code"], "exists");
  EXPECT_EQ(r["taken"], json::array({"b.txt"}));
  EXPECT_EQ(r["summary"], "1 item restored - 1 item was not restored: something already has the name “b.txt”");
  EXPECT_EQ(testproc::ReadText(team.files / "docs" / "a.txt"), "alpha");
  EXPECT_EQ(testproc::ReadText(team.files / "docs" / "b.txt"), "new bravo");
  auto left = listed();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains("b.txt") && left.contains("c.txt"));

  // A single restore into a taken place answers the conflict.
  Answer conflict = team.Call("POST", "/api/files/manager/restore", json{{"node_id", ids["b.txt"]}}.dump());
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(trashJSON(conflict)["code"], "EXISTS");
  EXPECT_EQ(trashJSON(conflict)["name"], "b.txt");

  // Batches are capped before anything is done.
  json many = json::array();
  for (int i = 1; i <= 1001; i++) many.push_back(i);
  for (const char* path : {"/api/files/manager/restore", "/api/admin/trash/purge"}) {
    Answer a = team.Call("POST", path, json{{"node_ids", many}}.dump());
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(trashJSON(a)["code"], "TOO_MANY") << a.body;
    EXPECT_EQ(trashJSON(a)["max"], 1000);
  }

  // Same content, by the digest sha256sum printed before the delete.
  Answer same = team.Call("POST", "/api/files/manager/trash/same",
                          json{{"items", {{{"id", ids["c.txt"]}, {"sha256", sumC}},
                                          {{"id", ids["b.txt"]}, {"sha256", sumA}},
                                          {{"id", ids["a.txt"]}, {"sha256", sumA}}}}}
                              .dump());
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(trashJSON(same)["items"],
            json::parse(R"([{"id":)" + std::to_string(ids["c.txt"]) + R"(,"same":true,"checked":true},{"id":)" +
                        std::to_string(ids["b.txt"]) + R"(,"same":false,"checked":true},{"id":)" +
                        std::to_string(ids["a.txt"]) + R"(,"same":false,"checked":true}])"));
  std::string upper = sumC;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  Answer badSum = team.Call("POST", "/api/files/manager/trash/same",
                            json{{"items", {{{"id", ids["c.txt"]}, {"sha256", upper}}}}}.dump());
  EXPECT_EQ(badSum.status, 400);
  EXPECT_EQ(trashJSON(badSum)["error"], "trash_same_items");

  // Purged for good, once.
  Answer purged = team.Call("DELETE", "/api/admin/trash/" + std::to_string(ids["b.txt"]));
  EXPECT_EQ(purged.status, 200) << purged.body;
  Answer again = team.Call("DELETE", "/api/admin/trash/" + std::to_string(ids["b.txt"]));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(tavmo::testproc::Bare(again.body), tavmo::testproc::Bare("{\"error\":\"trash entry not found\"}\n"));
  EXPECT_EQ(team.SQL("SELECT count(*) FROM nodes WHERE id=?", {std::to_string(ids["b.txt"])}), "0");

  // A queued restore comes back through the operations queue.
  Answer queued = team.Call("POST", "/api/files/manager/restore?queued=1", json{{"node_ids", {ids["c.txt"]}}}.dump());
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(trashJSON(queued)["queued"], true);
  EXPECT_EQ(trashJSON(queued)["summary"], "Restoring 1 item…");
  // The file lands before its row leaves the trash: wait for both.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (!fs::exists(team.files / "docs" / "c.txt") || !listed().empty()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testproc::ReadText(team.files / "docs" / "c.txt"), "charlie");
  EXPECT_TRUE(listed().empty());
}

TEST_F(TrashAPI, OneEmptyingAtATime) {
  struct Case {
    std::string query, body, error;
  } refused[] = {
      {"?older_than_days=-1", "", "older_than_days must be a whole number of days, 0 or more"},
      {"", R"({"older_than_days":-1})", "older_than_days must be a whole number of days, 0 or more"},
      {"?storage_id=x", "", "storage_id must be a storage id"},
      {"", R"({"days":1})", "bad json: unknown field \"days\""},
  };
  for (const auto& c : refused) {
    for (const char* method : {"POST", "GET"}) {
      std::string path = std::string("/api/admin/trash/empty") + (method[0] == 'G' ? "/preview" : "") + c.query;
      Answer a = team.Call(method, path, c.body);
      EXPECT_EQ(a.status, 400) << path << " " << a.body;
      EXPECT_EQ(trashJSON(a)["error"], c.error) << path;
    }
  }
  EXPECT_EQ(team.Call("GET", "/api/admin/trash/empty").body, "{\"running\":false}\n");

  // A trash large enough to outlast the first answer's wait.
  constexpr int kRows = 30000;
  trashRows(kRows);
  Answer preview = team.Call("GET", "/api/admin/trash/empty/preview?older_than_days=0");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(trashJSON(preview)["count"], kRows);
  EXPECT_EQ(trashJSON(preview)["summary"], "This permanently deletes 30,000 items. It cannot be undone.");
  EXPECT_EQ(trashJSON(team.Call("GET", "/api/admin/trash/empty/preview?older_than_days=2"))["count"], 0);

  // The first start waits up to 2 s for its run; the second comes while
  // the run is going on.
  Answer first;
  std::thread starter([&] { first = team.Call("POST", "/api/admin/trash/empty"); });
  json running;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    running = trashJSON(team.Call("GET", "/api/admin/trash/empty"));
    if (running.contains("op_id") && (running["total"] == kRows || running["running"] == false)) break;
  }
  ASSERT_EQ(running["running"], true) << running.dump();
  Answer second = team.Call("POST", "/api/admin/trash/empty", R"({"older_than_days":0})");
  starter.join();
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(trashJSON(second)["code"], "BUSY");
  EXPECT_EQ(trashJSON(second)["job"]["op_id"], running["op_id"]);
  EXPECT_EQ(trashJSON(second)["message"], "The trash is already being emptied.");
  EXPECT_TRUE(first.status == 200 || first.status == 202) << first.body;
  EXPECT_EQ(trashJSON(first)["op_id"], running["op_id"]);

  json status = emptied(120s);
  EXPECT_EQ(status["running"], false) << status.dump();
  EXPECT_EQ(status["purged"], kRows) << status.dump();
  EXPECT_EQ(status["failed"], 0);
  EXPECT_EQ(status["summary"], "Trash emptied: 30,000 items deleted for good.");
  EXPECT_EQ(team.SQL("SELECT count(*) FROM nodes WHERE deleted_at IS NOT NULL"), "0");

  // A small trash answers finished at once; a file deleted this very
  // second is in.
  fs::create_directories(team.files / "docs");
  save("team://docs/gone.txt", "bytes");
  remove({"team://docs/gone.txt"});
  Answer small = team.Call("POST", "/api/admin/trash/empty?older_than_days=0");
  ASSERT_EQ(small.status, 200) << small.body << team.server->Log();
  EXPECT_EQ(trashJSON(small)["running"], false);
  EXPECT_EQ(trashJSON(small)["purged"], 1);
  EXPECT_EQ(trashJSON(small)["bytes"], 5);
  EXPECT_TRUE(listed().empty());
  bool leftInTrash = false;
  for (const auto& e : fs::recursive_directory_iterator(team.files))
    if (e.path().filename().string().ends_with("gone.txt")) leftInTrash = true;
  EXPECT_FALSE(leftInTrash);
}

// Emptying as an operation: ten real files give the sentence with the
// bytes freed; a run killed in its middle resumes at the next start and
// its counts add up.
TEST_F(TrashAPI, EmptyingSaysWhatItFreedAndResumesAfterAKill) {
  fs::create_directories(team.files / "docs");
  std::vector<std::string> ten;
  for (int i = 0; i < 10; i++) {
    ten.push_back("team://docs/t" + std::to_string(i) + ".txt");
    save(ten.back(), "0123456789");
  }
  remove(ten);
  Answer done = team.Call("POST", "/api/admin/trash/empty?older_than_days=0");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(trashJSON(done)["purged"], 10) << done.body;
  EXPECT_EQ(trashJSON(done)["summary"], "Trash emptied: 10 items deleted for good, 100 B freed.") << done.body;

  constexpr int kRows = 60000;
  trashRows(kRows);
  std::thread starter([&] { team.Call("POST", "/api/admin/trash/empty"); });
  // Killed once rows have gone from the trash while it runs.
  json running;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    running = trashJSON(team.Call("GET", "/api/admin/trash/empty"));
    if (running["running"] == false && running.contains("op_id") && running["op_id"] != trashJSON(done)["op_id"]) break;
    if (running["running"] == true &&
        std::stoll(team.SQL("SELECT count(*) FROM nodes WHERE deleted_at IS NOT NULL")) < kRows)
      break;
  }
  // The kill comes as soon as the run is seen running: the starter's
  // request waits for the run's end (a fast run would end before a kill
  // made after it), so it is let go only after the kill.
  const int64_t before = std::stoll(team.SQL("SELECT count(*) FROM nodes WHERE deleted_at IS NOT NULL"));
  team.server->Signal(SIGKILL);
  starter.join();
  ASSERT_TRUE(team.server->Exited(30s));
  ASSERT_EQ(running["running"], true) << "the run ended before it could be killed: " << running.dump();
  std::string why;
  ASSERT_TRUE(team.Restart(why)) << why;
  json status = emptied(120s);
  EXPECT_NE(team.server->Log().find("ops: resuming an interrupted trash empty"), std::string::npos)
      << team.server->Log();
  EXPECT_EQ(status["running"], false) << status.dump();
  EXPECT_EQ(status["op_id"], running["op_id"]) << "the same operation, resumed";
  EXPECT_LT(before, kRows) << "killed in the middle";
  EXPECT_EQ(status["purged"], kRows) << status.dump();
  EXPECT_EQ(status["failed"], 0);
  EXPECT_EQ(team.SQL("SELECT count(*) FROM nodes WHERE deleted_at IS NOT NULL"), "0");
}

}  // namespace
