// Two real servers A and B on one PostgreSQL catalogue (the private cluster
// of the test run), each with its own data folder, behind a private nginx
// that balances round robin: a session or token made on one server signs in
// on the other and through the balancer, and ended on one is refused by
// that one at once and by the other within a second (it hears of the change
// by notification); wrong passwords spread over both lock the account on both;
// a long copy running on A is not taken over when B starts; files made
// through both are catalogued once after both rescan; one file replaced
// through both at once keeps every content once, and a server killed while
// it holds a file being replaced blocks the other only until its lease ends.
//
// test-peer: sql
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using nlohmann::json;
namespace pgtest = tavmo::sql::postgres::testing;
using testproc::Answer;
using testproc::Send;
using namespace std::chrono_literals;

constexpr const char* kSeveralPassword = "several servers admin password";

std::string severalRun(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

std::string severalRead(const fs::path& file) {
  std::ifstream in(file);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Answer severalLogin(int port, const std::string& password) {
  return Send(port, "POST", "/api/auth/login", "Content-Type: application/json\r\n",
              json{{"email", "root@example.test"}, {"password", password}}.dump());
}

json severalBody(const Answer& a) { return json::parse(a.body, nullptr, false); }

class SeveralServers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pgtest::FindPrivateServer();
    if (server.dsn.empty()) GTEST_SKIP() << server.skip;
    auto scratch = pgtest::ScratchDatabase::Create(server.dsn, "tavmo_several");
    ASSERT_TRUE(scratch) << scratch.error().message();
    scratch_ = std::move(*scratch);
    const std::vector<std::string> env{"TAVMO_ADMIN_EMAIL=root@example.test",
                                       std::string("TAVMO_ADMIN_PASSWORD=") + kSeveralPassword,
                                       "TAVMO_SECRET_KEY=several servers test key 32 bytes",
                                       "TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN=" + scratch_.DSN()};
    for (const char* name : {"several_a", "several_b"}) {
      testproc::Options o;
      o.env = env;
      o.name = name;
      servers_.push_back(std::make_unique<testproc::Process>(TAVMO_BIN, o));
    }
    for (auto& s : servers_) ASSERT_TRUE(s->WaitReady()) << s->Log();
    nginx_ = testproc::FreshDir("several_nginx");
    severalRun("bash " TAVMO_SOURCE_DIR "/scripts/nginx-private.sh start '" + nginx_.string() + "' " +
               std::to_string(A().port()) + " " + std::to_string(B().port()) + " 2>&1");
    if (std::string skip = severalRead(nginx_ / "skip"); !skip.empty()) GTEST_SKIP() << "nginx: " << skip;
    balancer_ = std::atoi(severalRead(nginx_ / "port").c_str());
    ASSERT_GT(balancer_, 0) << "nginx-private.sh wrote no port";
  }
  void TearDown() override {
    if (!nginx_.empty()) {
      severalRun("bash " TAVMO_SOURCE_DIR "/scripts/nginx-private.sh stop '" + nginx_.string() + "' 2>&1");
      fs::remove_all(nginx_);
    }
  }
  // One text of a query on the shared database; "error: ..." on failure.
  std::string SQL(const std::string& q) {
    auto db = tavmo::sql::Open("postgres", scratch_.DSN());
    if (!db) return "error: " + db.error().message();
    std::string out;
    auto st = db->QueryRow(tavmo::base::Background(), q).Scan(out);
    (void)db->Close();
    return st ? out : "error: " + st.error().message();
  }
  // The id of a new local storage "team" on files, as text.
  std::string TeamStorage(const fs::path& files) {
    return SQL("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('team', 'local', '/team', '" +
               json{{"path", files.string()}}.dump() + "') RETURNING id::text");
  }
  // The process that listens on a server's port (the executable's serving
  // child), for signals; 0 when none is found.
  static pid_t ServingPid(testproc::Process& p) {
    std::string out = severalRun("ss -Hltnp 'sport = :" + std::to_string(p.port()) + "' 2>/dev/null");
    auto at = out.find("pid=");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 4);
  }
  testproc::Process& A() { return *servers_[0]; }
  testproc::Process& B() { return *servers_[1]; }
  // The answers of the balancer to n requests of path with headers (both
  // servers answer some of them).
  std::vector<int> ThroughBalancer(const std::string& headers, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(Send(balancer_, "GET", "/api/auth/me", headers).status);
    return out;
  }

  pgtest::ScratchDatabase scratch_;
  std::vector<std::unique_ptr<testproc::Process>> servers_;
  fs::path nginx_;
  int balancer_ = 0;
};

