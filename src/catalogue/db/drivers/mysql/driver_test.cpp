#include "catalogue/db/drivers/mysql/driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/context.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/drivers/sqlite/sqlite_migrations.h"
#include "catalogue/db/migrate.h"
#include "lib/sql/mysql_testing.h"

namespace tavmo::db::mysql {
namespace {

using base::Background;

TEST(MySQLNormalizeDSN, ForcesMissingParameters) {
  struct Case {
    const char* dsn;
    const char* want;
  };
  const Case cases[] = {
      // No parameters: all three after a "?".
      {"u:p@tcp(db:3306)/cat", "u:p@tcp(db:3306)/cat?parseTime=true&loc=UTC&time_zone=%27%2B00%3A00%27"},
      // Its own loc is kept; only the other two are added.
      {"u:p@tcp(db:3306)/cat?loc=Local", "u:p@tcp(db:3306)/cat?loc=Local&parseTime=true&time_zone=%27%2B00%3A00%27"},
      // Other parameters: the forced ones follow with "&".
      {"u:p@/cat?timeout=5s", "u:p@/cat?timeout=5s&parseTime=true&loc=UTC&time_zone=%27%2B00%3A00%27"},
      {"u@/cat?parseTime=false&time_zone=%27%2B02%3A00%27", "u@/cat?parseTime=false&time_zone=%27%2B02%3A00%27&loc=UTC"},
      // A password that looks like parameters is not searched.
      {"u:x?loc=Local&parseTime=false@tcp(db)/cat",
       "u:x?loc=Local&parseTime=false@tcp(db)/cat?parseTime=true&loc=UTC&time_zone=%27%2B00%3A00%27"},
      // A parameter whose name only ends in a forced name does not count.
      {"u@/cat?xloc=1", "u@/cat?xloc=1&parseTime=true&loc=UTC&time_zone=%27%2B00%3A00%27"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDSN(c.dsn), c.want) << c.dsn;
}

TEST(MySQLDriver, OpenRefusesBadNamesBeforeConnecting) {
  Driver d;
  auto empty = d.Open(Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "mysql: empty DSN");
  auto bad = d.Open(Background(), "u@pipe(x)/cat");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("mysql: open: mysql: DSN: ")) << bad.error().message();

  auto reg = db::Get("mysql");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ((*reg)->Dialect(), "mysql");
  EXPECT_EQ((*reg)->Name(), "mysql");
}

// One statement per block: a wrapped block reaches the server as one query.
TEST(MySQLMigrationSet, SameFilesAsSQLiteAndOneStatementPerQuery) {
  Driver d;
  const auto& my = d.MigrationsFS().Files();
  const auto& lite = embedded::sqlite_migrations().Files();
  std::vector<std::string> a, b;
  for (const auto& f : my) a.emplace_back(f.name);
  for (const auto& f : lite) b.emplace_back(f.name);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 116u);
  for (const auto& f : my) {
    auto m = ParseMigration(f.name, f.text);
    ASSERT_TRUE(m) << m.error().message();
    for (const auto* section : {&m->up, &m->down}) {
      for (const auto& stmt : *section) {
        std::string_view s = stmt;
        while (!s.empty() && (s.back() == ';' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
        // Outside quotes, no ";" may remain.
        bool quoted = false;
        for (char c : s) {
          if (c == '\'') quoted = !quoted;
          EXPECT_FALSE(!quoted && c == ';') << f.name << ": " << stmt;
        }
      }
    }
  }
}

class MySQLCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = sql::mysql::testing::FindPrivateServer();
    if (server.dsn.empty()) GTEST_SKIP() << server.skip;
    auto scratch = sql::mysql::testing::ScratchDatabase::Create(server.dsn, "catalogue");
    ASSERT_TRUE(scratch) << scratch.error().message();
    scratch_ = std::move(*scratch);
    auto db = driver_.Open(ctx, scratch_.DSN());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    if (db_) (void)db_.Close();
  }

