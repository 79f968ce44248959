// A migrated catalogue and its store, for the tests of this package: a
// SQLite file in a temporary folder, or with TAVMO_STORE_ENGINE=mysql or
// =postgres the same cases on MariaDB or PostgreSQL
// (store_engine_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "catalogue/db/database.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store_engine_fixture.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/model/files.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::db::sqlstore {
inline namespace TAVMO_STORE_ENGINES {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef TAVMO_STORE_TESTS_MYSQL
    if (enginetest::StoreTestsOnMySQL()) {
      auto& cat = enginetest::MySQLCatalogue::Get();
      if (!cat.skip().empty()) GTEST_SKIP() << cat.skip();
      ASSERT_TRUE(cat.error().empty()) << cat.error();
      auto reset = cat.Reset();
      ASSERT_TRUE(reset) << reset.error().message();
      auto db = mysql::Driver().Open(ctx, cat.DSN());
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
      store = newStore(db_, Engine::kMySQL);
      return;
    }
#endif
#ifdef TAVMO_STORE_TESTS_POSTGRES
    if (enginetest::StoreTestsOnPostgres()) {
      auto& cat = enginetest::PostgresCatalogue::Get();
      if (!cat.skip().empty()) GTEST_SKIP() << cat.skip();
      ASSERT_TRUE(cat.error().empty()) << cat.error();
      auto reset = cat.Reset();
      ASSERT_TRUE(reset) << reset.error().message();
      auto db = postgres::Driver().Open(ctx, cat.DSN());
      ASSERT_TRUE(db) << db.error().message();
      db_ = *db;
      store = newStore(db_, Engine::kPostgres);
      return;
    }
#endif
    char tmpl[] = "/tmp/tavmo-sqlite-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string& migrated = Migrated();
    ASSERT_FALSE(migrated.empty());
    std::filesystem::copy_file(migrated, dir_ + "/instance.sqlite");
    sqlite::Driver d;
    auto db = d.Open(ctx, dir_ + "/instance.sqlite");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    store = newStore(db_, Engine::kSQLite);
  }
  void TearDown() override {
    if (store) (void)store->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A catalogue migrated once per process, copied for each test.
  static const std::string& Migrated() {
    // Kept on the heap so that it outlives static destruction; the folder
    // goes when the process exits.
    static const std::string* path = [] {
      auto* out = new std::string();
      char tmpl[] = "/tmp/tavmo-sqlite-migrated-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) return out;
      static std::string dir;
      dir = tmpl;
      std::atexit([] { std::filesystem::remove_all(dir); });
      std::string file = dir + "/instance.sqlite";
      base::Context ctx = base::Background();
      sqlite::Driver d;
      auto db = d.Open(ctx, file);
      if (!db) return out;
      auto st = db::Migrate(ctx, d, *db);
      (void)db->Close();
      if (st) *out = file;
      return out;
    }();
    return *path;
  }

  // Runs a statement that must succeed.
  template <class... A>
  void Exec(std::string_view stmt, A&&... args) {
    base::Result<sql::ExecResult> r = [&] {
      if constexpr (sizeof...(A) == 0) return db_.Exec(ctx, stmt);
      else return db_.Exec(ctx, stmt, std::forward<A>(args)...);
    }();
    ASSERT_TRUE(r) << stmt << ": " << r.error().message();
  }

  model::Storage MakeStorage(std::string name) {
    model::Storage s;
    s.Name = std::move(name);
    s.Driver = "local";
    s.MountPath = "/" + s.Name;
    s.SyncMode = "poll";
    s.Enabled = true;
    auto r = store->CreateStorage(ctx, s);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(model::Storage{});
  }

  // A live node at path (stored as given) under parent.
  model::Node MakeNode(int64_t storage, std::string path, std::string_view type = "file",
                       std::optional<int64_t> parent = std::nullopt, int64_t size = 0, std::string hash = "") {
    model::Node n;
    n.StorageID = storage;
    n.ParentID = parent;
    n.Path = path;
    // Both stored forms of one path share a hash; tests holding both pass
  // their own.
  n.PathHash = hash.empty() ? pathkey::Hash(storage, path) : hash;
    n.StorageKey = path;
    auto slash = path.rfind('/');
    n.Name = slash == std::string::npos ? path : path.substr(slash + 1);
    n.Type = std::string(type);
    n.Size = size;
    auto r = store->CreateNode(ctx, n);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r.value_or(model::Node{});
  }

  // Whether the cases run on MariaDB.
  static bool OnMySQL() { return enginetest::StoreTestsOnMySQL(); }
  // Whether the cases run on PostgreSQL.
  static bool OnPostgres() { return enginetest::StoreTestsOnPostgres(); }
  // Whether the cases run on SQLite.
  static bool OnSQLite() { return !OnMySQL() && !OnPostgres(); }

  // Another store on this case's catalogue with connections of its own, as
  // a second server sharing the catalogue has. Callable from other threads
  // and from a forked child.
  base::Result<std::shared_ptr<Store>> OpenSharedStore(const base::Context& c) const {
#ifdef TAVMO_STORE_TESTS_MYSQL
    if (OnMySQL()) {
      sql::DB db = TRY(mysql::Driver().Open(c, enginetest::MySQLCatalogue::Get().DSN()));
      return newStore(db, Engine::kMySQL);
    }
#endif
#ifdef TAVMO_STORE_TESTS_POSTGRES
    if (OnPostgres()) {
      sql::DB db = TRY(postgres::Driver().Open(c, enginetest::PostgresCatalogue::Get().DSN()));
      return newStore(db, Engine::kPostgres);
    }
#endif
    sql::DB db = TRY(sqlite::Driver().Open(c, dir_ + "/instance.sqlite"));
    return newStore(db, Engine::kSQLite);
  }

  // This case's catalogue opened as a program opens it: through the
  // registered driver of its engine, with connections of its own.
  base::Result<Database> OpenSharedDatabase(const base::Context& c) const {
#ifdef TAVMO_STORE_TESTS_MYSQL
    if (OnMySQL()) {
      mysql::Register();
      return Database::Open(c, "mysql", enginetest::MySQLCatalogue::Get().DSN());
    }
#endif
#ifdef TAVMO_STORE_TESTS_POSTGRES
    if (OnPostgres()) {
      postgres::Register();
      return Database::Open(c, "postgres", enginetest::PostgresCatalogue::Get().DSN());
    }
#endif
    sqlite::Register();
    return Database::Open(c, "sqlite", dir_ + "/instance.sqlite");
  }

  // The engine's plan of a query as text: SQLite's EXPLAIN QUERY PLAN
  // details, per table MariaDB reads "<table> <access type> <key>" ("-"
  // for no key), or PostgreSQL's EXPLAIN lines (without costs, planned
  // with sequential scans off, so that the few rows of a case show which
  // index the statement can use); one line each.
  template <class... A>
  std::string Plan(std::string_view q, A&&... args) {
    std::string plan;
    auto st = RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
      if (OnPostgres()) TRY(Conn(tx, db_).Exec(tx, "SET LOCAL enable_seqscan = off"));
      const char* explain = OnMySQL() ? "EXPLAIN " : OnPostgres() ? "EXPLAIN (COSTS OFF) " : "EXPLAIN QUERY PLAN ";
      sql::Rows rows = TRY(Conn(tx, db_).Query(tx, explain + std::string(q), std::forward<A>(args)...));
      while (rows.Next()) {
        if (OnMySQL()) {
          std::optional<std::string> id, select, table, type, possible, key, key_len, ref, n, extra;
          TRY(rows.Scan(id, select, table, type, possible, key, key_len, ref, n, extra));
          plan += table.value_or("-") + " " + type.value_or("-") + " " + key.value_or("-") + "\n";
        } else if (OnPostgres()) {
          std::string line;
          TRY(rows.Scan(line));
          plan += line + "\n";
        } else {
          int64_t id = 0, parent = 0, unused = 0;
          std::string detail;
          TRY(rows.Scan(id, parent, unused, detail));
          plan += detail + "\n";
        }
      }
      return rows.Err();
    });
    EXPECT_TRUE(st) << q << ": " << st.error().message();
    return plan;
  }

  // SQL every engine takes, for set-up statements.
  // A common table expression c(x) holding 1..n (n <= 10000), to start an
  // "INSERT INTO t (...) <Series> SELECT ... FROM c".
  static std::string Series(int64_t n) {
    const std::string x = "a.v + 10*b.v + 100*e.v + 1000*f.v";
    return "WITH d(v) AS (SELECT 0 UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4"
           " UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9),"
           " c(x) AS (SELECT " + x + " + 1 FROM d a, d b, d e, d f WHERE " + x + " < " + std::to_string(n) + ")";
  }
  // The text of two expressions joined.
  static std::string Concat(std::string_view a, std::string_view b) {
    if (OnMySQL()) return "CONCAT(" + std::string(a) + ", " + std::string(b) + ")";
    return "(" + std::string(a) + " || " + std::string(b) + ")";
  }
  // A quoted identifier (for column names such as key).
  static std::string Ident(std::string_view name) {
    const char q = OnMySQL() ? '`' : '"';
    return q + std::string(name) + q;
  }

  base::Context ctx = base::Background();
  std::string dir_;  // the SQLite catalogue's folder; empty on MariaDB
  sql::DB db_;
  std::shared_ptr<Store> store;
};

}  // namespace TAVMO_STORE_ENGINES
}  // namespace tavmo::db::sqlstore
