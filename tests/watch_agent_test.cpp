// Watch agents through the real executable: keys made, listed and revoked
// by an administrator, reports sent with curl as an agent sends them, the
// reported folder catalogued although the storage polls only once a day,
// every refusal of a report, the limits, and the setup script built from
// a hostile Host header run with a stand-in sudo.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/team_server.h"

namespace {

namespace testproc = tavmo::testproc;
namespace fs = std::filesystem;
using nlohmann::json;
using testproc::Answer;
using namespace std::chrono_literals;

class WatchAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavmo::testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed (the agent of these tests)";
    std::string why;
    ASSERT_TRUE(team.Start(why)) << why;
    // Only a report explains a new row: the storage polls once a day.
    ASSERT_EQ(team.SQL("UPDATE storages SET sync_mode='poll', sync_interval_s=86400 WHERE id=?", {team.storage}), "");
    ASSERT_TRUE(team.Restart(why)) << why;
    id = team.storage;
  }
  std::string admin(const std::string& tail) { return "/api/admin/storages/" + id + "/watch" + tail; }
  // A report as the agent sends it: curl, the key as a bearer token.
  struct Sent {
    int status = 0;
    json body;
    std::string head;
  };
  Sent report(const std::string& key, const std::string& body, const std::string& storage = "") {
    std::vector<std::string> argv = {"curl", "-sS", "-D", "-", "-o", "-", "-X", "POST", "--data-binary", "@-",
                                     "-H", "Content-Type: application/json"};
    if (!key.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + key});
    argv.push_back("http://127.0.0.1:" + std::to_string(team.server->port()) + "/api/storages/" +
                   (storage.empty() ? id : storage) + "/watch/events");
    auto r = tavmo::testcmd::Run(argv, body, 30s);
    Sent s;
    auto split = r.out.find("\r\n\r\n");
    s.head = r.out.substr(0, split);
    if (s.head.size() > 12) s.status = std::stoi(s.head.substr(9, 3));
    if (split != std::string::npos) s.body = json::parse(r.out.substr(split + 4), nullptr, false);
    return s;
  }
  json makeKey(const std::string& name, int want = 201) {
    Answer a = team.Call("POST", admin("/keys"), json{{"name", name}}.dump());
    EXPECT_EQ(a.status, want) << a.body;
    return json::parse(a.body, nullptr, false);
  }
  testproc::TeamServer team{"watchagent"};
  std::string id;
};

