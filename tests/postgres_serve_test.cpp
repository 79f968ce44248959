// The real executable with its catalogue on the private PostgreSQL cluster
// of the test run: an empty DSN stops the start, an empty database is
// migrated once and served, a second start applies nothing, servers
// started together on one empty database all come up, and the file manager
// keeps the catalogue in step with a local storage; small files PUT on
// eight connections (their rows committed without waiting for the disk)
// are all in the catalogue after a kill -9 right after the last answer.
//
// test-peer: sql
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"
#include "base/strings.h"
#include "support/dav_burst.h"
#include "support/tavmo_proc.h"

namespace {

// The PostgreSQL migration set the executable embeds (its .sql files).
constexpr size_t kPostgresMigrations = 116;
const std::string kPostgresMigrationsText = std::to_string(kPostgresMigrations);

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using namespace std::chrono_literals;
namespace pgtest = tavmo::sql::postgres::testing;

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

// Applied versions and their distinct count, "-1" when the table is absent.
std::string Query(const std::string& dsn, const std::string& q) {
  auto db = tavmo::sql::Open("postgres", dsn);
  if (!db) return "-1";
  std::string out;
  auto st = db->QueryRow(tavmo::base::Background(), q).Scan(out);
  (void)db->Close();
  return st ? out : "-1";
}

std::string basicAuth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + tavmo::base::Base64Encode(user + ":" + password) + "\r\n";
}

fs::path DataDir(const std::string& name) {
  fs::path d = testproc::FreshDir(name);
  return d;
}

TEST(PostgresServe, EmptyDSNStopsTheStart) {
  auto t = StartPostgresServe({"TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN="});
  ASSERT_TRUE(t.Exited(60s)) << t.Log();
  EXPECT_NE(t.ExitCode(), 0);
  EXPECT_NE(t.Log().find("postgres: empty DSN"), std::string::npos) << t.Log();
}

