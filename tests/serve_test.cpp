// Starts the real tavmo executable on a free loopback port with its own
// data directory and talks to it over sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"
#include "support/bare.h"


namespace {

namespace testproc = tavmo::testproc;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testproc::Answer;
using testproc::Send;

class ServeTavmo : public testproc::Process {
 public:
  explicit ServeTavmo(std::vector<std::string> env, std::vector<std::string> args = {"serve"})
      : Process(TAVMO_BIN, testproc::Options{std::move(env), std::move(args), "serve", std::nullopt}) {}
};

int CountTables(const fs::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", -1, &st,
                     nullptr);
  int n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

TEST(Serve, StartsServesAndStopsInOrder) {
  ServeTavmo t({"TAVMO_DEMO_MODE=1"});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  EXPECT_GT(CountTables(t.data() / "instance.sqlite"), 90);

  Answer health = Send(t.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  Answer nope = Send(t.port(), "GET", "/api/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_TRUE(nope.HasHeader("Cache-Control: no-store")) << nope.head;
  EXPECT_EQ(nope.body, "404 page not found\n");

  Answer cross = Send(t.port(), "POST", "/api/files/manager",
                      "Sec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n", "{}");
  EXPECT_EQ(cross.status, 403);
  EXPECT_NE(cross.body.find("cross_origin_refused"), std::string::npos) << cross.body;

  Answer demo = Send(t.port(), "POST", "/api/admin/users", "Sec-Fetch-Site: same-origin\r\n", "{}");
  EXPECT_EQ(demo.status, 403);
  EXPECT_NE(demo.body.find("\"demo\":\"read-only\""), std::string::npos) << demo.body;
  EXPECT_EQ(Send(t.port(), "GET", "/api/admin/users").status, 401);

  Answer wrong = Send(t.port(), "DELETE", "/healthz");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_TRUE(wrong.HasHeader("Allow: GET") && wrong.HasHeader("Allow: HEAD")) << wrong.head;
  // HEAD on a GET route, answered on the I/O thread or on a worker: the
  // GET's answer without its body.
  for (const char* path : {"/healthz", "/api/auth/whoami"}) {
    Answer get = Send(t.port(), "GET", path), head = Send(t.port(), "HEAD", path);
    EXPECT_EQ(head.status, get.status) << path << "\n" << head.head;
    EXPECT_EQ(get.status, 200) << path;
    EXPECT_EQ(head.body, "") << path;
    EXPECT_TRUE(head.HasHeader("Content-Length: " + std::to_string(get.body.size()))) << path << "\n" << head.head;
  }

  t.Signal(SIGTERM);
  ASSERT_TRUE(t.Exited(12s)) << t.Log();
  EXPECT_EQ(t.ExitCode(), 0) << t.Log();
  std::string log = t.Log();
  size_t listening = log.find("msg=\"tavmo listening\"");
  size_t down = log.find("msg=\"shutting down\"");
  EXPECT_NE(listening, std::string::npos) << log;
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_LT(listening, down);
  EXPECT_NE(log.find("msg=http method=GET path=/healthz status=200"), std::string::npos) << log;
}

TEST(Serve, RefusesBadTLSModeAndTakenPort) {
  {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    fs::path cfg = fs::path(tmp ? tmp : "/tmp") / ("tls_" + std::to_string(::getpid()) + ".yaml");
    std::ofstream(cfg) << "tls:\n  mode: ACME\n";
    ServeTavmo t({}, {"--config", cfg.string(), "serve"});
    ASSERT_TRUE(t.Exited(testproc::kStartWithin)) << t.Log();
    EXPECT_NE(t.ExitCode(), 0);
    EXPECT_NE(t.Log().find("tavmo: TAVMO_TLS_MODE: \"ACME\" is neither \"proxy\" nor \"acme\""), std::string::npos)
        << t.Log();
    fs::remove(cfg);
  }
  {
    ServeTavmo first({});
    ASSERT_TRUE(first.WaitReady()) << first.Log();
    ServeTavmo second({"TAVMO_LISTEN=127.0.0.1:" + std::to_string(first.port())});
    // The first answers on the port; the second is never ready there.
    EXPECT_FALSE(second.WaitReady()) << second.Log();
    ASSERT_TRUE(second.Exited(testproc::kStartWithin)) << second.Log();
    EXPECT_NE(second.ExitCode(), 0);
    // The bind error once, no usage text, and no claim to be listening.
    std::string log = second.Log();
    const std::string_view said = "tavmo: http server: listen 127.0.0.1:";
    size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("http server: listen", at + said.size()), std::string::npos) << log;
    EXPECT_EQ(log.find("tavmo listening"), std::string::npos) << log;
    EXPECT_EQ(log.find("Usage"), std::string::npos) << log;
    EXPECT_NE(first.Log().find("msg=\"tavmo listening\" addr=127.0.0.1:" + std::to_string(first.port())),
              std::string::npos)
        << first.Log();
  }
}

// What the executable prints and how it ends when run to completion:
// stdout and stderr together, and the exit code (-1 when it did not exit).
struct Finished {
  std::string out;
  int code = -1;
};

// Runs TAVMO_BIN with args under an environment of its own (HOME, PATH and
// env), for at most 60 seconds.
Finished RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::string cmd = "env -i HOME=/nonexistent PATH=/usr/bin:/bin";
  auto quoted = [](const std::string& a) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  for (const auto& e : env) cmd += " " + quoted(e);
  cmd += " timeout -k 5 60 " + quoted(TAVMO_BIN);
  for (const auto& a : args) cmd += " " + quoted(a);
  cmd += " 2>&1";
  Finished f;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return f;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) f.out.append(buf, n);
  int st = ::pclose(p);
  if (st != -1 && WIFEXITED(st)) f.code = WEXITSTATUS(st);
  return f;
}