TEST_F(WatchAgents, AKeyReportsFoldersThatTheCatalogueThenHolds) {
  json made = makeKey("nas");
  const std::string key = made["key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("^tvw_[A-Za-z0-9_-]{43}$"))) << key;
  EXPECT_NE(made["setup"]["linux"].get<std::string>().find(key), std::string::npos);
  EXPECT_EQ(team.SQL("SELECT count(*) FROM api_tokens WHERE source='watch' AND scopes='watch:" + id + "'"), "1");
  auto dump = tavmo::testcmd::Run({"sqlite3", team.db.string(), ".dump"});
  EXPECT_EQ(dump.out.find(key), std::string::npos) << "the key text is stored";
  Answer status = team.Call("GET", admin(""));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body.find(key), std::string::npos);
  json st = json::parse(status.body);
  EXPECT_EQ(st["supported"], true);
  EXPECT_EQ(st["max_keys"], 20);
  ASSERT_EQ(st["keys"].size(), 1u);
  EXPECT_EQ(st["keys"][0]["name"], "nas");
  EXPECT_FALSE(st["keys"][0].contains("agent"));

  fs::create_directories(team.files / "docs");
  std::ofstream(team.files / "docs" / "w.txt") << "w\n";
  const std::string body =
      R"({"protocol":1,"agent":{"id":"a1","version":"0.1.0","host":"nas-1"},"seq":7,"folders":["/docs","/.tavmo-trash/x"]})";
  Sent first = report(key, body);
  ASSERT_EQ(first.status, 202) << first.head << first.body.dump();
  EXPECT_EQ(first.body["accepted"], true);
  EXPECT_EQ(first.body["seq"], 7);
  EXPECT_EQ(first.body["queued"], 1);
  EXPECT_EQ(first.body["ignored"], 1);
  EXPECT_EQ(first.body["storage"], "team");
  EXPECT_TRUE(std::regex_match(first.body["instance"].get<std::string>(), std::regex("^[0-9a-f]{16}$")));
  const std::string rows = "SELECT count(*) FROM nodes WHERE storage_id=" + id + " AND name='w.txt' AND deleted_at IS NULL";
  for (auto until = std::chrono::steady_clock::now() + 20s; team.SQL(rows) != "1" && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(team.SQL(rows), "1") << team.server->Log();
  Sent again = report(key, body);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body["queued"], 0);
  // The agent is shown with what it reported.
  json seen = json::parse(team.Call("GET", admin("")).body);
  EXPECT_EQ(seen["keys"][0]["agent"]["agent"]["host"], "nas-1");
  EXPECT_EQ(seen["keys"][0]["agent"]["seq"], 7);
  EXPECT_EQ(seen["keys"][0]["agent"]["reports"], 2);
  EXPECT_TRUE(seen["keys"][0].contains("last_used_at"));

  // Refusals: each with its code and, where it has one, its parameter.
  std::string other = team.SQL("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('two', 'local', "
                               "'/two', ?) RETURNING id",
                               {R"({"path":")" + (team.root / "two").string() + "\"}"});
  struct Case {
    std::string what, key, body, storage;
    int status;
    std::string code;
  } cases[] = {
      {"another storage", key, body, "999", 403, "watch_key_other_storage"},
      {"no key", "", body, "", 401, "watch_key_missing"},
      {"not a watch key", "abc", body, "", 401, "watch_key_unknown"},
      {"made-up key", "tvw_" + std::string(43, 'A'), body, "", 401, "watch_key_unknown"},
      {"protocol 2", key, R"({"protocol":2,"agent":{"id":"a1"},"seq":8})", "", 400, "watch_report_invalid"},
      {"not JSON", key, "folders=/docs", "", 400, "watch_report_invalid"},
      {"a .. segment", key, R"({"protocol":1,"agent":{"id":"a1"},"seq":9,"folders":["/a/../b"]})", "", 400, "watch_report_invalid"},
      {"too large", key, std::string(1100 * 1024, ' '), "", 413, "watch_report_too_large"},
      {"storage id 0", key, body, "0", 404, "watch_storage_gone"},
  };
  for (const auto& c : cases) {
    Sent s = report(c.key, c.body, c.storage);
    EXPECT_EQ(s.status, c.status) << c.what << ": " << s.body.dump();
    EXPECT_EQ(s.body.value("error", ""), c.code) << c.what;
    EXPECT_FALSE(s.body.value("message", "").empty()) << c.what;
  }
  EXPECT_EQ(report(key, body, "999").body["params"]["storage"], id);
  EXPECT_EQ(report(key, std::string(1100 * 1024, ' ')).body["params"]["max_kb"], "1024");
  EXPECT_NE(report(key, R"({"protocol":2,"agent":{"id":"a1"},"seq":8})").body["params"]["reason"].get<std::string>().find("protocol"),
            std::string::npos);
  (void)other;

  // Switched off, then gone.
  ASSERT_EQ(team.SQL("UPDATE storages SET enabled=0 WHERE id=?", {id}), "");
  Sent off = report(key, body);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body["error"], "watch_storage_off");
  EXPECT_EQ(off.body["params"]["name"], "team");
  ASSERT_EQ(team.SQL("DELETE FROM storages WHERE id=?", {id}), "");
  Sent gone = report(key, body);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body["error"], "watch_storage_gone");
}

