// The real executable with its catalogue on the private PostgreSQL cluster
// of the test run: an empty DSN stops the start, an empty database is
// migrated once and served, a second start applies nothing, and servers
// started together on one empty database all come up.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using namespace std::chrono_literals;
using tavmo::sql::postgres::testing::FindPrivateServer;
using tavmo::sql::postgres::testing::ScratchDatabase;

testproc::Options ServeOptions(std::vector<std::string> env, std::optional<fs::path> data = std::nullopt) {
  testproc::Options o;
  o.env = std::move(env);
  o.name = "postgres_serve";
  o.data_dir = std::move(data);
  return o;
}
testproc::Process StartPostgresServe(std::vector<std::string> env, std::optional<fs::path> data = std::nullopt) {
  return testproc::Process(TAVMO_BIN, ServeOptions(std::move(env), std::move(data)));
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Applied versions and their distinct count, "-1" when the table is absent.
std::string Query(const std::string& dsn, const std::string& q) {
  auto db = tavmo::sql::Open("postgres", dsn);
  if (!db) return "-1";
  std::string out;
  auto st = db->QueryRow(tavmo::base::Background(), q).Scan(out);
  (void)db->Close();
  return st ? out : "-1";
}

fs::path DataDir(const std::string& name) {
  const char* tmp = std::getenv("TAVMO_TEST_TMP");
  fs::path d = fs::path(tmp ? tmp : fs::temp_directory_path().string()) /
               (name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  return d;
}

TEST(PostgresServe, EmptyDSNStopsTheStart) {
  auto t = StartPostgresServe({"TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN="});
  ASSERT_TRUE(t.Exited(60s)) << t.Log();
  EXPECT_NE(t.ExitCode(), 0);
  EXPECT_NE(t.Log().find("postgres: empty DSN"), std::string::npos) << t.Log();
}

TEST(PostgresServe, MigratesAnEmptyDatabaseOnceAndServes) {
  auto server = FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = ScratchDatabase::Create(server.dsn, "tavmo_serve");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const std::string dsn = scratch->DSN();
  const std::string count = "SELECT COUNT(*)::text FROM tavmo_db_version";
  ASSERT_EQ(Query(dsn, count), "-1") << "the database is not empty";

  fs::path data = DataDir("postgres_serve_data");
  std::vector<std::string> env = {"TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN=" + dsn,
                                  "TAVMO_ADMIN_PASSWORD=Serve-on-PostgreSQL-1"};
  const std::string password = dsn.substr(dsn.find("password=") + 9, dsn.find(' ', dsn.find("password=")) -
                                                                          dsn.find("password=") - 9);
  {
    auto first = StartPostgresServe(env, data);
    ASSERT_TRUE(first.WaitReady()) << first.Log();
    auto health = testproc::Send(first.port(), "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    EXPECT_EQ(CountOf(first.Log(), "migrate: applied"), 108u) << first.Log();
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Exited(30s)) << first.Log();
    EXPECT_EQ(first.ExitCode(), 0) << first.Log();
    // The DSN's password reaches no log line.
    EXPECT_EQ(first.Log().find(password), std::string::npos);
  }
  EXPECT_EQ(Query(dsn, count), "108");
  // As many tables as the SQLite catalogue: the 95 and the version table.
  EXPECT_EQ(Query(dsn, "SELECT COUNT(*)::text FROM pg_tables WHERE schemaname = 'public'"), "96");

  {
    auto second = StartPostgresServe(env, data);
    ASSERT_TRUE(second.WaitReady()) << second.Log();
    EXPECT_EQ(testproc::Send(second.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(CountOf(second.Log(), "migrate: applied"), 0u) << second.Log();
    second.Signal(SIGTERM);
    ASSERT_TRUE(second.Exited(30s)) << second.Log();
    EXPECT_EQ(second.ExitCode(), 0) << second.Log();
  }
  EXPECT_EQ(Query(dsn, count), "108");
  fs::remove_all(data);
}

TEST(PostgresServe, ServersStartedTogetherOnOneEmptyDatabaseAllComeUp) {
  auto server = FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = ScratchDatabase::Create(server.dsn, "tavmo_together");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const std::string dsn = scratch->DSN();

  std::vector<fs::path> dirs;
  std::vector<std::unique_ptr<testproc::Process>> servers;
  for (int i = 0; i < 2; ++i) {
    dirs.push_back(DataDir("postgres_together_" + std::to_string(i)));
    servers.push_back(std::make_unique<testproc::Process>(
        TAVMO_BIN,
        ServeOptions({"TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN=" + dsn, "TAVMO_ADMIN_PASSWORD=Serve-on-PostgreSQL-2"},
                     dirs[i])));
  }
  size_t applied = 0;
  for (auto& p : servers) {
    auto& s = *p;
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    EXPECT_EQ(testproc::Send(s.port(), "GET", "/healthz").status, 200);
    applied += CountOf(s.Log(), "migrate: applied");
  }
  EXPECT_EQ(applied, 108u);
  EXPECT_EQ(Query(dsn, "SELECT COUNT(*)::text || '|' || COUNT(DISTINCT version)::text FROM tavmo_db_version"),
            "108|108");
  // One first administrator, whichever server made it.
  EXPECT_EQ(Query(dsn, "SELECT COUNT(*)::text FROM users WHERE role = 'admin'"), "1");
  for (auto& p : servers) {
    auto& s = *p;
    s.Signal(SIGTERM);
    ASSERT_TRUE(s.Exited(30s)) << s.Log();
    EXPECT_EQ(s.ExitCode(), 0) << s.Log();
  }
  for (const auto& d : dirs) fs::remove_all(d);
}

}  // namespace
