#include "catalogue/db/drivers/sqlite/driver.h"

#include <gtest/gtest.h>

#include "base/testdir.h"

#include <cstdlib>
#include <filesystem>

#include "catalogue/db/sqlstore/store.h"
#include "lib/sql/sqlite.h"

namespace tavmo::db::sqlite {
namespace {

using base::Background;

std::filesystem::path SqliteDriverDir() {
  auto d = base::MakeTestDir("sqlitedrv");
  EXPECT_FALSE(d.empty());
  return d;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = SqliteDriverDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Pragmas {
    std::string journal;
    int64_t busy = -1, fk = -1;
  };
  static Pragmas Read(const sql::DB& db) {
    Pragmas p;
    EXPECT_TRUE(db.QueryRow(Background(), "PRAGMA journal_mode").Scan(p.journal));
    EXPECT_TRUE(db.QueryRow(Background(), "PRAGMA busy_timeout").Scan(p.busy));
    EXPECT_TRUE(db.QueryRow(Background(), "PRAGMA foreign_keys").Scan(p.fk));
    return p;
  }

  std::filesystem::path dir_;
};

TEST(DSNWithPragmas, Cases) {
  const std::string three = "_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(1)";
  struct Case {
    std::string dsn, want;
  };
  std::vector<Case> cases = {
      {"/data/instance.sqlite", "/data/instance.sqlite?" + three},
      {"file:/data/instance.sqlite?mode=rwc", "file:/data/instance.sqlite?mode=rwc&" + three},
      {"/data/x.db?_pragma=foreign_keys(0)", "/data/x.db?_pragma=foreign_keys(0)&_pragma=foreign_keys(1)"},
      {"/data/my_pragma=x.db", "/data/my_pragma=x.db?" + three},
  };
  for (const auto& c : cases) EXPECT_EQ(DSNWithPragmas(c.dsn), c.want) << c.dsn;
}

TEST_F(DriverTest, FreshFileOpensInWALWithBusyTimeoutAndForeignKeys) {
  auto d = db::Get("sqlite");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Name(), "sqlite");
  EXPECT_EQ((*d)->Dialect(), "sqlite3");
  EXPECT_FALSE(db::Get("Sqlite"));

