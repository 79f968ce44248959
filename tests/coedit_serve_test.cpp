// Co-editing in the real executable: it starts with the relay present,
// restarts cleanly over the sessions in its catalogue, and its sweep, 15 s
// after the start, times out a silent member and forgets a never-ready
// session with its blob folder while an empty ready one stays.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/catalogue_sql.h"
#include "support/fm_server.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmo::testproc::CatalogueSQL;

tavmo::testproc::Options coeditOptions(const fs::path& data, std::vector<std::string> extra = {},
                                       bool secret_key = true) {
  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=root@example.test", "TAVMO_ADMIN_PASSWORD=the co-editing test password"};
  if (secret_key) o.env.push_back("TAVMO_SECRET_KEY=co-editing test key of 32 bytes!!");
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  o.name = "coedit";
  o.data_dir = data;
  return o;
}

std::string absentLine(const std::string& log) {
  size_t at = log.find("msg=\"server: services not in this build are off\"");
  if (at == std::string::npos) return {};
  return log.substr(at, log.find('\n', at) - at);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void addSession(const fs::path& db, const std::string& sid, bool ready, int64_t created_ms, int members) {
  std::string r = CatalogueSQL(
      db,
      "INSERT INTO coedit_sessions (sid, doc_key, storage_id, path, app, build, base_sig, key_mode, sealed_key, "
      "user_salt, rev, head, has_base, members, next_client, next_index, created_ms, active_ms) VALUES "
      "(?, ?, 1, ?, 'notes', 'notes@1', 'sig', 'folder', ?, '00112233445566778899aabbccddeeff', 1, ?, ?, ?, ?, ?, ?, "
      "?)",
      {sid, std::string(64 - sid.size(), '0') + sid, "/docs/" + sid + ".txt", ready ? "sealed" : "",
       std::to_string(members), ready ? "1" : "0", std::to_string(members), std::to_string(members),
       std::to_string(members), std::to_string(created_ms), std::to_string(created_ms)});
  ASSERT_EQ(r, "") << r;
}

TEST(CoEditServe, StartsWithTheRelayAndItsSweepKeepsTheCatalogueTidyAcrossARestart) {
  fs::path data = tavmo::testproc::FreshDir("coedit_data");
  {
    tavmo::testproc::Process p(TAVMO_BIN, coeditOptions(data));
    ASSERT_TRUE(p.WaitReady()) << p.Log();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Exited(20s)) << p.Log();
    EXPECT_EQ(p.ExitCode(), 0) << p.Log();
    std::string log = p.Log();
    std::string absent = absentLine(log);
    ASSERT_FALSE(absent.empty()) << log;
    EXPECT_EQ(absent.find("co-editing"), std::string::npos) << absent;
    EXPECT_EQ(log.find("coedit: no TAVMO_SECRET_KEY"), std::string::npos) << log;
    EXPECT_EQ(log.find("coedit: editing together is off"), std::string::npos) << log;
  }

  // Sessions as earlier runs left them: one ready and empty, one that never
  // became ready (an hour old, with a blob folder), one whose only member's
  // page went away a minute ago.
  const fs::path db = data / "instance.sqlite";
  const std::string ready = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string never = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string silent = "cccccccccccccccccccccccccccccccc";
  const int64_t now = nowMs();
  addSession(db, ready, true, now, 0);
  addSession(db, never, false, now - 3'600'000, 0);
  addSession(db, silent, true, now, 1);
  std::string r = CatalogueSQL(db,
                               "INSERT INTO coedit_members (sid, client, token_hash, user_id, user_ref, name, "
                               "index_user, can_edit, join_seq, seen_ms) VALUES (?, 'c1', 'h', 1, 'ref', 'Ada', 1, 1, "
                               "1, ?)",
                               {silent, std::to_string(now - 60'000)});
  ASSERT_EQ(r, "") << r;
  fs::create_directories(data / "coedit" / never);
  std::ofstream(data / "coedit" / never / "62617365-00") << "sealed base";

  tavmo::testproc::Process p(TAVMO_BIN, coeditOptions(data));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  // The first sweep runs 15 s after the start.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         CatalogueSQL(db, "SELECT COUNT(*) FROM coedit_sessions WHERE sid = ?", {never}) != "0") {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(CatalogueSQL(db, "SELECT COUNT(*) FROM coedit_sessions WHERE sid = ?", {never}), "0") << p.Log();
  EXPECT_FALSE(fs::exists(data / "coedit" / never));
  EXPECT_EQ(CatalogueSQL(db, "SELECT COUNT(*) FROM coedit_sessions WHERE sid = ?", {ready}), "1");
  EXPECT_EQ(CatalogueSQL(db, "SELECT COUNT(*) FROM coedit_members WHERE sid = ?", {silent}), "0");
  EXPECT_EQ(CatalogueSQL(db, "SELECT kind || ' ' || client || ' ' || seq FROM coedit_entries WHERE sid = ?", {silent}),
            "leave c1 2");
  EXPECT_EQ(CatalogueSQL(db, "SELECT members FROM coedit_sessions WHERE sid = ?", {silent}), "0");
  // The departure is in the audit log with what it was about.
  std::string audit = CatalogueSQL(
      db, "SELECT target_id || ' ' || metadata_json FROM audit_log WHERE action = 'app_plugin.coedit_leave'");
  EXPECT_NE(audit.find("notes "), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"reason\":\"timeout\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"session\":\"" + silent + "\""), std::string::npos) << audit;
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(20s)) << p.Log();
  EXPECT_EQ(p.ExitCode(), 0) << p.Log();
  fs::remove_all(data);
}

TEST(CoEditServe, SaysWhenCoEditingIsOffOrHasNoSecretKey) {
  struct cse {
    std::vector<std::string> env;
    bool secret_key;
    std::string said;
  };
  const std::vector<cse> cases = {
      {{"TAVMO_COEDIT=0"}, true, "coedit: editing together is off (TAVMO_COEDIT=0)"},
      {{}, false,
       "coedit: no TAVMO_SECRET_KEY - files in ordinary folders are not edited together (an app edits them alone)"},
  };
  for (const auto& c : cases) {
    fs::path data = tavmo::testproc::FreshDir("coedit_off");
    tavmo::testproc::Process p(TAVMO_BIN, coeditOptions(data, c.env, c.secret_key));
    ASSERT_TRUE(p.WaitReady()) << p.Log();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Exited(20s)) << p.Log();
    EXPECT_EQ(p.ExitCode(), 0) << p.Log();
    EXPECT_NE(p.Log().find(c.said), std::string::npos) << p.Log();
    fs::remove_all(data);
  }
}