  // table -> visible columns
  using Shape = std::map<std::string, std::set<std::string>>;
  Shape MySQLShape() {
    Shape out;
    auto rows = db_.Query(ctx,
                          "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
                          "DATABASE() AND extra NOT LIKE '%INVISIBLE%' AND table_name <> 'tavmo_db_version'");
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    while (rows->Next()) {
      std::string t, c;
      EXPECT_TRUE(rows->Scan(t, c));
      out[t].insert(c);
    }
    return out;
  }
  static Shape SQLiteShape() {
    Shape out;
    std::string dir = std::filesystem::temp_directory_path() / ("tavmo-mysql-shape-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    base::Context ctx = Background();
    sqlite::Driver d;
    auto db = d.Open(ctx, dir + "/c.sqlite");
    EXPECT_TRUE(db);
    EXPECT_TRUE(db::Migrate(ctx, d, *db, base::DefaultLogger()));
    auto tables = db->Query(ctx,
                            "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = "
                            "'table' AND m.name NOT IN ('sqlite_sequence', 'tavmo_db_version')");
    EXPECT_TRUE(tables);
    while (tables->Next()) {
      std::string t, c;
      EXPECT_TRUE(tables->Scan(t, c));
      out[t].insert(c);
    }
    tables->Close();
    (void)db->Close();
    std::filesystem::remove_all(dir);
    return out;
  }

  base::Context ctx = Background();
  Driver driver_;
  sql::mysql::testing::ScratchDatabase scratch_;
  sql::DB db_;
};

TEST_F(MySQLCatalogueTest, MigratesToTheSQLiteShapeAndAgainAppliesNothing) {
  ASSERT_TRUE(db::Migrate(ctx, driver_, db_, base::DefaultLogger()));
  Shape my = MySQLShape();
  Shape lite = SQLiteShape();
  EXPECT_EQ(my.size(), 99u);
  EXPECT_EQ(my, lite);

  int64_t version = 0, applied = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT MAX(version), COUNT(*) FROM tavmo_db_version").Scan(version, applied));
  EXPECT_EQ(version, 159);
  EXPECT_EQ(applied, 116);
  // Seeded rows.
  int64_t roles = 0, tenants = 0, lock = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM roles WHERE name IN ('admin', 'user', 'viewer')").Scan(roles));
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM providers WHERE slug = 'default' AND is_supertenant = 1")
                  .Scan(tenants));
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM mcp_oauth_record_lock WHERE lock_id = 1").Scan(lock));
  EXPECT_EQ(roles, 3);
  EXPECT_EQ(tenants, 1);
  EXPECT_EQ(lock, 1);

  ASSERT_TRUE(db::Migrate(ctx, driver_, db_, base::DefaultLogger()));
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM tavmo_db_version").Scan(applied));
  EXPECT_EQ(applied, 116);
}

// Schema changes are not transactional on MySQL: a file that failed half way
// left its earlier statements applied. Every statement of every file is safe
// to run again, so the retry lands on the same schema.
TEST_F(MySQLCatalogueTest, EveryUpStatementIsSafeToRepeat) {
  ASSERT_TRUE(db::Migrate(ctx, driver_, db_, base::DefaultLogger()));
  Shape before = MySQLShape();
  for (const auto& f : driver_.MigrationsFS().Files()) {
    auto m = ParseMigration(f.name, f.text);
    ASSERT_TRUE(m);
    for (const auto& stmt : m->up) {
      auto r = db_.Exec(ctx, stmt);
      ASSERT_TRUE(r) << f.name << ": " << stmt << ": " << r.error().message();
    }
  }
  EXPECT_EQ(MySQLShape(), before);
  int64_t roles = 0;
  ASSERT_TRUE(db_.QueryRow(ctx, "SELECT COUNT(*) FROM roles").Scan(roles));
  EXPECT_EQ(roles, 3);

  // A file cut after its first statement is finished by the next start.
  ASSERT_TRUE(db_.Exec(ctx, "DELETE FROM tavmo_db_version WHERE version >= 140"));
  ASSERT_TRUE(db_.Exec(ctx, "DROP TABLE mcp_oauth_record_lock"));
  ASSERT_TRUE(db::Migrate(ctx, driver_, db_, base::DefaultLogger()));
  EXPECT_EQ(MySQLShape(), before);
}

TEST_F(MySQLCatalogueTest, LiveRowsAreUniqueAndTrashedOnesMayRepeat) {
  ASSERT_TRUE(db::Migrate(ctx, driver_, db_, base::DefaultLogger()));
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO storages (name, driver, mount_path) VALUES ('s', 'local', '/s')"));
  const char* ins =
      "INSERT INTO nodes (storage_id, parent_id, name, path, path_hash, type, deleted_at) VALUES (1, NULL, ?, ?, ?, "
      "'file', ?)";
  base::Time t = std::chrono::system_clock::now();
  ASSERT_TRUE(db_.Exec(ctx, ins, "a", "/a", "h1", t));
  ASSERT_TRUE(db_.Exec(ctx, ins, "a", "/a", "h1", t));         // trashed twice: allowed
  ASSERT_TRUE(db_.Exec(ctx, ins, "a", "/a", "h1", nullptr));   // one live row
  EXPECT_FALSE(db_.Exec(ctx, ins, "a", "/a", "h1", nullptr));  // a second live one: refused
  // Names differ by case on a case-sensitive storage: both live.
  EXPECT_TRUE(db_.Exec(ctx, ins, "A", "/A", "h2", nullptr));
  // One pending job per coalescing key.
  const char* job = "INSERT INTO ops_queue (id, type, payload, status, dedup_key) VALUES (?, 't', '{}', ?, 'k')";
  ASSERT_TRUE(db_.Exec(ctx, job, "j1", "pending"));
  EXPECT_FALSE(db_.Exec(ctx, job, "j2", "pending"));
  EXPECT_TRUE(db_.Exec(ctx, job, "j3", "done"));
}

}  // namespace
}  // namespace tavmo::db::mysql