TEST_F(WatchAgents, LimitsKeysAndRevocation) {
  // A name of 101 characters is refused; 100 two-byte characters pass.
  Answer longName = team.Call("POST", admin("/keys"), json{{"name", std::string(101, 'n')}}.dump());
  EXPECT_EQ(longName.status, 400);
  EXPECT_EQ(json::parse(longName.body)["error"], "watch_key_name_too_long");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "é";
  json first = makeKey(wide);
  EXPECT_EQ(first["row"]["name"], wide);
  // Without a body the key is named after the agent.
  Answer bare = team.Call("POST", admin("/keys"), "", false);
  ASSERT_EQ(bare.status, 201) << bare.body;
  EXPECT_EQ(json::parse(bare.body)["row"]["name"], "tavmo-watch");
  for (int i = 2; i < 20; ++i) makeKey("k" + std::to_string(i));
  Answer full = team.Call("POST", admin("/keys"), json{{"name", "k21"}}.dump());
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(json::parse(full.body)["error"], "watch_keys_full");
  EXPECT_EQ(json::parse(full.body)["params"]["max"], "20");

  // An object store has nothing for an agent to watch.
  std::string s3 = team.SQL("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('bucket', 's3', "
                            "'/bucket', '{\"bucket\":\"b\",\"endpoint\":\"http://127.0.0.1:1\"}') RETURNING id");
  EXPECT_EQ(json::parse(team.Call("GET", "/api/admin/storages/" + s3 + "/watch").body)["supported"], false);
  Answer refused = team.Call("POST", "/api/admin/storages/" + s3 + "/watch/keys", R"({"name":"x"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body)["error"], "watch_unsupported_driver");
  EXPECT_EQ(json::parse(refused.body)["params"]["driver"], "s3");
  EXPECT_EQ(team.Call("GET", "/api/admin/storages/424242/watch").status, 404);

  // 120 reports a minute per key; the 121st waits.
  const std::string key = first["key"];
  const std::string body = R"({"protocol":1,"agent":{"id":"r"},"seq":0})";
  int accepted = 0;
  Sent last;
  for (int i = 0; i < 121; ++i) {
    last = report(key, body);
    if (last.status == 202) ++accepted;
  }
  EXPECT_EQ(accepted, 120);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.body["error"], "watch_rate_limited");
  EXPECT_NE(last.head.find("Retry-After: 60"), std::string::npos) << last.head;

  // A revoked key is refused, and a watch key was never an API token.
  const std::string kid = std::to_string(first["row"]["id"].get<int64_t>());
  Answer gone = team.Call("DELETE", admin("/keys/" + kid));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"ok\":true}\n");
  EXPECT_EQ(team.Call("DELETE", admin("/keys/" + kid)).status, 404);
  const std::string other = std::to_string(json::parse(bare.body)["row"]["id"].get<int64_t>());
  EXPECT_EQ(json::parse(team.Call("DELETE", "/api/admin/storages/" + s3 + "/watch/keys/" + other).body)["error"],
            "watch_key_not_found");
  Sent revoked = report(key, body);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body["error"], "watch_key_unknown");
  const std::string live = json::parse(bare.body)["key"];
  for (const auto& header : {"Authorization: Bearer " + live + "\r\n", "X-Tavmo-Token: " + live + "\r\n"})
    EXPECT_EQ(testproc::Send(team.server->port(), "GET", "/api/auth/me", header).status, 401) << header;
  EXPECT_EQ(testproc::Send(team.server->port(), "GET", "/api/files/manager?q=index&path=team://",
                           "Authorization: Bearer " + live + "\r\n")
                .status,
            401);
}