// With the relay but no app side, every co-editing route says editing
// together is off, and the socket refuses an upgrade without a ticket.
TEST(CoEditServe, RoutesAreOffWithoutAnAppSideAndTheSocketWantsATicket) {
  tavmo::testproc::FmServer srv("coedit_routes_off");
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  const std::string base = "/api/files/plugins/ui/x/y/coedit";
  const std::string sid = "0123456789abcdef0123456789abcdef";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/join"},          {"POST", "/" + sid + "/append"},    {"POST", "/" + sid + "/lease"},
      {"POST", "/" + sid + "/key"}, {"POST", "/" + sid + "/ticket"},  {"POST", "/" + sid + "/leave"},
      {"PUT", "/" + sid + "/blob/base"}, {"GET", "/" + sid + "/blob/base"},
  };
  for (const auto& [method, rest] : routes) {
    auto a = tavmo::testproc::Send(srv.port(), method, base + rest, admin + "Content-Type: application/json\r\n",
                                   R"({"path":"Files://a.txt"})");
    EXPECT_EQ(a.status, 503) << method << " " << rest << ": " << a.body;
    EXPECT_NE(a.body.find(R"("error":"coedit_off")"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("Editing together is turned off on this server."), std::string::npos) << a.body;
  }
  auto ws = tavmo::testproc::Send(srv.port(), "GET", "/api/coedit/ws",
                                  "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  EXPECT_EQ(ws.status, 401);
  EXPECT_EQ(ws.body, "invalid or expired ticket");
}

}  // namespace
