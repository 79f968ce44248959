// The executable while the services it leans on are gone: its PostgreSQL
// or MariaDB killed mid-session (scripts/postgres-private.sh and
// mariadb-private.sh kill, then revive), its slapd frozen with SIGSTOP and stopped (scripts/slapd-private.sh). Signed-in
// people keep their sessions and hear of the outage (503, a sentence,
// Retry-After), right passwords are never counted as wrong ones and lock
// nothing, every directory call ends within its deadline, and a person
// whose directory group may not sign in is told so without a counted
// failure.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/ldap/ldap_testing.h"
#include "support/command.h"
#include "support/door_clients.h"
#include "support/ftp_raw.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
namespace testcmd = tavmo::testcmd;
namespace testftp = tavmo::testftp;
namespace testdoors = tavmo::testdoors;
using namespace std::chrono_literals;
using testproc::Answer;
using testproc::Send;
using testdoors::DoorClients;

const std::string kScripts = (fs::path(__FILE__).parent_path() / "../scripts").lexically_normal().string();

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string HeaderOf(const Answer& a, const std::string& name) {
  size_t at = a.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return a.head.substr(at, a.head.find("\r\n", at) - at);
}

Answer Login(int port, const std::string& email, const std::string& password) {
  return Send(port, "POST", "/api/auth/login", "Content-Type: application/json\r\nAccept-Language: en\r\n",
              nlohmann::json{{"email", email}, {"password", password}}.dump());
}

std::string SessionCookie(const Answer& a) {
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (!j.is_object() || !j.contains("token")) return "";
  return "Cookie: tavmo_session=" + j["token"].get<std::string>() + "\r\n";
}

// The outage answer: 503, Retry-After, the service's code and a sentence
// that names what is down and no address.
void ExpectOutage(const Answer& a, const std::string& service, const std::string& said) {
  EXPECT_EQ(a.status, 503) << a.head << a.body;
  EXPECT_EQ(HeaderOf(a, "Retry-After"), "5") << a.head;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << a.body;
  EXPECT_EQ(j.value("error", ""), service + "_unreachable") << a.body;
  EXPECT_NE(j.value("message", "").find(said), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("127.0.0.1"), std::string::npos) << a.body;
}

// A private peer started by its script in a folder of this test, stopped
// when the value goes.
class Peer {
 public:
  Peer(std::string script, const std::string& name) : script_(kScripts + "/" + std::move(script)) {
    dir_ = testproc::FreshDir(name);
    auto r = testcmd::Run({"bash", script_, "start", dir_.string()}, "", 180s);
    if (r.code != 0) skip_ = "the start script failed: " + r.out;
    else if (fs::exists(dir_ / "skip")) skip_ = ReadFile(dir_ / "skip");
  }
  ~Peer() {
    // A frozen peer is let go first, so that its stop can end it.
    if (frozen_ > 0) ::kill(frozen_, SIGCONT);
    if (frozenAll_) Do("thaw");
    testcmd::Run({"bash", script_, "stop", dir_.string()}, "", 120s);
    fs::remove_all(dir_);
  }
  const std::string& skip() const { return skip_; }
  const fs::path& dir() const { return dir_; }
  testcmd::Result Do(const std::string& cmd) { return testcmd::Run({"bash", script_, cmd, dir_.string()}, "", 120s); }
  // SIGSTOP and SIGCONT on the peer's own process, from its pid file.
  void Freeze(const fs::path& pid_file) {
    frozen_ = std::stoi(ReadFile(pid_file));
    ASSERT_GT(frozen_, 0);
    ASSERT_EQ(::kill(frozen_, SIGSTOP), 0);
  }
  void Thaw() {
    if (frozen_ > 0) ::kill(frozen_, SIGCONT);
    frozen_ = 0;
  }
  // The peer's script freezes (SIGSTOP) every process of the peer, and
  // thaws them.
  testcmd::Result FreezeAll() {
    frozenAll_ = true;
    return Do("freeze");
  }
  testcmd::Result ThawAll() {
    frozenAll_ = false;
    return Do("thaw");
  }

 private:
  std::string script_;
  fs::path dir_;
  std::string skip_;
  pid_t frozen_ = 0;
  bool frozenAll_ = false;
};

