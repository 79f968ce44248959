#include "catalogue/db/driver.h"

#include <algorithm>
#include <any>
#include <gtest/gtest.h>

#include "base/testdir.h"

#include <cstdlib>
#include <filesystem>

#include "catalogue/db/database.h"
#include "catalogue/db/test_migrations.h"

namespace tavmo::db {
namespace {

using base::Background;

std::filesystem::path DriverDir() {
  auto d = base::MakeTestDir("driver");
  EXPECT_FALSE(d.empty());
  return d;
}

// A driver over plain SQLite with a chosen migration set and dialect.
class FakeDriver final : public Driver {
 public:
  FakeDriver(const MigrationFS* fs, std::string dialect) : fs_(fs), dialect_(std::move(dialect)) {}
  std::string Dialect() const override { return dialect_; }
  const MigrationFS& MigrationsFS() const override { return *fs_; }
  std::string Name() const override { return "fake"; }
  base::Result<std::shared_ptr<Store>> NewStore(const sql::DB&) const override {
    return base::Fail("fake: no store");
  }
  base::Result<sql::DB> Open(const base::Context&, std::string_view dsn) const override {
    return sql::Open("sqlite3", dsn);
  }

 private:
  const MigrationFS* fs_;
  std::string dialect_;
};

TEST(Registry, NamesMatchExactly) {
  Register("zz_test_b", [] { return std::make_unique<FakeDriver>(&embedded::test_migrations(), "sqlite3"); });
  Register("zz_test_a", [] { return std::make_unique<FakeDriver>(&embedded::test_migrations(), "mysql"); });
  auto d = Get("zz_test_a");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Dialect(), "mysql");
  auto upper = Get("ZZ_test_a");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "db: unknown driver \"ZZ_test_a\"");
  auto names = Names();
  auto a = std::find(names.begin(), names.end(), "zz_test_a");
  auto b = std::find(names.begin(), names.end(), "zz_test_b");
  ASSERT_NE(a, names.end());
  EXPECT_EQ(b, a + 1);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(RegistryDeathTest, DuplicateRegistrationStopsTheProgram) {
  EXPECT_DEATH(
      {
        Register("zz_dup", [] { return nullptr; });
        Register("zz_dup", [] { return nullptr; });
      },
      "db: duplicate driver registration: zz_dup");
}

class MigrateDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = DriverDir();
    db_ = sql::Open("sqlite3", (dir_ / "c.db").string()).value();
    db_.SetMaxOpenConns(1);
  }
  void TearDown() override {
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }
  base::Status Run(const Driver& drv) { return Migrate(Background(), drv, db_, log_.TextLogger()); }
  std::vector<std::string> RepairLines() {
    std::vector<std::string> out;
    for (const auto& l : log_.Lines())
      if (l.find("schema repaired") != std::string::npos) out.push_back(l);
    return out;
  }

  std::filesystem::path dir_;
  sql::DB db_;
  base::CapturedLog log_;
};

TEST_F(MigrateDriverTest, RepairOfANewCatalogueIsNoNews) {
  // The columns come from the repair, but nothing was missing from an
  // earlier release: said at DEBUG only.
  FakeDriver drv(&embedded::test_migrations(), "sqlite3");
  ASSERT_TRUE(Run(drv));
  int64_t dest = -1;
  ASSERT_TRUE(db_.QueryRow(Background(), "SELECT dest_storage_id FROM pending_ops WHERE op = 'copy'").Scan(dest));
  EXPECT_TRUE(RepairLines().empty()) << log_.Text();
  EXPECT_NE(log_.Text().find("level=DEBUG msg=\"db: schema: added the columns the migrations leave to the repair\" "
                             "columns=\"pending_ops.dest_storage_id, pending_ops.server_id, pending_ops.lease_until\""),
            std::string::npos)
      << log_.Text();
}

TEST_F(MigrateDriverTest, RepairAddsTheMissingColumnOnce) {
  // A catalogue an earlier release began.
  ASSERT_TRUE(MigrationRunner::New(&embedded::test_migrations(), "sqlite3", log_.TextLogger())
                  .value()
                  .Up(Background(), db_, ".", 1));
  FakeDriver drv(&embedded::test_migrations(), "sqlite3");
  ASSERT_TRUE(Run(drv));
  int64_t dest = -1;
  ASSERT_TRUE(db_.QueryRow(Background(), "SELECT dest_storage_id FROM pending_ops WHERE op = 'copy'").Scan(dest));
  EXPECT_EQ(dest, 0);
  auto lines = RepairLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("msg=\"db: schema repaired: added the column(s) an earlier release left out of this "
                          "database\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("columns=\"pending_ops.dest_storage_id, pending_ops.server_id, pending_ops.lease_until\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("engine=sqlite3"), std::string::npos) << lines[0];

  // Again: no migration, no repair, no line.
  size_t before = log_.Lines().size();
  ASSERT_TRUE(Run(drv));
  EXPECT_EQ(log_.Lines().size(), before);
}

TEST_F(MigrateDriverTest, NothingToRepair) {
  // No pending_ops table at all.
  MigrationFS noTable(std::vector<MigrationFile>{{"00001_a.sql", "-- +tavmo Up\nCREATE TABLE a (x);\n"}});
  FakeDriver drv(&noTable, "sqlite3");
  ASSERT_TRUE(Run(drv));
  EXPECT_TRUE(RepairLines().empty());

  // A column reported in another letter case counts as present.
  MigrationFS upper({{"00001_a.sql", "-- +tavmo Up\nCREATE TABLE a (x);\n"},
                     {"00002_p.sql", "-- +tavmo Up\nCREATE TABLE pending_ops (id INTEGER, DEST_Storage_ID INTEGER, Server_ID TEXT, "
                                     "LEASE_until INTEGER);\n"}});
  FakeDriver drv2(&upper, "sqlite3");
  ASSERT_TRUE(Run(drv2));
  EXPECT_TRUE(RepairLines().empty());
}

TEST_F(MigrateDriverTest, RefusedDialectIsWrapped) {
  FakeDriver drv(&embedded::test_migrations(), "oracle");
  auto st = Run(drv);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "migrate: dialect: migrate: unknown dialect \"oracle\"");
  auto down = MigrateDown(Background(), drv, db_, log_.TextLogger());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "migrate: unknown dialect \"oracle\"");
}

