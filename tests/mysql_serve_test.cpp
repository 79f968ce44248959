// The real executable with its catalogue on the private MariaDB server of
// the test run: a bad DSN stops the start, an empty database is migrated,
// and a second start on the same database applies nothing; small files PUT
// on eight connections are all in the catalogue after a kill -9 right after
// the last answer.
//
// test-peer: sql
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "lib/sql/mysql_testing.h"
#include "lib/sql/sql.h"
#include "base/strings.h"
#include "support/dav_burst.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using namespace std::chrono_literals;
namespace mysqltest = tavmo::sql::mysql::testing;

testproc::Process StartMySQLServe(std::vector<std::string> env, std::optional<fs::path> data = std::nullopt) {
  testproc::Options o;
  o.env = std::move(env);
  o.name = "mysql_serve";
  o.data_dir = std::move(data);
  return testproc::Process(TAVMO_BIN, std::move(o));
}

int64_t AppliedVersions(const std::string& dsn) {
  auto db = tavmo::sql::Open("mysql", dsn);
  if (!db) return -1;
  int64_t n = -1;
  auto st = db->QueryRow(tavmo::base::Background(), "SELECT COUNT(*) FROM tavmo_db_version").Scan(n);
  (void)db->Close();
  return st ? n : -1;
}

TEST(MySQLServe, EmptyDSNStopsTheStart) {
  auto t = StartMySQLServe({"TAVMO_DB_DRIVER=mysql", "TAVMO_DB_DSN="});
  ASSERT_TRUE(t.Exited(60s)) << t.Log();
  EXPECT_NE(t.ExitCode(), 0);
  EXPECT_NE(t.Log().find("mysql: empty DSN"), std::string::npos) << t.Log();
}

TEST(MySQLServe, MigratesAnEmptyDatabaseOnceAndServes) {
  auto server = mysqltest::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = mysqltest::ScratchDatabase::Create(server.dsn, "tavmo_serve");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const std::string dsn = scratch->DSN();
  ASSERT_EQ(AppliedVersions(dsn), -1) << "the database is not empty";

  fs::path data = testproc::FreshDir("mysql_serve_data");
  std::vector<std::string> env = {"TAVMO_DB_DRIVER=mysql", "TAVMO_DB_DSN=" + dsn, "TAVMO_ADMIN_PASSWORD=Serve-on-MariaDB-1"};

  size_t files = 0;
  {
    auto first = StartMySQLServe(env, data);
    ASSERT_TRUE(first.WaitReady()) << first.Log();
    auto health = testproc::Send(first.port(), "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    files = testproc::MigrationsApplied(first.Log());
    EXPECT_GE(files, 107u) << first.Log();
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Exited(30s)) << first.Log();
    EXPECT_EQ(first.ExitCode(), 0) << first.Log();
  }
  EXPECT_EQ(AppliedVersions(dsn), static_cast<int64_t>(files));

  {
    auto second = StartMySQLServe(env, data);
    ASSERT_TRUE(second.WaitReady()) << second.Log();
    EXPECT_EQ(testproc::Send(second.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(testproc::MigrationsApplied(second.Log()), 0u) << second.Log();
    second.Signal(SIGTERM);
    ASSERT_TRUE(second.Exited(30s)) << second.Log();
    EXPECT_EQ(second.ExitCode(), 0) << second.Log();
  }
  EXPECT_EQ(AppliedVersions(dsn), static_cast<int64_t>(files));
  fs::remove_all(data);
}

// The count a query answers, -1 when it cannot be read.
int64_t CountOn(const std::string& dsn, const std::string& q) {
  auto db = tavmo::sql::Open("mysql", dsn);
  if (!db) return -1;
  int64_t n = -1;
  auto st = db->QueryRow(tavmo::base::Background(), q).Scan(n);
  (void)db->Close();
  return st ? n : -1;
}

TEST(MySQLServe, SmallPutsAnsweredBeforeAKillAreAllThereAfterTheRestart) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  auto server = mysqltest::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = mysqltest::ScratchDatabase::Create(server.dsn, "tavmo_kill");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const std::string dsn = scratch->DSN();
  fs::path root = testproc::FreshDir("mysql_kill");
  fs::path files = root / "files";
  fs::create_directories(files);
  const std::string password = "Puts-on-MariaDB-1";
  const std::vector<std::string> env = {"TAVMO_DB_DRIVER=mysql", "TAVMO_DB_DSN=" + dsn,
                                        "TAVMO_ADMIN_PASSWORD=" + password, "TAVMO_THUMBS_ENABLED=false",
                                        "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                        "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"};
  auto start = [&] {
    testproc::Options o;
    o.env = env;
    o.name = "mysql_kill";
    o.data_dir = root / "data";
    return std::make_unique<testproc::Process>(TAVMO_BIN, std::move(o));
  };
  auto t = start();
  ASSERT_TRUE(t->WaitReady()) << t->Log();
  constexpr int kFiles = 96;
  const std::string basic = "Authorization: Basic " + tavmo::base::Base64Encode("admin:" + password) + "\r\n";
  ASSERT_EQ(testproc::Send(t->port(), "MKCOL", "/dav/Files/burst", basic, "").status, 201) << t->Log();
  const std::string dav = "http://127.0.0.1:" + std::to_string(t->port()) + "/dav/Files/";
  // Eight connections, one PUT after another on each, then the kill at once.
  ASSERT_TRUE(testproc::PutBurst(root, dav, "admin", password, "burst", kFiles)) << t->Log();
  t->Signal(SIGKILL);
  ASSERT_TRUE(t->Exited(30s));
  t.reset();
  const std::string live = "SELECT COUNT(*) FROM nodes WHERE type = 'file' AND deleted_at IS NULL AND "
                           "path LIKE '/burst/f%'";
  EXPECT_EQ(CountOn(dsn, live), kFiles) << "rows after the kill";
  t = start();
  ASSERT_TRUE(t->WaitReady()) << t->Log();
  EXPECT_EQ(CountOn(dsn, live), kFiles) << "rows after the restart";
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(fs::file_size(files / "burst" / ("f" + std::to_string(i) + ".bin")), 4096u);
  t->Signal(SIGTERM);
  ASSERT_TRUE(t->Exited(30s)) << t->Log();
  fs::remove_all(root);
}

}  // namespace