// The help a new operator reads, the version, and a start refused for a
// key file that is not private or holds no key.
TEST(Serve, CommandLineHelpVersionAndKeyFile) {
  fs::path dir = testproc::FreshDir("serve_cli");
  const std::string key(64, 'a');
  auto keyFile = [&](const std::string& name, const std::string& text, fs::perms mode) {
    fs::path p = dir / name;
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p.string();
  };
  const std::string open = keyFile("open.key", key + "\n", fs::perms::owner_read | fs::perms::owner_write |
                                                               fs::perms::group_read | fs::perms::others_read);
  const std::string shortKey = keyFile("short.key", "abc\n", fs::perms::owner_read | fs::perms::owner_write);
  const std::string data = "TAVMO_DATA_DIR=" + (dir / "data").string();
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    int code;
    std::vector<std::string> said;
  } cases[] = {
      {"serve --help",
       {"serve", "--help"},
       {},
       0,
       {"--config", "TAVMO_DATA_DIR", "TAVMO_LISTEN", "TAVMO_PUBLIC_URL", "TAVMO_SECRET_KEY ", "TAVMO_SECRET_KEY_FILE",
        "TAVMO_DEFAULT_STORAGE_DRIVER", "TAVMO_DEFAULT_STORAGE_PATH", "TAVMO_DEFAULT_STORAGE_NAME", "TAVMO_SFTP ",
        "TAVMO_SFTP_ADDR", "TAVMO_FTPS ", "TAVMO_FTPS_ADDR", "TAVMO_NFS ", "TAVMO_NFS_ADDR", "TAVMO_LOG_LEVEL",
        "$TAVMO_DATA_DIR/.first-run.txt"}},
      {"--version", {"--version"}, {}, 0, {"tavmo version "}},
      {"a key file others may read",
       {"serve"},
       {data, "TAVMO_LISTEN=127.0.0.1:0", "TAVMO_SECRET_KEY_FILE=" + open},
       1,
       {"can be read by group or others (mode 0644); make it private with chmod 600 " + open}},
      {"a key file with a short key",
       {"serve"},
       {data, "TAVMO_LISTEN=127.0.0.1:0", "TAVMO_SECRET_KEY_FILE=" + shortKey},
       1,
       {"holds a key of 3 characters; a key has at least 32"}},
  };
  for (const auto& c : cases) {
    Finished f = RunToEnd(c.args, c.env);
    EXPECT_EQ(f.code, c.code) << c.name << "\n" << f.out;
    for (const auto& want : c.said) EXPECT_NE(f.out.find(want), std::string::npos) << c.name << ": " << want << "\n" << f.out;
  }
  // A refused start listened nowhere and made no catalogue.
  EXPECT_FALSE(fs::exists(dir / "data" / "instance.sqlite"));
  fs::remove_all(dir);
}

// What the start says of the download cache, the job queue and the
// services this build lacks.
TEST(Serve, StartLinesNameTheCacheTheQueueAndWhatIsOff) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> said, unsaid;
  } cases[] = {
      {"defaults",
       {},
       {"msg=\"filecache: enabled\" dir=", "min_size=67108864 max_bytes=21474836480 bytes=0 entries=0"},
       {"filecache: disabled", "queue: unknown driver", "file cache", "job queue"}},
      {"cache off, unknown queue driver",
       {"TAVMO_CACHE=0", "TAVMO_QUEUE_DRIVER=nope"},
       {"msg=\"filecache: disabled (TAVMO_CACHE=0)\"",
        "msg=\"queue: unknown driver, falling back to sqlite\" requested=nope"},
       {"filecache: enabled"}},
  };
  for (const auto& c : cases) {
    ServeTavmo t(c.env);
    ASSERT_TRUE(t.WaitReady()) << c.name << "\n" << t.Log();
    t.Signal(SIGTERM);
    ASSERT_TRUE(t.Exited(12s)) << t.Log();
    std::string log = t.Log();
    size_t off = log.find("msg=\"server: services not in this build are off\"");
    ASSERT_NE(off, std::string::npos) << log;
    std::string absent = log.substr(off, log.find('\n', off) - off);
    for (const auto& want : c.said) EXPECT_NE(log.find(want), std::string::npos) << c.name << ": " << want << "\n" << log;
    for (const auto& not_want : c.unsaid) {
      std::string where = not_want == "file cache" || not_want == "job queue" ? absent : log;
      EXPECT_EQ(where.find(not_want), std::string::npos) << c.name << ": " << not_want << "\n" << where;
    }
    if (c.env.empty()) {
      EXPECT_NE(log.find("dir=" + (t.data() / "cache").string() + " "), std::string::npos) << log;
    }
  }
}

