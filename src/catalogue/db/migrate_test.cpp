#include "catalogue/db/migrate.h"

#include <gtest/gtest.h>

#include "base/testdir.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "catalogue/db/test_migrations.h"

namespace tavmo::db {
namespace {

using base::Background;

std::filesystem::path MigrateDir() {
  auto d = base::MakeTestDir("migrate");
  EXPECT_FALSE(d.empty());
  return d;
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MigrateDir();
    db_ = sql::Open("sqlite3", (dir_ / "m.db").string() + "?_pragma=foreign_keys(1)").value();
    db_.SetMaxOpenConns(1);
  }
  void TearDown() override {
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }
  int64_t Count(std::string_view q) {
    int64_t n = -1;
    auto st = db_.QueryRow(Background(), q).Scan(n);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return n;
  }
  std::vector<int64_t> Versions() {
    std::vector<int64_t> out;
    auto rows = db_.Query(Background(), "SELECT version FROM tavmo_db_version ORDER BY version").value();
    while (rows.Next()) {
      int64_t v;
      EXPECT_TRUE(rows.Scan(v));
      out.push_back(v);
    }
    return out;
  }

  MigrationRunner Runner(const MigrationFS* fs) {
    return MigrationRunner::New(fs, "sqlite3", log_.TextLogger()).value();
  }

  std::filesystem::path dir_;
  sql::DB db_;
  base::CapturedLog log_;
};

TEST(ParseMigration, SplitsStatements) {
  auto m = ParseMigration("00007_x.sql",
                          "-- leading comment;\n"
                          "-- +tavmo Up\n"
                          "CREATE TABLE a (\n"
                          "  x TEXT DEFAULT 'semi;colon', -- inline; comment\n"
                          "  y INTEGER\n"
                          ");\n"
                          "\n"
                          "INSERT INTO a VALUES ('--', 1); -- trailing comment\n"
                          "-- +tavmo StatementBegin\n"
                          "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n"
                          "  SELECT 1;\n"
                          "  SELECT 2;\n"
                          "END;\n"
                          "-- +tavmo StatementEnd\n"
                          "-- +tavmo Down\r\n"
                          "DROP TABLE a;\r\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, 7);
  ASSERT_EQ(m->up.size(), 3u);
  EXPECT_EQ(m->up[0], "CREATE TABLE a (\n  x TEXT DEFAULT 'semi;colon', -- inline; comment\n  y INTEGER\n);");
  EXPECT_EQ(m->up[1], "INSERT INTO a VALUES ('--', 1); -- trailing comment");
  EXPECT_EQ(m->up[2], "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  SELECT 1;\n  SELECT 2;\nEND;");
  EXPECT_EQ(m->down, std::vector<std::string>{"DROP TABLE a;"});
}

TEST(ParseMigration, RefusesMalformedFiles) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {"CREATE TABLE a (x);\n", "line 1: statement before \"-- +tavmo Up\""},
      {"-- only a comment\n", "no \"-- +tavmo Up\" annotation"},
      {"-- +tavmo Up\nCREATE TABLE a (x)\n-- +tavmo Down\n", "line 3: statement not ended by \";\""},
      {"-- +tavmo Up\n-- +tavmo StatementBegin\nSELECT 1;\n", "StatementBegin without StatementEnd"},
      {"-- +tavmo Up\n-- +tavmo StatementEnd\n", "StatementEnd without StatementBegin"},
      {"-- +tavmo Up\n-- +tavmo NoTransaction\n", "unknown annotation"},
      {"-- +tavmo Up\n-- +tavmo Up\n", "second \"-- +tavmo Up\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseMigration("00001_bad.sql", c.text);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find(c.want), std::string::npos) << m.error().message();
    EXPECT_TRUE(m.error().message().starts_with("migrate: 00001_bad.sql: ")) << m.error().message();
  }
}

TEST_F(MigrateTest, AppliesOnceInOrder) {
  auto runner = Runner(&embedded::test_migrations());
  ASSERT_EQ(embedded::test_migrations().Files().size(), 3u);
  ASSERT_TRUE(runner.Up(Background(), db_, ".", 2));
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(runner.Up(Background(), db_, "."));
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2, 4}));
  // The trigger block went in whole: both of its inserts ran.
  EXPECT_EQ(Count("SELECT count(*) FROM account_log"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM accounts WHERE note = 'a; b'"), 1);
  // Each file at DEBUG, each run in one INFO line.
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 5u) << log_.Text();
  for (size_t i : {0, 1, 3}) {
    EXPECT_NE(lines[i].find("level=DEBUG msg=\"migrate: applied\" file="), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[2].find("level=INFO msg=\"catalogue: 2 migrations applied in "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" count=2"), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find("level=INFO msg=\"catalogue: 1 migration applied in "), std::string::npos) << lines[4];

  // A second run applies nothing.
  ASSERT_TRUE(runner.Up(Background(), db_, "."));
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(Count("SELECT count(*) FROM accounts"), 1);
  EXPECT_EQ(log_.Lines().size(), 5u);
  EXPECT_EQ(CurrentVersion(Background(), db_).value(), 4);

  auto states = runner.Status(Background(), db_, ".").value();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2].file, "00004_pending_ops.sql");
  ASSERT_TRUE(states[2].applied_at);
  EXPECT_LT(base::Now() - *states[2].applied_at, base::minutes(5));
}