// How long after since a sign-in is refused on the server at port;
// nothing when it is still taken after 1 s.
std::optional<std::chrono::microseconds> severalRefusedWithin1s(int port, const std::string& headers,
                                                                std::chrono::steady_clock::time_point since) {
  for (auto until = since + 1s; std::chrono::steady_clock::now() < until;) {
    if (Send(port, "GET", "/api/auth/me", headers).status == 401)
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since);
  }
  return std::nullopt;
}

TEST_F(SeveralServers, SessionsAndTokensHoldAndEndOnEveryServer) {
  Answer login = severalLogin(A().port(), kSeveralPassword);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string cookie = "Cookie: tavmo_session=" + severalBody(login)["token"].get<std::string>() + "\r\n";
  EXPECT_EQ(Send(B().port(), "GET", "/api/auth/me", cookie).status, 200);
  EXPECT_EQ(ThroughBalancer(cookie, 4), std::vector<int>(4, 200));

  // A token made on A works on B; deleted on B, A refuses it at once.
  Answer made = Send(A().port(), "POST", "/api/tokens", cookie + "Content-Type: application/json\r\n",
                     R"({"scopes":"read","label":"several"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const json m = severalBody(made);
  const std::string token = "X-Tavmo-Token: " + m["token"].get<std::string>() + "\r\n";
  const std::string id = std::to_string(m["row"]["id"].get<int64_t>());
  EXPECT_EQ(Send(B().port(), "GET", "/api/auth/me", token).status, 200);
  EXPECT_EQ(Send(A().port(), "GET", "/api/auth/me", token).status, 200);
  EXPECT_EQ(Send(B().port(), "DELETE", "/api/tokens/" + id, cookie).status, 200);
  // B forgets at once; A, which kept the token, hears of it by notification.
  EXPECT_EQ(Send(B().port(), "GET", "/api/auth/me", token).status, 401);
  EXPECT_TRUE(severalRefusedWithin1s(A().port(), token, std::chrono::steady_clock::now()));
  EXPECT_EQ(ThroughBalancer(token, 4), std::vector<int>(4, 401));

  // Signed out on B, the cookie is refused by A and through the balancer.
  EXPECT_EQ(Send(A().port(), "GET", "/api/auth/me", cookie).status, 200);
  Answer out = Send(B().port(), "POST", "/api/auth/logout", cookie + "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(Send(B().port(), "GET", "/api/auth/me", cookie).status, 401);
  EXPECT_TRUE(severalRefusedWithin1s(A().port(), cookie, std::chrono::steady_clock::now()));
  EXPECT_EQ(ThroughBalancer(cookie, 4), std::vector<int>(4, 401));
}

// B keeps the sign-ins it checked: what A ends reaches it by notification,
// within a second, and while B's notification connection is down B asks
// the catalogue every time.
TEST_F(SeveralServers, WhatOneServerEndsTheOtherRefusesWithinASecond) {
  auto signIn = [&](int port) {
    Answer login = severalLogin(port, kSeveralPassword);
    EXPECT_EQ(login.status, 200) << login.body;
    return "Cookie: tavmo_session=" + severalBody(login)["token"].get<std::string>() + "\r\n";
  };
  // B has the session kept before A ends it.
  auto keptOnB = [&](const std::string& headers) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(B().port(), "GET", "/api/auth/me", headers).status, 200);
  };
  {
    SCOPED_TRACE("sign-out on A");
    const std::string cookie = signIn(A().port());
    keptOnB(cookie);
    Answer out = Send(A().port(), "POST", "/api/auth/logout", cookie + "Content-Type: application/json\r\n", "{}");
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_TRUE(severalRefusedWithin1s(B().port(), cookie, std::chrono::steady_clock::now()));
  }
  {
    SCOPED_TRACE("token revoked on A");
    const std::string cookie = signIn(A().port());
    Answer made = Send(A().port(), "POST", "/api/tokens", cookie + "Content-Type: application/json\r\n",
                       R"({"scopes":"read","label":"revoked"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const json m = severalBody(made);
    const std::string token = "X-Tavmo-Token: " + m["token"].get<std::string>() + "\r\n";
    keptOnB(token);
    const std::string id = std::to_string(m["row"]["id"].get<int64_t>());
    ASSERT_EQ(Send(A().port(), "DELETE", "/api/tokens/" + id, cookie).status, 200);
    EXPECT_TRUE(severalRefusedWithin1s(B().port(), token, std::chrono::steady_clock::now()));
  }
  {
    SCOPED_TRACE("password changed on A");
    const std::string here = signIn(A().port()), other = signIn(A().port());
    keptOnB(other);
    Answer changed = Send(A().port(), "POST", "/api/auth/password", here + "Content-Type: application/json\r\n",
                          json{{"current_password", kSeveralPassword}, {"new_password", "several servers new pw"}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_TRUE(severalRefusedWithin1s(B().port(), other, std::chrono::steady_clock::now()));
    EXPECT_EQ(Send(B().port(), "GET", "/api/auth/me", here).status, 200);
    Answer back = Send(A().port(), "POST", "/api/auth/password", here + "Content-Type: application/json\r\n",
                       json{{"current_password", "several servers new pw"}, {"new_password", kSeveralPassword}}.dump());
    ASSERT_EQ(back.status, 200) << back.body;
  }
  {
    SCOPED_TRACE("B's notification connection cut");
    const std::string cookie = signIn(A().port());
    keptOnB(cookie);
    const pid_t serving = ServingPid(B());
    ASSERT_GT(serving, 0);
    const std::string listener = "application_name = 'tavmo-signin-" + std::to_string(serving) + "'";
    ASSERT_EQ(SQL("SELECT count(*)::text FROM pg_stat_activity WHERE " + listener), "1");
    ASSERT_EQ(SQL("SELECT bool_and(pg_terminate_backend(pid))::text FROM pg_stat_activity WHERE " + listener), "true");
    // B has seen its end close (the line it logs then).
    for (int i = 0; i < 200 && B().Log().find("sign-in change notifications were lost") == std::string::npos; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_NE(B().Log().find("sign-in change notifications were lost"), std::string::npos) << B().Log();
    Answer out = Send(A().port(), "POST", "/api/auth/logout", cookie + "Content-Type: application/json\r\n", "{}");
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(Send(B().port(), "GET", "/api/auth/me", cookie).status, 401);
    // B listens again, and keeps and ends sessions as before.
    bool again = false;
    for (int i = 0; i < 400 && !again; ++i) {
      again = SQL("SELECT count(*)::text FROM pg_stat_activity WHERE " + listener) == "1";
      if (!again) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(again) << B().Log();
    const std::string next = signIn(A().port());
    keptOnB(next);
    Answer out2 = Send(A().port(), "POST", "/api/auth/logout", next + "Content-Type: application/json\r\n", "{}");
    ASSERT_EQ(out2.status, 200) << out2.body;
    EXPECT_TRUE(severalRefusedWithin1s(B().port(), next, std::chrono::steady_clock::now()));
  }
}

TEST_F(SeveralServers, WrongPasswordsSpreadOverBothServersLockTheAccountOnBoth) {
  // Four failures alternately on A and B count down one shared allowance.
  for (int i = 0; i < 4; ++i) {
    testproc::Process& s = i % 2 == 0 ? A() : B();
    Answer a = severalLogin(s.port(), "wrong");
    ASSERT_EQ(a.status, 401) << a.body;
    EXPECT_EQ(severalBody(a)["remaining"], 4 - i) << "failure " << i + 1;
  }
  Answer fifth = severalLogin(A().port(), "wrong");
  EXPECT_EQ(fifth.status, 429) << fifth.body;
  for (testproc::Process* s : {&A(), &B()}) {
    Answer right = severalLogin(s->port(), kSeveralPassword);
    EXPECT_EQ(right.status, 429) << "the right password during the lock: " << right.body;
  }
}

TEST_F(SeveralServers, ALongCopyOnAIsNotTakenOverWhenBStarts) {
  // B is stopped, a storage is added with a folder of many files, and A copies it.
  B().Signal(SIGTERM);
  ASSERT_TRUE(B().Exited(30s)) << B().Log();
  // A folder of many files: the local driver clones a big file at once,
  // but each file of a folder is copied and catalogued on its own.
  constexpr int kFiles = 5000;
  fs::path files = testproc::FreshDir("several_files");
  fs::create_directories(files / "many");
  for (int i = 0; i < kFiles; ++i) std::ofstream(files / "many" / ("f" + std::to_string(i) + ".txt")) << i;
  ASSERT_EQ(SQL("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('team', 'local', '/team', '" +
                json{{"path", files.string()}}.dump() + "') RETURNING id::text")
                .rfind("error", 0),
            std::string::npos);
  Answer login = severalLogin(A().port(), kSeveralPassword);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string cookie = "Cookie: tavmo_session=" + severalBody(login)["token"].get<std::string>() + "\r\n";
  // A's serving process and a connection that watches the row are ready
  // before the copy starts, so A is held within a query's time of it.
  const pid_t serving = ServingPid(A());
  ASSERT_GT(serving, 0);
  auto watch = tavmo::sql::Open("postgres", scratch_.DSN());
  ASSERT_TRUE(watch) << watch.error().message();
  watch->SetMaxOpenConns(1);
  std::string ready;
  ASSERT_TRUE(watch->QueryRow(tavmo::base::Background(), "SELECT 'ready'").Scan(ready));
  Answer copy = Send(A().port(), "POST", "/api/files/copy", cookie + "Content-Type: application/json\r\n",
                     json{{"source", {"team://many"}}, {"target", "team://"}, {"name", "copy"}}.dump());
  ASSERT_EQ(copy.status, 202) << copy.body << A().Log();
  const std::string id = std::to_string(severalBody(copy)["op"]["id"].get<int64_t>());
  const std::string row = "SELECT status || ' ' || server_id || ' ' || COALESCE(started_at::text, '') FROM "
                          "pending_ops WHERE id = " + id;

  // Held still while its copy runs, A cannot finish it before B is up.
  std::string running = "pending";
  for (auto until = std::chrono::steady_clock::now() + 60s;
       running.starts_with("pending") && std::chrono::steady_clock::now() < until;) {
    (void)watch->QueryRow(tavmo::base::Background(), row).Scan(running);
  }
  ::kill(serving, SIGSTOP);
  (void)watch->Close();
  running = SQL(row);
  if (!running.starts_with("running")) {
    ::kill(serving, SIGCONT);
    GTEST_SKIP() << "the copy ended before A could be held (" << running << ")";
  }
  testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=root@example.test", std::string("TAVMO_ADMIN_PASSWORD=") + kSeveralPassword,
           "TAVMO_SECRET_KEY=several servers test key 32 bytes", "TAVMO_DB_DRIVER=postgres",
           "TAVMO_DB_DSN=" + scratch_.DSN()};
  o.name = "several_b2";
  testproc::Process b(TAVMO_BIN, o);
  const bool up = b.WaitReady();
  std::this_thread::sleep_for(2s);
  const std::string afterB = SQL(row);
  ::kill(serving, SIGCONT);
  ASSERT_TRUE(up) << b.Log();
  EXPECT_EQ(afterB, running) << "B took over or requeued A's running copy";

  std::string end;
  for (int i = 0; i < 1800; ++i) {
    end = SQL("SELECT status || ' ' || COALESCE(error, '') FROM pending_ops WHERE id = " + id);
    if (!end.starts_with("pending") && !end.starts_with("running")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(end, "ok ") << A().Log();
  size_t copied = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(files / "copy", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++copied;
  EXPECT_EQ(copied, size_t(kFiles));
  fs::remove_all(files);
}

// 1,000 files made alternately through A and B and 100 put straight on the
// disk; then both servers restart at once, and both scans of the storage
// find every file: one live row per file, no path twice.
TEST_F(SeveralServers, FilesMadeThroughBothAreCataloguedOnceAfterBothRescan) {
  constexpr int kThrough = 1000, kOnDisk = 100;
  fs::path files = testproc::FreshDir("several_rescan");
  const std::string storage = TeamStorage(files);
  ASSERT_EQ(storage.find_first_not_of("0123456789"), std::string::npos) << storage;
  Answer login = severalLogin(A().port(), kSeveralPassword);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string as = "Authorization: Bearer " + severalBody(login)["token"].get<std::string>() +
                         "\r\nContent-Type: application/json\r\n";
  for (int i = 0; i < kThrough; ++i) {
    testproc::Process& via = i % 2 ? B() : A();
    Answer made = Send(via.port(), "POST", "/api/files/manager?action=newfile", as,
                       json{{"path", "team://"}, {"name", "f" + std::to_string(i) + ".txt"}, {"type", "txt"}}.dump());
    ASSERT_EQ(made.status, 200) << i << ": " << made.body << via.Log();
  }
  for (int i = 0; i < kOnDisk; ++i) std::ofstream(files / ("disk" + std::to_string(i) + ".txt")) << i;

  const std::string mark = SQL("SELECT NOW()::text");
  for (auto& s : servers_) {
    s->Signal(SIGTERM);
    ASSERT_TRUE(s->Exited(30s)) << s->Log();
  }
  servers_.clear();
  for (const char* name : {"several_a2", "several_b2"}) {
    testproc::Options o;
    o.env = {"TAVMO_ADMIN_EMAIL=root@example.test", std::string("TAVMO_ADMIN_PASSWORD=") + kSeveralPassword,
             "TAVMO_SECRET_KEY=several servers test key 32 bytes", "TAVMO_DB_DRIVER=postgres",
             "TAVMO_DB_DSN=" + scratch_.DSN()};
    o.name = name;
    servers_.push_back(std::make_unique<testproc::Process>(TAVMO_BIN, o));
  }
  for (auto& s : servers_) ASSERT_TRUE(s->WaitReady()) << s->Log();
  const std::string finished = "SELECT COUNT(DISTINCT server_id)::text FROM sync_runs WHERE storage_id = " + storage +
                               " AND status <> 'running' AND started_at >= '" + mark + "'";
  std::string servers;
  for (int i = 0; i < 1200 && servers != "2"; ++i) {
    servers = SQL(finished);
    if (servers != "2") std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(servers, "2") << SQL("SELECT string_agg(status || ' ' || COALESCE(error, ''), '; ') FROM sync_runs") << "\n"
                          << A().Log();
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM nodes WHERE storage_id = " + storage +
                " AND deleted_at IS NULL AND type = 'file'"),
            std::to_string(kThrough + kOnDisk));
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM (SELECT path FROM nodes WHERE storage_id = " + storage +
                " GROUP BY path HAVING COUNT(*) > 1) AS twice"),
            "0");
  fs::remove_all(files);
}

// An upload of content as same.txt into the team storage through via.
Answer severalUpload(testproc::Process& via, const std::string& bearer, const std::string& data) {
  std::string form = "--svB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nteam://\r\n"
                     "--svB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"same.txt\"\r\n\r\n" +
                     data + "\r\n--svB--\r\n";
  return testproc::SendAsWithin(60, via.port(), "127.0.0.1:" + std::to_string(via.port()), "POST",
                                "/api/files/manager?q=upload",
                                bearer + "Content-Type: multipart/form-data; boundary=svB\r\n", form);
}

// Both servers replace one file at the same moment, round after round:
// every upload is taken, each keeps a version, the numbers they draw from
// the shared catalogue never collide, and every content that was answered
// 200 is kept exactly once (as a version, or as the file for the last
// one): a server that snapshots waits for the other's content to land.
TEST_F(SeveralServers, ReplacingOneFileThroughBothAtOnceKeepsEveryContentOnce) {
  constexpr int kRounds = 30;
  fs::path files = testproc::FreshDir("several_versions");
  const std::string storage = TeamStorage(files);
  ASSERT_EQ(storage.find_first_not_of("0123456789"), std::string::npos) << storage;
  ASSERT_EQ(SQL("INSERT INTO settings (setting_key, value) VALUES ('versions.keep_n', '1000') RETURNING value"),
            "1000");
  Answer login = severalLogin(A().port(), kSeveralPassword);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string bearer = "Authorization: Bearer " + severalBody(login)["token"].get<std::string>() + "\r\n";
  std::multiset<std::string> written = {"the first content\n"};
  ASSERT_EQ(severalUpload(A(), bearer, *written.begin()).status, 200) << A().Log();
  for (int round = 0; round < kRounds; ++round) {
    const std::string a = "A's content of round " + std::to_string(round) + "\n",
                      b = "B's content of round " + std::to_string(round) + "\n";
    Answer byA, byB;
    std::thread other([&] { byB = severalUpload(B(), bearer, b); });
    byA = severalUpload(A(), bearer, a);
    other.join();
    ASSERT_EQ(byA.status, 200) << "round " << round << ": " << byA.body << A().Log();
    ASSERT_EQ(byB.status, 200) << "round " << round << ": " << byB.body << B().Log();
    written.insert(a);
    written.insert(b);
  }

  const std::string node = SQL("SELECT id::text FROM nodes WHERE storage_id = " + storage +
                               " AND path = '/same.txt' AND deleted_at IS NULL");
  ASSERT_EQ(node.find_first_not_of("0123456789"), std::string::npos) << node;
  EXPECT_EQ(SQL("SELECT (COUNT(*) || ' ' || COUNT(DISTINCT version_n))::text FROM node_versions WHERE node_id = " +
                node),
            std::to_string(2 * kRounds) + " " + std::to_string(2 * kRounds));
  std::string keys = SQL("SELECT string_agg(storage_key, ' ') FROM node_versions WHERE node_id = " + node);
  std::istringstream in(keys);
  std::multiset<std::string> kept = {testproc::ReadText(files / "same.txt")};
  for (std::string key; in >> key;) kept.insert(testproc::ReadText(files / key));
  EXPECT_EQ(kept, written) << keys;
  const std::string last = testproc::ReadText(files / "same.txt");
  EXPECT_TRUE(last == "A's content of round " + std::to_string(kRounds - 1) + "\n" ||
              last == "B's content of round " + std::to_string(kRounds - 1) + "\n")
      << last;
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM file_holds"), "0");
  fs::remove_all(files);
}

// A server killed while it held a file being replaced: the other server's
// upload of that file waits for the hold's lease to run out, no longer,
// and then keeps the content it replaces.
TEST_F(SeveralServers, AHolderKilledMidReplacementBlocksTheNextWriterOnlyUntilItsLeaseEnds) {
  fs::path files = testproc::FreshDir("several_held");
  const std::string storage = TeamStorage(files);
  ASSERT_EQ(storage.find_first_not_of("0123456789"), std::string::npos) << storage;
  Answer login = severalLogin(B().port(), kSeveralPassword);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string bearer = "Authorization: Bearer " + severalBody(login)["token"].get<std::string>() + "\r\n";
  ASSERT_EQ(severalUpload(A(), bearer, "kept by nobody else\n").status, 200) << A().Log();
  const std::string node = SQL("SELECT id::text FROM nodes WHERE storage_id = " + storage +
                               " AND path = '/same.txt' AND deleted_at IS NULL");
  ASSERT_EQ(node.find_first_not_of("0123456789"), std::string::npos) << node;
  const std::string hash = SQL("SELECT path_hash FROM nodes WHERE id = " + node);

  // A holds the file, as between its snapshot and its new content's row,
  // and dies there: its lease has 6 seconds left and nobody renews it.
  const std::string serverA = severalRead(A().data() / "server-id");
  ASSERT_FALSE(serverA.empty());
  ASSERT_EQ(SQL("INSERT INTO file_holds (storage_id, path_hash, server_id, token, lease_until) VALUES (" + storage +
                ", '" + hash + "', '" + serverA + "', 'killed-holder', EXTRACT(EPOCH FROM now())::bigint + 6)"
                " RETURNING token"),
            "killed-holder");
  const pid_t serving = ServingPid(A());
  ASSERT_GT(serving, 0);
  ::kill(serving, SIGKILL);
  const std::string until = SQL("SELECT lease_until::text FROM file_holds WHERE token = 'killed-holder'");

  Answer byB = severalUpload(B(), bearer, "B's content after the kill\n");
  const long answeredAt = std::atol(SQL("SELECT EXTRACT(EPOCH FROM now())::bigint::text").c_str());
  ASSERT_EQ(byB.status, 200) << byB.body << B().Log();
  // Not before the lease ran out, and within the writer's polling of it.
  EXPECT_GT(answeredAt, std::atol(until.c_str()));
  EXPECT_LE(answeredAt, std::atol(until.c_str()) + 3);
  EXPECT_EQ(testproc::ReadText(files / "same.txt"), "B's content after the kill\n");
  std::string key = SQL("SELECT storage_key FROM node_versions WHERE node_id = " + node);
  EXPECT_EQ(testproc::ReadText(files / key), "kept by nobody else\n");
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM file_holds"), "0");
  fs::remove_all(files);
}

}  // namespace