// A server killed while it runs a queued job leaves the job running in
// its name; its next start takes it back at once, and leaves the job a
// live server on the same catalogue still holds.
TEST(Serve, KilledServersRunningJobIsRecoveredAtItsNextStart) {
  fs::path data = testproc::FreshDir("serve_orphans");
  auto start = [&] {
    return std::make_unique<testproc::Process>(
        TAVMO_BIN, testproc::Options{{}, {"serve"}, "serve_orphans", std::nullopt, data});
  };
  auto first = start();
  ASSERT_TRUE(first->WaitReady()) << first->Log();
  std::string id = testproc::ReadText(data / "server-id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  ASSERT_EQ(id.size(), 32u) << id;
  // What a worker of this server and one of another live server hold: a
  // job each, claimed in their name under a lease that has not run out.
  const fs::path db = data / "instance.sqlite";
  for (auto [job, owner] : {std::pair{"mine", id}, std::pair{"theirs", std::string(32, 'b')}}) {
    EXPECT_EQ(testproc::CatalogueSQL(db, "INSERT INTO ops_queue (id, type, status, attempts, started_at, claimed_by, lease_until) "
                             "VALUES ('" + std::string(job) + "', 'probe', 'running', 1, CURRENT_TIMESTAMP, '" + owner +
                             "', CAST(strftime('%s', 'now') AS INTEGER) + 600)"),
              "");
  }
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Exited(10s));
  first.reset();

  auto second = start();
  ASSERT_TRUE(second->WaitReady()) << second->Log();
  EXPECT_NE(second->Log().find("msg=\"queue: recovered orphan running ops\" count=1 driver=sqlite"), std::string::npos)
      << second->Log();
  EXPECT_EQ(testproc::CatalogueSQL(db, "SELECT status || ',' || claimed_by FROM ops_queue WHERE id = 'mine'"), "pending,");
  EXPECT_EQ(testproc::CatalogueSQL(db, "SELECT status FROM ops_queue WHERE id = 'theirs'"), "running");
  second->Signal(SIGTERM);
  EXPECT_TRUE(second->Exited(12s)) << second->Log();
  second.reset();
  fs::remove_all(data);
}

}  // namespace

TEST(Serve, RouteGroupsRefuseCallersWithoutCredentials) {
  ServeTavmo t({});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  Answer me = Send(t.port(), "GET", "/api/auth/me");
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(tavmo::testproc::Bare(me.body), tavmo::testproc::Bare("{\"error\":\"unauthorized\"}"));
  EXPECT_TRUE(me.HasHeader("Content-Type: application/json")) << me.head;
  // /metrics takes every method the same way.
  Answer get = Send(t.port(), "GET", "/metrics");
  Answer post = Send(t.port(), "POST", "/metrics");
  EXPECT_EQ(get.status, 401);
  EXPECT_EQ(post.status, get.status);
  EXPECT_EQ(post.body, get.body);
  // Both spellings of a sub-router's prefix reach the same group.
  EXPECT_EQ(Send(t.port(), "GET", "/api/me/prefs").body, me.body);
  EXPECT_EQ(Send(t.port(), "GET", "/api/me/prefs/").body, me.body);
  // A session cookie is not an API token.
  Answer ai = Send(t.port(), "GET", "/api/ai/root", "Cookie: tavmo_session=x\r\n");
  EXPECT_EQ(ai.status, 401);
  EXPECT_EQ(tavmo::testproc::Bare(ai.body), tavmo::testproc::Bare("{\"error\":\"missing api token\"}"));
  // A path with other methods only: 405 with its Allow lines.
  Answer print = Send(t.port(), "POST", "/_print/");
  EXPECT_EQ(print.status, 405);
  EXPECT_TRUE(print.HasHeader("Allow: GET")) << print.head;
  EXPECT_TRUE(print.HasHeader("Allow: HEAD")) << print.head;
  // A public route needs no credentials: the reverse proxy's question
  // about a name this server does not serve is answered "not ours".
  Answer ask = Send(t.port(), "GET", "/api/tls/ask?domain=a.example");
  EXPECT_EQ(ask.status, 404) << ask.body;
}