TEST_F(MigrateTest, DuplicateVersionRefusedBeforeAnythingIsCreated) {
  MigrationFS fs({{"00001_a.sql", "-- +tavmo Up\nCREATE TABLE a (x);\n"},
                  {"00002_b.sql", "-- +tavmo Up\nCREATE TABLE b (x);\n"},
                  {"00002_c.sql", "-- +tavmo Up\nCREATE TABLE c (x);\n"}});
  auto runner = Runner(&fs);
  auto st = runner.Up(Background(), db_, ".");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "migrate: duplicate version 2: 00002_b.sql and 00002_c.sql");
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master"), 0);
}

TEST_F(MigrateTest, VersionBelowTheHighestAppliedIsRefused) {
  auto runner = Runner(&embedded::test_migrations());
  ASSERT_TRUE(runner.Up(Background(), db_, "."));
  std::vector<MigrationFile> files = embedded::test_migrations().Files();
  files.push_back({"00003_late.sql", "-- +tavmo Up\nCREATE TABLE late (x);\n"});
  files.push_back({"00009_next.sql", "-- +tavmo Up\nCREATE TABLE next (x);\n"});
  MigrationFS fs(files);
  runner = Runner(&fs);
  auto st = runner.Up(Background(), db_, ".");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("highest applied version 4"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("00003_late.sql"), std::string::npos);
  // Nothing ran, not even the file above.
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name IN ('late', 'next')"), 0);
}

TEST_F(MigrateTest, FailingFileRollsBackAlone) {
  MigrationFS fs({{"00001_a.sql", "-- +tavmo Up\nCREATE TABLE a (x);\n"},
                  {"00002_b.sql", "-- +tavmo Up\nCREATE TABLE b (x);\nINSERT INTO nowhere VALUES (1);\n"},
                  {"00003_c.sql", "-- +tavmo Up\nCREATE TABLE c (x);\n"}});
  auto runner = Runner(&fs);
  auto st = runner.Up(Background(), db_, ".");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("migrate: 00002_b.sql: statement 2"), std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("no such table: nowhere"), std::string::npos);
  EXPECT_EQ(Versions(), std::vector<int64_t>{1});
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name IN ('b', 'c')"), 0);
}

TEST_F(MigrateTest, DownRollsBackTheNewest) {
  auto runner = Runner(&embedded::test_migrations());
  ASSERT_TRUE(runner.Up(Background(), db_, "."));
  ASSERT_TRUE(runner.Down(Background(), db_, "."));
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name = 'pending_ops'"), 0);
  ASSERT_TRUE(runner.Down(Background(), db_, "."));
  EXPECT_EQ(Count("SELECT count(*) FROM accounts"), 0);
  ASSERT_TRUE(runner.Down(Background(), db_, "."));
  EXPECT_TRUE(Versions().empty());
  auto st = runner.Down(Background(), db_, ".");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "migrate: no migration to roll back");
}

TEST_F(MigrateTest, DefaultSourceIsTheFileSystem) {
  auto runner = Runner(nullptr);
  auto dir = std::filesystem::path(TAVMO_DB_TESTDATA) / "migrations";
  ASSERT_TRUE(runner.Up(Background(), db_, dir.string()));
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_FALSE(runner.Up(Background(), db_, (dir_ / "missing").string()));
}

TEST_F(MigrateTest, UnknownDialectIsRefused) {
  auto st = MigrationRunner::New(&embedded::test_migrations(), "oracle");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "migrate: unknown dialect \"oracle\"");
  EXPECT_EQ(MigrationRunner::New(nullptr, "sqlite")->Dialect(), "sqlite3");
}

TEST_F(MigrateTest, TwoCataloguesMigrateAtOnce) {
  // Each runner keeps its own file set: neither sees the other's files, nor
  // runs without any.
  MigrationFS a(std::vector<MigrationFile>{{"00001_a.sql", "-- +tavmo Up\nCREATE TABLE only_a (x);\n-- +tavmo Down\nDROP TABLE only_a;\n"}});
  MigrationFS b(std::vector<MigrationFile>{{"00001_b.sql", "-- +tavmo Up\nCREATE TABLE only_b (x);\n-- +tavmo Down\nDROP TABLE only_b;\n"}});
  sql::DB other = sql::Open("sqlite3", (dir_ / "other.db").string()).value();
  other.SetMaxOpenConns(1);
  std::atomic<int> failures{0};
  auto loop = [&](const MigrationFS* fs, const sql::DB& db) {
    MigrationRunner r = Runner(fs);
    for (int i = 0; i < 40; i++) {
      if (!r.Up(Background(), db, ".") || !r.Down(Background(), db, ".")) failures++;
    }
    if (!r.Up(Background(), db, ".")) failures++;
  };
  std::thread ta(loop, &a, db_);
  std::thread tb(loop, &b, other);
  ta.join();
  tb.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name = 'only_a'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name = 'only_b'"), 0);
  int64_t n = -1;
  ASSERT_TRUE(other.QueryRow(Background(), "SELECT count(*) FROM sqlite_master WHERE name = 'only_b'").Scan(n));
  EXPECT_EQ(n, 1);
  (void)other.Close();
}

}  // namespace
}  // namespace tavmo::db