TEST_F(MigrateDriverTest, MigrationFailureSkipsTheRepair) {
  MigrationFS fs({{"00001_p.sql", "-- +tavmo Up\nCREATE TABLE pending_ops (id INTEGER);\n"},
                  {"00002_bad.sql", "-- +tavmo Up\nSELECT * FROM nowhere;\n"}});
  FakeDriver drv(&fs, "sqlite3");
  auto st = Run(drv);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("migrate: 00002_bad.sql")) << st.error().message();
  EXPECT_TRUE(RepairLines().empty());
  EXPECT_FALSE(db_.Exec(Background(), "SELECT dest_storage_id FROM pending_ops"));
}

TEST_F(MigrateDriverTest, RepairSchemaPaths) {
  ASSERT_TRUE(db_.Exec(Background(), "CREATE TABLE t (id INTEGER)"));
  std::vector<RepairRow> rows = {
      {"mysql", "t", "m", "ALTER TABLE t ADD COLUMN m INTEGER"},  // other dialect: skipped
      {"sqlite3", "t", "a", "ALTER TABLE t ADD COLUMN a INTEGER NOT NULL DEFAULT 3"},
      {"sqlite3", "t", "b", "ALTER TABLE t ADD COLUMN a INTEGER"},  // fails, b still missing
      {"sqlite3", "t", "c", "ALTER TABLE t ADD COLUMN c INTEGER"},
  };
  RepairResult res = RepairSchema(Background(), db_, "sqlite3", rows);
  ASSERT_FALSE(res.status);
  EXPECT_TRUE(res.status.error().message().starts_with("db: schema repair: add t.b: duplicate column name: a"))
      << res.status.error().message();
  EXPECT_EQ(res.added, std::vector<std::string>{"t.a"});

  // A failing statement whose column showed up meanwhile is no error and
  // is not listed: here the first row's statement adds d behind the
  // cached column set's back.
  std::vector<RepairRow> race = {
      {"sqlite3", "t", "e", "ALTER TABLE t ADD COLUMN d INTEGER"},
      {"sqlite3", "t", "d", "ALTER TABLE t ADD COLUMN d INTEGER"},
  };
  RepairResult ok = RepairSchema(Background(), db_, "sqlite3", race);
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(ok.added, std::vector<std::string>{"t.e"});

  RepairResult noReader = RepairSchema(Background(), db_, "oracle", {{"oracle", "t", "x", "SELECT 1"}});
  ASSERT_FALSE(noReader.status);
  EXPECT_EQ(noReader.status.error().message(), "db: schema repair: read t: no catalogue reader for dialect \"oracle\"");
}

TEST_F(MigrateDriverTest, DatabaseOpensMigratesAndClosesThroughTheNamedDriver) {
  Register("zz_test_database", [] { return std::make_unique<FakeDriver>(&embedded::test_migrations(), "sqlite3"); });
  Database d = Database::Open(Background(), "zz_test_database", (dir_ / "d.db").string()).value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d.DriverName(), "fake");
  ASSERT_TRUE(d.Migrate(Background(), log_.TextLogger()));
  std::string name;
  ASSERT_TRUE(d.SQL().QueryRow(Background(), "SELECT name FROM accounts").Scan(name));
  EXPECT_EQ(name, "admin");
  // The driver's repairs ran too: the column they add is there (a new
  // catalogue's set-up, so no repair news).
  int64_t dest = -1;
  EXPECT_TRUE(d.SQL().QueryRow(Background(), "SELECT dest_storage_id FROM pending_ops WHERE op = 'copy'").Scan(dest));
  EXPECT_TRUE(RepairLines().empty()) << log_.Text();
  EXPECT_EQ(d.NewStore().error().message(), "fake: no store");

  // The type-erased handle and every copy share the one open handle.
  std::any handle = d.Handle();
  const sql::DB* shared = std::any_cast<sql::DB>(&handle);
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(*shared == d.SQL());
  Database copy = d;
  EXPECT_TRUE(copy.SQL() == d.SQL());

  ASSERT_TRUE(copy.Close());
  EXPECT_FALSE(d.SQL().Ping(Background()));
  EXPECT_TRUE(d.Close());  // again: nothing to do
}

TEST(Database, UnknownDriverAndNone) {
  auto unknown = Database::Open(Background(), "ZZ_test_database", "x.db");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "db: unknown driver \"ZZ_test_database\"");

  Database none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.DriverName(), "");
  EXPECT_EQ(none.Migrate(Background()).error().message(), "db: catalogue database not open");
  EXPECT_EQ(none.NewStore().error().message(), "db: catalogue database not open");
  EXPECT_FALSE(none.Handle().has_value());
  EXPECT_FALSE(none.SQL());
  EXPECT_TRUE(none.Close());
}

}  // namespace
}  // namespace tavmo::db