  auto db = (*d)->Open(Background(), (dir_ / "instance.sqlite").string());
  ASSERT_TRUE(db) << db.error().message();
  Pragmas p = Read(*db);
  EXPECT_EQ(p.journal, "wal");
  EXPECT_EQ(p.busy, 5000);
  EXPECT_EQ(p.fk, 1);
  EXPECT_EQ(db->Stats().max_open, 1);
  int64_t cache = 0;
  ASSERT_TRUE(db->QueryRow(Background(), "PRAGMA cache_size").Scan(cache));
  EXPECT_EQ(cache, -65536);
  int64_t checkpoint = 0;
  ASSERT_TRUE(db->QueryRow(Background(), "PRAGMA wal_autocheckpoint").Scan(checkpoint));
  EXPECT_EQ(checkpoint, 40000);
  // The WAL a checkpoint lets start over is cut back to 64 MiB.
  int64_t walLimit = 0;
  ASSERT_TRUE(db->QueryRow(Background(), "PRAGMA journal_size_limit").Scan(walLimit));
  EXPECT_EQ(walLimit, 64 << 20);
  ASSERT_TRUE(db->Exec(Background(), "CREATE TABLE t (x)"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "instance.sqlite-wal"));
  // Beside the one writing connection, a pool of read-only ones for reads
  // outside transactions; a database in memory has none.
  sql::DB readers = db->Readers();
  ASSERT_TRUE(readers);
  EXPECT_EQ(readers.Stats().max_open, 4);
  auto refused = readers.Exec(Background(), "INSERT INTO t VALUES (1)");
  EXPECT_FALSE(refused) << "the readers cannot write";
  ASSERT_TRUE(db->Exec(Background(), "INSERT INTO t VALUES (1)"));
  int64_t n = 0;
  ASSERT_TRUE(readers.QueryRow(Background(), "SELECT count(*) FROM t").Scan(n));
  EXPECT_EQ(n, 1);
  (void)db->Close();
  auto memory = (*d)->Open(Background(), ":memory:");
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_FALSE(memory->Readers());
  (void)memory->Close();
}

TEST_F(DriverTest, OwnPragmasCannotSwitchForeignKeysOff) {
  Driver drv;
  auto db = drv.Open(Background(), (dir_ / "x.db").string() + "?_pragma=foreign_keys(0)&_pragma=busy_timeout(10)");
  ASSERT_TRUE(db) << db.error().message();
  Pragmas p = Read(*db);
  EXPECT_EQ(p.fk, 1);
  EXPECT_EQ(p.busy, 10);
  EXPECT_EQ(p.journal, "delete");  // the DSN chose its pragmas: no WAL added
  int64_t cache = 0;
  ASSERT_TRUE(db->QueryRow(Background(), "PRAGMA cache_size").Scan(cache));
  EXPECT_EQ(cache, -65536);
  auto own = drv.Open(Background(), (dir_ / "y.db").string() +
                                         "?_pragma=cache_size(-1000)&_pragma=wal_autocheckpoint(500)"
                                         "&_pragma=journal_size_limit(4096)");
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_TRUE(own->QueryRow(Background(), "PRAGMA cache_size").Scan(cache));
  EXPECT_EQ(cache, -1000);
  int64_t checkpoint = 0;
  ASSERT_TRUE(own->QueryRow(Background(), "PRAGMA wal_autocheckpoint").Scan(checkpoint));
  EXPECT_EQ(checkpoint, 500);
  int64_t walLimit = 0;
  ASSERT_TRUE(own->QueryRow(Background(), "PRAGMA journal_size_limit").Scan(walLimit));
  EXPECT_EQ(walLimit, 4096);
  (void)own->Close();
  ASSERT_TRUE(db->Exec(Background(), "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p REFERENCES p(id))"));
  auto bad = db->Exec(Background(), "INSERT INTO c VALUES (7)");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(sql::sqlite::IsConstraintError(bad.error()));
  (void)db->Close();
}

TEST_F(DriverTest, OpenFailures) {
  Driver drv;
  auto empty = drv.Open(Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sqlite: empty DSN");
  auto dir = drv.Open(Background(), (dir_ / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("sqlite: open: ")) << dir.error().message();
  auto bad = drv.Open(Background(), "x.db?_pragma=evil();--");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("sqlite: open: ")) << bad.error().message();
}

TEST_F(DriverTest, FullMigrationSetAppliesOnce) {
  Driver drv;
  const size_t files = drv.MigrationsFS().Files().size();
  ASSERT_GT(files, 100u);
  auto db = drv.Open(Background(), (dir_ / "m.db").string());
  ASSERT_TRUE(db);
  base::CapturedLog log;
  auto st = db::Migrate(Background(), drv, *db, log.TextLogger());
  ASSERT_TRUE(st) << st.error().message();
  int64_t applied = 0;
  ASSERT_TRUE(db->QueryRow(Background(), "SELECT count(*) FROM tavmo_db_version").Scan(applied));
  EXPECT_EQ(applied, static_cast<int64_t>(files));
  size_t lines = log.Lines().size();
  ASSERT_TRUE(db::Migrate(Background(), drv, *db, log.TextLogger()));
  EXPECT_EQ(log.Lines().size(), lines);  // nothing applied, nothing repaired
  (void)db->Close();
}

TEST_F(DriverTest, StoreRunsOnOneConnection) {
  Driver drv;
  auto db = drv.Open(Background(), (dir_ / "s.db").string());
  ASSERT_TRUE(db);
  auto store = drv.NewStore(*db);
  ASSERT_TRUE(store);
  auto* s = dynamic_cast<sqlstore::Store*>(store->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->engine(), sqlstore::Engine::kSQLite);
  ASSERT_TRUE((*store)->Ping(Background()));
  ASSERT_TRUE(db->Exec(Background(), "CREATE TABLE t (x INTEGER)"));
  auto st = (*store)->WithTx(Background(), [&](const base::Context& ctx) -> base::Status {
    TRY(Conn(ctx, *db).Exec(ctx, "INSERT INTO t VALUES (1)"));
    // Past Conn, on the bare handle: a write is refused at once, never a
    // hang; a read runs on a reader and sees what was committed.
    auto bare = db->Exec(ctx, "INSERT INTO t VALUES (2)");
    if (bare || !base::Is(bare.error(), sql::kErrConnHeld)) return base::Fail("bare statement was not refused");
    int64_t committed = -1;
    TRY(db->QueryRow(ctx, "SELECT count(*) FROM t").Scan(committed));
    if (committed != 0) return base::Fail("a bare read saw the open transaction's row");
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  int64_t n = 0;
  ASSERT_TRUE(db->QueryRow(Background(), "SELECT count(*) FROM t").Scan(n));
  EXPECT_EQ(n, 1);
  // Times bound by the store compare as text with the database's clock.
  bool earlier = false;
  ASSERT_TRUE(db->QueryRow(Background(), "SELECT ? < CURRENT_TIMESTAMP", base::Now() - base::seconds(2))
                  .Scan(earlier));
  EXPECT_TRUE(earlier);
  ASSERT_TRUE(db->QueryRow(Background(), "SELECT ? > CURRENT_TIMESTAMP", base::Now() + base::seconds(2))
                  .Scan(earlier));
  EXPECT_TRUE(earlier);
  ASSERT_TRUE((*store)->Close());
  EXPECT_TRUE(base::Is((*store)->Ping(Background()).error(), sql::kErrDBClosed));
}

}  // namespace
}  // namespace tavmo::db::sqlite