// What one report queues, and the key's maker and storage as they change
// behind the key: each change is made in the catalogue and the server
// started again, so nothing it kept from before stands in for it.
TEST_F(WatchAgents, AReportCountsOnlyWhileItsMakerAndStorageMayTakeIt) {
  const std::string key = makeKey("nas")["key"];
  struct Queued {
    const char* what;
    std::string body;
    int queued, ignored;
  } queued[] = {
      {"a resync alone queues the root", R"({"protocol":1,"agent":{"id":"q"},"seq":1,"resync":true})", 1, 0},
      {"a subtree in the trash is ignored",
       R"({"protocol":1,"agent":{"id":"q"},"seq":2,"folders":["/a//b/"],"subtrees":["/.tavmo-trash/x","/c"]})", 2, 1},
      {"seq 0 is never a repeat", R"({"protocol":1,"agent":{"id":"q"},"seq":0,"folders":["/a"]})", 1, 0},
      {"seq 0 again", R"({"protocol":1,"agent":{"id":"q"},"seq":0,"folders":["/a"]})", 1, 0},
  };
  for (const auto& q : queued) {
    Sent s = report(key, q.body);
    ASSERT_EQ(s.status, 202) << q.what << ": " << s.body.dump();
    EXPECT_EQ(s.body["queued"], q.queued) << q.what;
    EXPECT_EQ(s.body["ignored"], q.ignored) << q.what;
  }
  EXPECT_EQ(report(key, queued[0].body).body["resync"], true);

  const std::string body = R"({"protocol":1,"agent":{"id":"q"},"seq":0})";
  const std::string made = team.SQL("SELECT created_at FROM storages WHERE id=" + id);
  struct Change {
    const char* what;
    std::string change, undo;
    int status;
    std::string code;
  } changes[] = {
      {"the maker is no administrator any more", "UPDATE users SET role='user' WHERE id=" + team.admin,
       "UPDATE users SET role='admin' WHERE id=" + team.admin, 403, "watch_owner_not_admin"},
      {"the maker's account is switched off", "UPDATE users SET enabled=0 WHERE id=" + team.admin,
       "UPDATE users SET enabled=1 WHERE id=" + team.admin, 403, ""},
      {"the storage was made after the key (its id used again)",
       "UPDATE storages SET created_at='2999-01-01 00:00:00' WHERE id=" + id,
       "UPDATE storages SET created_at='" + made + "' WHERE id=" + id, 410, "watch_storage_gone"},
  };
  std::string why;
  for (const auto& c : changes) {
    ASSERT_EQ(team.SQL(c.change), "") << c.what;
    ASSERT_TRUE(team.Restart(why)) << why;
    Sent s = report(key, body);
    EXPECT_EQ(s.status, c.status) << c.what << ": " << s.body.dump();
    if (!c.code.empty()) {
      EXPECT_EQ(s.body.value("error", ""), c.code) << c.what;
    } else {
      EXPECT_EQ(s.body.value("reason", ""), "account_disabled") << c.what << ": " << s.body.dump();
    }
    ASSERT_EQ(team.SQL(c.undo), "") << c.what;
  }
  ASSERT_TRUE(team.Restart(why)) << why;
  EXPECT_EQ(report(key, body).status, 202) << "the key serves again once all is as it was";
}

// 600 reports a minute from one address; the 601st is refused before its
// key is even looked at.
TEST_F(WatchAgents, OneAddressSendsAtMost600ReportsAMinute) {
  const std::string key = makeKey("nas")["key"];
  const std::string url = "http://127.0.0.1:" + std::to_string(team.server->port()) + "/api/storages/" + id +
                          "/watch/events";
  // One curl on one connection: each keyless report is refused, and counted.
  std::vector<std::string> argv = {"curl", "-sS", "-X", "POST", "--data-binary", "{}", "-w", "%{http_code}\n"};
  for (int i = 0; i < 600; ++i) argv.insert(argv.end(), {"-o", "/dev/null", url});
  auto run = tavmo::testcmd::Run(argv, "", 120s);
  ASSERT_EQ(run.code, 0) << run.out;
  std::istringstream codes(run.out);
  int missing = 0;
  for (std::string line; std::getline(codes, line);) missing += line == "401";
  EXPECT_EQ(missing, 600) << run.out.substr(0, 400);
  Sent last = report(key, R"({"protocol":1,"agent":{"id":"r"},"seq":0})");
  EXPECT_EQ(last.status, 429) << last.body.dump();
  EXPECT_EQ(last.body["error"], "watch_rate_limited");
  EXPECT_NE(last.head.find("Retry-After: 60"), std::string::npos) << last.head;
}

// The setup script of a request whose Host header carries shell: run as
// an administrator runs it, with a sudo that only writes what tee gets.
TEST_F(WatchAgents, AHostileHostNeverReachesTheShell) {
  if (!tavmo::testcmd::Have("bash")) GTEST_SKIP() << "bash is not installed";
  // Braces are no part of a host: the server refuses that request whole.
  EXPECT_EQ(testproc::SendAs(team.server->port(), "a'$(touch${IFS}PWNED)'b.test", "GET", admin(""), team.auth).status,
            400);
  // Quotes, "$" and brackets are, so this one reaches the setup.
  Answer a = testproc::SendAs(team.server->port(), "a'$(touch$IFS'PWNED')'b.test", "GET", admin(""), team.auth);
  ASSERT_EQ(a.status, 200) << a.body;
  json st = json::parse(a.body);
  fs::path dir = team.root / "setup";
  fs::create_directories(dir);
  std::string lines;
  std::istringstream in(st["setup"]["linux"].get<std::string>());
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("printf ") || line.starts_with("echo ")) lines += line + "\n";
  ASSERT_FALSE(lines.empty());
  const std::string script = "sudo() { if [ \"$1\" = tee ]; then cat > \"$(basename \"$2\")\"; fi; }\n" + lines;
  auto run = tavmo::testcmd::Run({"bash", "-c", "cd '" + dir.string() + "' && " + script});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_FALSE(fs::exists(dir / "PWNED"));
  EXPECT_FALSE(fs::exists(team.root / "data" / "PWNED"));
  std::ifstream config(dir / "config.json");
  json c = json::parse(config, nullptr, false);
  ASSERT_TRUE(c.is_object()) << testproc::ReadText(dir / "config.json");
  EXPECT_EQ(c["storage"], std::stoll(id));
  EXPECT_EQ(c["server"], st["server"]);
  EXPECT_EQ(c["server"].get<std::string>().find("PWNED"), std::string::npos);
}

}  // namespace