// Repeats f until it gives true or the time is up.
template <class F>
bool Eventually(F f, std::chrono::seconds within = 30s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return f();
}

// The catalogue's engine of a run: its peer script, and the server's
// driver and address given the peer's folder.
struct Engine {
  std::string name, script, driver;
  std::string (*dsn)(Peer& peer);
};

const std::string kOutageAdmin = "root@outage.test";
const std::string kOutagePassword = "the outage test admin password";

// The options of a server named name with its catalogue at dsn and the
// administrator above, more added to its environment.
testproc::Options CatalogueServer(const Engine& engine, const std::string& dsn, const std::string& name,
                                  std::vector<std::string> more = {}) {
  testproc::Options o;
  o.name = name;
  o.env = {"TAVMO_DB_DRIVER=" + engine.driver, "TAVMO_DB_DSN=" + dsn, "TAVMO_ADMIN_EMAIL=" + kOutageAdmin,
           "TAVMO_ADMIN_PASSWORD=" + kOutagePassword};
  o.env.insert(o.env.end(), more.begin(), more.end());
  return o;
}

class CatalogueOutage : public ::testing::TestWithParam<Engine> {};

TEST_P(CatalogueOutage, TheDatabaseKilledMidSessionIsAnOutageNotARefusal) {
  const Engine& engine = GetParam();
  Peer db(engine.script, "outage_" + engine.name);
  if (!db.skip().empty()) GTEST_SKIP() << db.skip();
  const std::string dsn = engine.dsn(db);
  ASSERT_FALSE(dsn.empty());
  const std::string& admin = kOutageAdmin;
  const std::string& password = kOutagePassword;
  testproc::Process p(TAVMO_BIN, CatalogueServer(engine, dsn, "outage_" + engine.name + "_serve"));
  ASSERT_TRUE(p.WaitReady()) << p.Log();

  Answer in = Login(p.port(), admin, password);
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = SessionCookie(in);
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(Send(p.port(), "GET", "/api/auth/me", cookie).status, 200);

  // The test servers commit without waiting for their logs (PostgreSQL's
  // synchronous_commit off, MariaDB's log flushed once a second): what a
  // crash loses within that second says nothing of the server under test.
  std::this_thread::sleep_for(1500ms);
  auto killed = db.Do("kill");
  ASSERT_EQ(killed.code, 0) << killed.out;

  // The session is neither refused nor forgotten while nobody can check it.
  Answer me = Send(p.port(), "GET", "/api/auth/me", cookie + "Accept-Language: en\r\n");
  ExpectOutage(me, "catalogue", "The catalogue cannot be reached");
  Answer listing = Send(p.port(), "GET", "/api/files/manager?q=index&path=Files://", cookie);
  EXPECT_EQ(listing.status, 503) << listing.body;
  // More sign-ins with the right password than the account lock allows:
  // none is judged, none is counted.
  for (int i = 0; i < 7; ++i) {
    Answer again = Login(p.port(), admin, password);
    ExpectOutage(again, "catalogue", "The catalogue cannot be reached");
  }
  // Turkish callers read it in Turkish.
  Answer tr = Send(p.port(), "GET", "/api/auth/me", cookie + "Accept-Language: tr\r\n");
  EXPECT_EQ(tr.status, 503);
  EXPECT_NE(tr.body.find("Katalog"), std::string::npos) << tr.body;

  auto revived = db.Do("revive");
  ASSERT_EQ(revived.code, 0) << revived.out;
  // Back: the old session works and the account is not locked.
  EXPECT_TRUE(Eventually([&] { return Send(p.port(), "GET", "/api/auth/me", cookie).status == 200; }))
      << p.Log();
  Answer back = Login(p.port(), admin, password);
  EXPECT_EQ(back.status, 200) << back.body;
  Answer wrong = Login(p.port(), admin, "not the password");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  // The first failure after the outage: nothing counted meanwhile.
  auto j = nlohmann::json::parse(wrong.body, nullptr, false);
  EXPECT_EQ(j.value("remaining", -1), j.value("limit", 0) - 1) << wrong.body;

  std::string log = p.Log();
  // The error log tells of the outage once and of its end once; every
  // refused request's line names what it waited for.
  EXPECT_EQ(CountOf(log, "the catalogue cannot be reached"), 1u) << log;
  EXPECT_EQ(CountOf(log, "the catalogue answers again"), 1u) << log;
  EXPECT_GE(CountOf(log, "status=503"), 9u) << log;
  EXPECT_GE(CountOf(log, "unreachable=catalogue"), 9u) << log;
  EXPECT_EQ(CountOf(log, "auth driver error"), 0u) << log;
}