TEST(PostgresServe, MigratesAnEmptyDatabaseOnceAndServes) {
  auto server = pgtest::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = pgtest::ScratchDatabase::Create(server.dsn, "tavmo_serve");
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
    EXPECT_EQ(testproc::MigrationsApplied(first.Log()), kPostgresMigrations) << first.Log();
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Exited(30s)) << first.Log();
    EXPECT_EQ(first.ExitCode(), 0) << first.Log();
    // The DSN's password reaches no log line.
    EXPECT_EQ(first.Log().find(password), std::string::npos);
  }
  EXPECT_EQ(Query(dsn, count), kPostgresMigrationsText);
  // As many tables as the SQLite catalogue: the 99 and the version table.
  EXPECT_EQ(Query(dsn, "SELECT COUNT(*)::text FROM pg_tables WHERE schemaname = 'public'"), "100");

  {
    // An unknown queue driver falls back to the catalogue's own.
    env.push_back("TAVMO_QUEUE_DRIVER=nope");
    auto second = StartPostgresServe(env, data);
    ASSERT_TRUE(second.WaitReady()) << second.Log();
    EXPECT_EQ(testproc::Send(second.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(testproc::MigrationsApplied(second.Log()), 0u) << second.Log();
    EXPECT_NE(second.Log().find("msg=\"queue: unknown driver, falling back to postgres\" requested=nope"),
              std::string::npos)
        << second.Log();
    second.Signal(SIGTERM);
    ASSERT_TRUE(second.Exited(30s)) << second.Log();
    EXPECT_EQ(second.ExitCode(), 0) << second.Log();
  }
  EXPECT_EQ(Query(dsn, count), kPostgresMigrationsText);
  fs::remove_all(data);
}

TEST(PostgresServe, ServersStartedTogetherOnOneEmptyDatabaseAllComeUp) {
  auto server = pgtest::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = pgtest::ScratchDatabase::Create(server.dsn, "tavmo_together");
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
    applied += testproc::MigrationsApplied(s.Log());
  }
  EXPECT_EQ(applied, kPostgresMigrations);
  EXPECT_EQ(Query(dsn, "SELECT COUNT(*)::text || '|' || COUNT(DISTINCT version)::text FROM tavmo_db_version"),
            kPostgresMigrationsText + "|" + kPostgresMigrationsText);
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

// The live catalogue rows of the first storage and the entries on its disk
// (the server's own folders left out), each as "/relative/path".
std::set<std::string> CatalogueRows(const std::string& dsn) {
  std::set<std::string> out;
  auto db = tavmo::sql::Open("postgres", dsn);
  if (!db) return {"error: " + db.error().message()};
  auto rows = db->Query(tavmo::base::Background(),
                        "SELECT path FROM nodes WHERE deleted_at IS NULL AND storage_id = (SELECT MIN(id) FROM storages)");
  if (!rows) return {"error: " + rows.error().message()};
  while (rows->Next()) {
    std::string p;
    if (rows->Scan(p)) out.insert(p.starts_with("/") ? p : "/" + p);
  }
  (void)db->Close();
  return out;
}
std::set<std::string> DiskEntries(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = "/" + fs::relative(it->path(), root).string();
    if (it->path().filename().string().starts_with(".tavmo")) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(rel);
  }
  return out;
}
// Waits (up to 20 s) for the catalogue to hold exactly the disk's entries.
bool CatalogueMatchesDisk(const std::string& dsn, const fs::path& root, std::string& last) {
  for (int i = 0; i < 200; ++i) {
    auto rows = CatalogueRows(dsn);
    auto disk = DiskEntries(root);
    if (rows == disk) return true;
    last = "catalogue:";
    for (const auto& r : rows) last += " " + r;
    last += "\ndisk:";
    for (const auto& d : disk) last += " " + d;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(PostgresServe, FileManagerKeepsTheCatalogueInStepWithTheDisk) {
  auto server = pgtest::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = pgtest::ScratchDatabase::Create(server.dsn, "tavmo_fm");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const std::string dsn = scratch->DSN();
  fs::path root = DataDir("postgres_fm");
  fs::path files = root / "files";
  fs::create_directories(files / "sub");
  std::ofstream(files / "a.txt") << "a";
  std::ofstream(files / "sub" / "b.txt") << "b";
  const std::string password = "Files-on-PostgreSQL-1";
  auto t = StartPostgresServe({"TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN=" + dsn, "TAVMO_ADMIN_EMAIL=root@pg.test",
                               "TAVMO_ADMIN_PASSWORD=" + password, "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                               "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"},
                              root / "data");
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  auto login = testproc::Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                              nlohmann::json{{"email", "root@pg.test"}, {"password", password}}.dump());
  ASSERT_EQ(login.status, 200) << login.body << t.Log();
  const std::string as =
      "Authorization: Bearer " + nlohmann::json::parse(login.body)["token"].get<std::string>() + "\r\n";
  auto post = [&](const std::string& action, const nlohmann::json& body) {
    return testproc::Send(t.port(), "POST", "/api/files/manager?action=" + action,
                          as + "Content-Type: application/json\r\n", body.dump());
  };
  std::string diff;

  // The first scan catalogues the storage; the listing shows it.
  ASSERT_TRUE(CatalogueMatchesDisk(dsn, files, diff)) << diff << "\n" << t.Log();
  auto index = testproc::Send(t.port(), "GET", "/api/files/manager?q=index&path=Files://", as);
  ASSERT_EQ(index.status, 200) << index.body;
  std::set<std::string> listed;
  const auto answer = nlohmann::json::parse(index.body, nullptr, false);
  if (answer.is_object() && answer.contains("files"))
    for (const auto& f : answer["files"]) listed.insert(f.value("basename", ""));
  EXPECT_EQ(listed, (std::set<std::string>{"a.txt", "sub"})) << index.body;

  auto made = post("newfolder", {{"path", "Files://"}, {"name", "x"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(fs::is_directory(files / "x"));
  EXPECT_TRUE(CatalogueMatchesDisk(dsn, files, diff)) << diff;

  auto renamed = post("rename", {{"path", "Files://"}, {"item", "Files://a.txt"}, {"name", "c.txt"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_TRUE(fs::exists(files / "c.txt"));
  EXPECT_TRUE(CatalogueMatchesDisk(dsn, files, diff)) << diff;

  auto gone = post("delete", {{"path", "Files://"}, {"items", {{{"path", "Files://sub"}}}}});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(fs::exists(files / "sub"));
  EXPECT_TRUE(CatalogueMatchesDisk(dsn, files, diff)) << diff;
  // The folder and its file are trashed rows (the folder's keeps the path
  // it had as its storage key), not deleted ones.
  EXPECT_EQ(Query(dsn, "SELECT COUNT(*)::text FROM nodes WHERE deleted_at IS NOT NULL"), "2");

  // Restore of the folder (the queued operation the trash runs).
  const std::string node = Query(dsn, "SELECT id::text FROM nodes WHERE deleted_at IS NOT NULL AND type = 'dir' AND "
                                      "storage_key IN ('/sub', 'sub')");
  const std::string op = Query(dsn, "INSERT INTO pending_ops (kind, storage_id, sources_json, dest, total) SELECT "
                                    "'restore', MIN(id), '[\"" + node + "\"]', '', 1 FROM storages RETURNING id::text");
  std::string status;
  for (int i = 0; i < 300; ++i) {
    status = Query(dsn, "SELECT status || ' ' || COALESCE(error, '') FROM pending_ops WHERE id = " + op);
    if (!status.starts_with("pending") && !status.starts_with("running")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "ok ") << t.Log();
  EXPECT_EQ(testproc::ReadText(files / "sub" / "b.txt"), "b");
  EXPECT_TRUE(CatalogueMatchesDisk(dsn, files, diff)) << diff;

  t.Signal(SIGTERM);
  ASSERT_TRUE(t.Exited(30s)) << t.Log();
  fs::remove_all(root);
}

TEST(PostgresServe, SmallPutsAnsweredBeforeAKillAreAllThereAfterTheRestart) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  auto server = pgtest::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = pgtest::ScratchDatabase::Create(server.dsn, "tavmo_kill");
  ASSERT_TRUE(scratch) << scratch.error().message();
  const std::string dsn = scratch->DSN();
  fs::path root = DataDir("postgres_kill");
  fs::path files = root / "files";
  fs::create_directories(files);
  const std::string password = "Puts-on-PostgreSQL-1";
  const std::vector<std::string> env = {"TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN=" + dsn,
                                        "TAVMO_ADMIN_PASSWORD=" + password, "TAVMO_THUMBS_ENABLED=false",
                                        "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                        "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"};
  auto t = std::make_unique<testproc::Process>(TAVMO_BIN, ServeOptions(env, root / "data"));
  ASSERT_TRUE(t->WaitReady()) << t->Log();
  constexpr int kFiles = 96;
  const std::string dav = "http://127.0.0.1:" + std::to_string(t->port()) + "/dav/Files/";
  ASSERT_EQ(testproc::Send(t->port(), "MKCOL", "/dav/Files/burst", basicAuth("admin", password), "").status, 201)
      << t->Log();
  // Eight connections, one PUT after another on each, then the kill at once.
  ASSERT_TRUE(testproc::PutBurst(root, dav, "admin", password, "burst", kFiles)) << t->Log();
  t->Signal(SIGKILL);
  ASSERT_TRUE(t->Exited(30s));
  t.reset();
  const std::string live = "SELECT COUNT(*)::text FROM nodes WHERE type = 'file' AND deleted_at IS NULL AND "
                           "path LIKE '/burst/f%'";
  EXPECT_EQ(Query(dsn, live), std::to_string(kFiles)) << "rows after the kill";
  t = std::make_unique<testproc::Process>(TAVMO_BIN, ServeOptions(env, root / "data"));
  ASSERT_TRUE(t->WaitReady()) << t->Log();
  EXPECT_EQ(Query(dsn, live), std::to_string(kFiles)) << "rows after the restart";
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(fs::file_size(files / "burst" / ("f" + std::to_string(i) + ".bin")), 4096u);
  t->Signal(SIGTERM);
  ASSERT_TRUE(t->Exited(30s)) << t->Log();
  fs::remove_all(root);
}

}  // namespace