// Two servers on one catalogue with a person signed in on both, the
// database killed with SIGKILL under their traffic and started again: the
// same cookie is good on both within seconds of the database answering, and
// a sign-out made afterwards on one server ends the session on the other
// (what the first server kept of the session is forgotten, not served).
TEST_P(CatalogueOutage, SessionsOutliveARestartedDatabaseAndASignOutAfterItReachesEveryServer) {
  const Engine& engine = GetParam();
  Peer db(engine.script, "outage_restart_" + engine.name);
  if (!db.skip().empty()) GTEST_SKIP() << db.skip();
  const std::string dsn = engine.dsn(db);
  ASSERT_FALSE(dsn.empty());
  const std::string& admin = kOutageAdmin;
  const std::string& password = kOutagePassword;
  std::vector<std::unique_ptr<testproc::Process>> servers;
  for (const char* name : {"a", "b"}) {
    servers.push_back(std::make_unique<testproc::Process>(
        TAVMO_BIN, CatalogueServer(engine, dsn, "outage_restart_" + engine.name + "_" + name)));
    ASSERT_TRUE(servers.back()->WaitReady()) << servers.back()->Log();
  }
  const std::string cookie = SessionCookie(Login(servers[0]->port(), admin, password));
  ASSERT_FALSE(cookie.empty());
  auto me = [&](size_t i) { return Send(servers[i]->port(), "GET", "/api/auth/me", cookie).status; };
  ASSERT_EQ(me(0), 200);
  ASSERT_EQ(me(1), 200);
  std::this_thread::sleep_for(1500ms);  // past what the test peers may lose of their last second

  // Signed-in traffic on both servers while the database goes and comes.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread traffic([&] {
    while (!stop) {
      for (size_t i = 0; i < servers.size(); ++i) {
        if (me(i) == 401) ++refused;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto killed = db.Do("kill-9");
  auto revived = db.Do("revive");
  EXPECT_TRUE(Eventually([&] { return me(0) == 200 && me(1) == 200; }, 5s))
      << servers[0]->Log() << servers[1]->Log();
  stop = true;
  traffic.join();
  ASSERT_EQ(killed.code, 0) << killed.out;
  ASSERT_EQ(revived.code, 0) << revived.out;
  EXPECT_EQ(refused.load(), 0) << "a good session was refused while the database restarted";

  Answer out = Send(servers[1]->port(), "POST", "/api/auth/logout", cookie);
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_TRUE(Eventually([&] { return me(0) == 401 && me(1) == 401; }, 10s));
}

// A server of engine on its catalogue at dsn, its files in a folder of its
// own, every door open.
void OpenDoors(DoorClients& doors, const Engine& engine, const std::string& dsn, const std::string& name,
               std::vector<std::string> more = {}) {
  const fs::path files = testproc::FreshDir(name + "_files");
  more.insert(more.end(), {"TAVMO_DEFAULT_STORAGE_DRIVER=local",
                           "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"});
  doors.Open(CatalogueServer(engine, dsn, name + "_serve", more), kOutageAdmin, kOutagePassword);
}

// Every door says the service is unavailable for now (WebDAV 503 with
// Retry-After and no sign-in challenge, S3 ServiceUnavailable, FTP 421,
// SFTP a disconnect that says why, an NFS mount a server fault or
// "try later"), never that the credentials are wrong, each within
// within.
void ExpectEveryDoorUnavailable(const DoorClients& doors, std::chrono::seconds within) {
  auto timed = [&](const char* door, auto f) {
    auto start = std::chrono::steady_clock::now();
    f();
    EXPECT_LT(std::chrono::steady_clock::now() - start, within) << door << " took too long";
  };
  timed("WebDAV", [&] {
    Answer d = doors.dav();
    EXPECT_EQ(d.status, 503) << d.head << d.body;
    EXPECT_EQ(HeaderOf(d, "Retry-After"), "5") << d.head;
    EXPECT_EQ(HeaderOf(d, "WWW-Authenticate"), "") << d.head;
  });
  timed("S3", [&] {
    std::string listed = doors.s3();
    EXPECT_TRUE(listed.ends_with("\n503")) << listed;
    EXPECT_NE(listed.find("<Code>ServiceUnavailable</Code>"), std::string::npos) << listed;
  });
  timed("FTP", [&] {
    std::string last;
    EXPECT_FALSE(doors.ftp(&last));
    EXPECT_TRUE(last.starts_with("421")) << last;
  });
  timed("SFTP", [&] {
    auto s = doors.sftp();
    EXPECT_NE(s.code, 0) << s.out;
    EXPECT_NE(s.out.find("the server cannot check sign-ins now; try again shortly"), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("Permission denied"), std::string::npos) << s.out;
  });
  timed("NFS", [&] {
    auto n = doors.nfs();
    EXPECT_NE(n.code, 0) << n.out;
    EXPECT_TRUE(n.out.find("MNT3ERR_SERVERFAULT") != std::string::npos ||
                n.out.find("NFS3ERR_JUKEBOX") != std::string::npos)
        << n.out;
  });
}

// The file-protocol doors while the catalogue is down: a sign-in nobody
// could judge is answered as each protocol's "try again later", never as
// wrong credentials; a WebDAV upload under way when the database goes is
// told 503, not that the disk is full; the same credentials work once the
// catalogue is back.
TEST_P(CatalogueOutage, DoorsSayTheCatalogueIsDownNotThatTheCredentialsAreWrong) {
  const Engine& engine = GetParam();
  Peer db(engine.script, "outage_doors_" + engine.name);
  if (!db.skip().empty()) GTEST_SKIP() << db.skip();
  const std::string dsn = engine.dsn(db);
  ASSERT_FALSE(dsn.empty());
  DoorClients doors;
  OpenDoors(doors, engine, dsn, "outage_doors_" + engine.name);
  if (HasFatalFailure()) return;
  // A WebDAV upload of 24 MiB whose first MiB is in before the database
  // goes; the quota is asked again at 16 MiB.
  const size_t total = size_t(24) << 20;
  int upload = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(upload, 0);
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(doors.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(upload, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string head = "PUT /dav/" + doors.storage + "/inflight.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + doors.basic +
                       "Content-Length: " + std::to_string(total) + "\r\n\r\n" + std::string(1 << 20, 'u');
    ASSERT_EQ(::send(upload, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  std::this_thread::sleep_for(1500ms);
  auto killed = db.Do("kill");
  ASSERT_EQ(killed.code, 0) << killed.out;

  // The rest of the upload, then its answer: the service is unavailable,
  // not out of room.
  {
    std::string rest(total - (1 << 20), 'u');
    size_t sent = 0;
    while (sent < rest.size()) {
      ssize_t n = ::send(upload, rest.data() + sent, rest.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server answered and closed early
      sent += static_cast<size_t>(n);
    }
    std::string got;
    char buf[4096];
    timeval tv{30, 0};
    ::setsockopt(upload, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      ssize_t n = ::recv(upload, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.find("\r\n\r\n") != std::string::npos) break;
    }
    ::close(upload);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
    EXPECT_NE(got.find("\r\nRetry-After: 5\r\n"), std::string::npos) << got;
  }

  ExpectEveryDoorUnavailable(doors, 60s);

  auto revived = db.Do("revive");
  ASSERT_EQ(revived.code, 0) << revived.out;
  EXPECT_TRUE(Eventually([&] { return doors.dav().status == 207; })) << doors.proc->Log();
  doors.ExpectEveryDoorWorks();
}

// The database frozen (SIGSTOP: its kernel still takes connections and
// bytes, nothing answers, no keepalive ever fails): every request is
// answered within the statement deadline and its connection attempt, as
// the outage it is, by the API and by each door; once the database runs
// on, so does the service.
TEST_P(CatalogueOutage, AFrozenDatabaseIsAnOutageAnsweredWithinTheDeadline) {
  const Engine& engine = GetParam();
  Peer db(engine.script, "outage_frozen_" + engine.name);
  if (!db.skip().empty()) GTEST_SKIP() << db.skip();
  const std::string dsn = engine.dsn(db);
  ASSERT_FALSE(dsn.empty());
  DoorClients doors;
  OpenDoors(doors, engine, dsn, "outage_frozen_" + engine.name, {"TAVMO_DB_STATEMENT_TIMEOUT=2s"});
  if (HasFatalFailure()) return;
  const std::string cookie = doors.cookie + "Accept-Language: en\r\n";
  ASSERT_EQ(Send(doors.port(), "GET", "/api/files/manager?q=index&path=Files://", cookie).status, 200);

  ASSERT_EQ(db.FreezeAll().code, 0);
  // The listing just read may still be answered from memory while nothing
  // has changed; the first answer that needs the catalogue is the outage,
  // and from then on every answer is, each within the deadline: 2 s for
  // the statement, as much for a new connection.
  EXPECT_TRUE(Eventually([&] {
    return Send(doors.port(), "GET", "/api/files/manager?q=index&path=Files://", cookie).status == 503;
  }));
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    Answer listing = Send(doors.port(), "GET", "/api/files/manager?q=index&path=Files://", cookie);
    auto took = std::chrono::steady_clock::now() - start;
    ExpectOutage(listing, "catalogue", "The catalogue cannot be reached");
    EXPECT_LT(took, 10s) << "request " << i;
  }
  Answer login = Login(doors.port(), kOutageAdmin, kOutagePassword);
  ExpectOutage(login, "catalogue", "The catalogue cannot be reached");
  ExpectEveryDoorUnavailable(doors, 15s);

  ASSERT_EQ(db.ThawAll().code, 0);
  EXPECT_TRUE(Eventually([&] {
    return Send(doors.port(), "GET", "/api/files/manager?q=index&path=Files://", cookie).status == 200;
  })) << doors.proc->Log();
  doors.ExpectEveryDoorWorks();
  EXPECT_EQ(Login(doors.port(), kOutageAdmin, kOutagePassword).status, 200);
  std::string log = doors.proc->Log();
  EXPECT_GE(CountOf(log, "unreachable=catalogue"), 4u) << log;
  if (HasFailure()) std::cout << log;
}

INSTANTIATE_TEST_SUITE_P(
    Engines, CatalogueOutage,
    ::testing::Values(Engine{"postgres", "postgres-private.sh", "postgres",
                             [](Peer& peer) { return ReadFile(peer.dir() / "dsn") + " dbname=postgres"; }},
                      Engine{"mariadb", "mariadb-private.sh", "mysql",
                             [](Peer& peer) {
                               // A database of the catalogue's own on the private server.
                               auto made = testcmd::Run({"mariadb", "--no-defaults", "-uroot", "-S",
                                                         (peer.dir() / "sock").string(), "-e",
                                                         "CREATE DATABASE IF NOT EXISTS tavmo_outage"},
                                                        "", 60s);
                               if (made.code != 0) return std::string();
                               return ReadFile(peer.dir() / "dsn") + "tavmo_outage";
                             }}),
    [](const auto& info) { return info.param.name; });

// The executable signing in against a slapd of its own, with deadlines of
// two seconds.
class DirectoryOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<Peer>("slapd-private.sh", "outage_slapd");
    if (!peer_->skip().empty()) GTEST_SKIP() << peer_->skip();
    ::setenv("TAVMO_TEST_SLAPD", peer_->dir().c_str(), 1);
    dir_ = tavmo::ldap::testing::FindPrivateDirectory();
    ::unsetenv("TAVMO_TEST_SLAPD");
    ASSERT_TRUE(dir_.skip.empty()) << dir_.skip;
    std::string unit = dir_.NewUnit("outage");
    ASSERT_FALSE(unit.empty());
    ASSERT_TRUE(dir_.Load("dn: uid=alice," + unit +
                          "\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: A\nmail: alice@d.test\n"
                          "userPassword: alice directory password\n\n"
                          "dn: uid=bob," + unit +
                          "\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob\nsn: B\nmail: bob@d.test\n"
                          "userPassword: bob directory password\n\n"
                          "dn: cn=staff," + unit +
                          "\nobjectClass: groupOfNames\ncn: staff\nmember: uid=alice," + unit + "\n"));
    testproc::Options o;
    o.name = "outage_ldap_serve";
    o.env = {"TAVMO_ADMIN_EMAIL=root@example.test",
             "TAVMO_ADMIN_PASSWORD=the directory outage admin password",
             "TAVMO_AUTH_DRIVERS=local,ldap",
             "TAVMO_LDAP_URL=" + dir_.URL(),
             "TAVMO_LDAP_BIND_DN=" + dir_.admin,
             "TAVMO_LDAP_BIND_PASSWORD=" + dir_.password,
             "TAVMO_LDAP_BASE_DN=" + unit,
             "TAVMO_LDAP_ALLOWED_GROUPS=staff",
             // A frozen server's kernel still takes the connection, so its
             // logins end by the answer's deadline; a stopped one refuses it
             // at once, and a login that waited for the connection's own
             // deadline instead would take half a minute.
             "TAVMO_LDAP_CONNECT_TIMEOUT=30",
             "TAVMO_LDAP_TIMEOUT=2"};
    proc_ = std::make_unique<testproc::Process>(TAVMO_BIN, o);
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  void TearDown() override {
    proc_.reset();
    peer_.reset();
  }

  int port() const { return proc_->port(); }

  std::unique_ptr<Peer> peer_;
  tavmo::ldap::testing::PrivateDirectory dir_;
  std::unique_ptr<testproc::Process> proc_;
};

TEST_F(DirectoryOutage, FrozenThenStoppedDirectoryAnswersWithinItsDeadlineAndCountsNothing) {
  ASSERT_EQ(Login(port(), "alice@d.test", "alice directory password").status, 200);

  peer_->Freeze(peer_->dir() / "slapd.pid");
  // More attempts than the lock allows, each ended by the deadline (a
  // connection the frozen server's kernel still takes, then no answer).
  for (int i = 0; i < 6; ++i) {
    auto start = std::chrono::steady_clock::now();
    Answer a = Login(port(), "alice@d.test", "alice directory password");
    auto took = std::chrono::steady_clock::now() - start;
    ExpectOutage(a, "directory", "The directory cannot be reached");
    EXPECT_LT(took, 8s) << "attempt " << i;
  }
  peer_->Thaw();
  Answer thawed = Login(port(), "alice@d.test", "alice directory password");
  EXPECT_EQ(thawed.status, 200) << thawed.body;

  ASSERT_EQ(peer_->Do("stop").code, 0);
  // Refused at once, each is answered long before the connection's 30 s
  // (the client waits twice that, so a login that waited is seen as one).
  for (int i = 0; i < 6; ++i) {
    auto start = std::chrono::steady_clock::now();
    const std::string body =
        nlohmann::json{{"email", "alice@d.test"}, {"password", "alice directory password"}}.dump();
    Answer a = testproc::SendAsWithin(60, port(), "127.0.0.1:" + std::to_string(port()), "POST", "/api/auth/login",
                                      "Content-Type: application/json\r\nAccept-Language: en\r\n", body);
    ExpectOutage(a, "directory", "The directory cannot be reached");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "attempt " << i;
  }
  std::string log = proc_->Log();
  EXPECT_EQ(CountOf(log, "the directory cannot be reached"), 2u) << log;
  EXPECT_EQ(CountOf(log, "the directory answers again"), 1u) << log;
  EXPECT_EQ(CountOf(log, "status=429"), 0u) << log;
}

TEST_F(DirectoryOutage, AGroupThatMayNotSignInIsSaidAndNeverCounted) {
  // Bob's password is right, but no group of his may sign in here.
  for (int i = 0; i < 7; ++i) {
    Answer a = Login(port(), "bob@d.test", "bob directory password");
    ASSERT_EQ(a.status, 403) << "attempt " << i << ": " << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(j.value("reason", ""), "group_not_allowed");
    EXPECT_NE(j.value("message", "").find("may not sign in here"), std::string::npos) << a.body;
  }
  // A wrong password of his is still a counted failure, the first one.
  Answer wrong = Login(port(), "bob@d.test", "not bob's password");
  ASSERT_EQ(wrong.status, 401) << wrong.body;
  auto j = nlohmann::json::parse(wrong.body, nullptr, false);
  EXPECT_EQ(j.value("remaining", -1), j.value("limit", 0) - 1) << wrong.body;
}

}  // namespace
