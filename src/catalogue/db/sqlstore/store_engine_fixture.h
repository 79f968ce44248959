// The engine the store tests run on: SQLite unless TAVMO_STORE_ENGINE=mysql,
// which runs the same cases on the private MariaDB server of the test run
// (TAVMO_TEST_MARIADB), or TAVMO_STORE_ENGINE=postgres, on the private
// PostgreSQL cluster (TAVMO_TEST_POSTGRES). Only test targets built with
// TAVMO_STORE_TESTS_MYSQL / TAVMO_STORE_TESTS_POSTGRES (and linked with
// that catalogue driver) can do that; for the others the fixture is SQLite
// only.
//
// On a server one database is migrated per process; before each case the
// tables a case changed are emptied and the rows the migrations seed are
// put back, so every case starts from a freshly migrated catalogue. Not
// for production code.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/sql/sql.h"

#ifdef TAVMO_STORE_TESTS_MYSQL
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/mysql/driver.h"
#include "lib/sql/mysql_testing.h"
#endif
#ifdef TAVMO_STORE_TESTS_POSTGRES
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "lib/sql/postgres_testing.h"
#endif

// What the fixtures compile to depends on the engines a test target is
// built for, and the test targets of several packages share one
// executable: each combination lives in an inline namespace of its own, so
// that a target built for SQLite only and one built for PostgreSQL link
// side by side without one's fixture standing in for the other's.
#if defined(TAVMO_STORE_TESTS_MYSQL) && defined(TAVMO_STORE_TESTS_POSTGRES)
#define TAVMO_STORE_ENGINES on_sqlite_mysql_postgres
#elif defined(TAVMO_STORE_TESTS_MYSQL)
#define TAVMO_STORE_ENGINES on_sqlite_mysql
#elif defined(TAVMO_STORE_TESTS_POSTGRES)
#define TAVMO_STORE_ENGINES on_sqlite_postgres
#else
#define TAVMO_STORE_ENGINES on_sqlite
#endif

namespace tavmo::db::sqlstore::enginetest {
inline namespace TAVMO_STORE_ENGINES {

inline bool StoreTestsOnMySQL() {
#ifdef TAVMO_STORE_TESTS_MYSQL
  const char* e = std::getenv("TAVMO_STORE_ENGINE");
  return e != nullptr && std::string_view(e) == "mysql";
#else
  return false;
#endif
}

inline bool StoreTestsOnPostgres() {
#ifdef TAVMO_STORE_TESTS_POSTGRES
  const char* e = std::getenv("TAVMO_STORE_ENGINE");
  return e != nullptr && std::string_view(e) == "postgres";
#else
  return false;
#endif
}

#ifdef TAVMO_STORE_TESTS_MYSQL

// The migrated MariaDB catalogue shared by the cases of one process.
class MySQLCatalogue {
 public:
  // The catalogue of this process, migrated on first use; skip says why
  // there is none.
  static MySQLCatalogue& Get() {
    static MySQLCatalogue* c = new MySQLCatalogue();  // outlives static destruction
    return *c;
  }

  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  // The DSN the store opens (through the mysql catalogue driver).
  std::string DSN() const { return main_.DSN(); }

  // Brings every table back to its freshly migrated content.
  base::Status Reset() {
    base::Context ctx = base::Background();
    // Triggers a case added go first.
    for (const auto& t : TRY(Triggers(ctx)))
      if (!triggers_.contains(t)) TRY(admin_.Exec(ctx, "DROP TRIGGER IF EXISTS `" + t + "`"));
    std::map<std::string, State> now = TRY(Snapshot(ctx));
    std::vector<std::string> dirty;
    for (const auto& [table, st] : pristine_) {
      auto it = now.find(table);
      if (it == now.end() || it->second.checksum != st.checksum || it->second.auto_increment != st.auto_increment)
        dirty.push_back(table);
    }
    if (dirty.empty()) return base::Ok();
    TRY(admin_.Exec(ctx, "SET FOREIGN_KEY_CHECKS=0"));
    base::Status out = base::Ok();
    for (const auto& t : dirty) {
      out = [&]() -> base::Status {
        TRY(admin_.Exec(ctx, "TRUNCATE TABLE `" + t + "`"));
        if (pristine_[t].rows > 0)
          TRY(admin_.Exec(ctx, "INSERT INTO `" + t + "` SELECT * FROM `" + copy_.Name() + "`.`" + t + "`"));
        if (pristine_[t].auto_increment > 0)
          TRY(admin_.Exec(ctx, "ALTER TABLE `" + t + "` AUTO_INCREMENT=" + std::to_string(pristine_[t].auto_increment)));
        return base::Ok();
      }();
      if (!out) break;
    }
    (void)admin_.Exec(ctx, "SET FOREIGN_KEY_CHECKS=1");
    return out;
  }

 private:
  struct State {
    int64_t checksum = 0, auto_increment = 0, rows = 0;
  };

  MySQLCatalogue() {
    auto server = sql::mysql::testing::FindPrivateServer();
    if (server.dsn.empty()) {
      skip_ = server.skip;
      return;
    }
    if (auto st = Prepare(server.dsn); !st) error_ = st.error().message();
  }

  base::Status Prepare(const std::string& base_dsn) {
    base::Context ctx = base::Background();
    main_ = TRY(sql::mysql::testing::ScratchDatabase::Create(base_dsn, "store"));
    copy_ = TRY(sql::mysql::testing::ScratchDatabase::Create(base_dsn, "store_pristine"));
    mysql::Driver d;
    admin_ = TRY(d.Open(ctx, main_.DSN()));
    // One connection, so that the foreign-key switch holds for the reset.
    admin_.SetMaxOpenConns(1);
    admin_.SetMaxIdleConns(1);
    TRY(db::Migrate(ctx, d, admin_));
    {
      sql::Rows rows = TRY(admin_.Query(ctx,
                                        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                        "TABLE_SCHEMA=DATABASE() AND TABLE_TYPE='BASE TABLE' ORDER BY TABLE_NAME"));
      while (rows.Next()) {
        std::string t;
        TRY(rows.Scan(t));
        tables_.push_back(t);
      }
      TRY(rows.Err());
    }
    for (const auto& t : tables_) {
      int64_t n = 0;
      TRY(admin_.QueryRow(ctx, "SELECT COUNT(*) FROM `" + t + "`").Scan(n));
      if (n == 0) continue;
      TRY(admin_.Exec(ctx, "CREATE TABLE `" + copy_.Name() + "`.`" + t + "` LIKE `" + t + "`"));
      TRY(admin_.Exec(ctx, "INSERT INTO `" + copy_.Name() + "`.`" + t + "` SELECT * FROM `" + t + "`"));
    }
    pristine_ = TRY(Snapshot(ctx));
    triggers_ = TRY(Triggers(ctx));
    for (auto& [t, st] : pristine_) TRY(admin_.QueryRow(ctx, "SELECT COUNT(*) FROM `" + t + "`").Scan(st.rows));
    return base::Ok();
  }

  base::Result<std::set<std::string>> Triggers(const base::Context& ctx) {
    std::set<std::string> out;
    sql::Rows rows = TRY(
        admin_.Query(ctx, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE()"));
    while (rows.Next()) {
      std::string t;
      TRY(rows.Scan(t));
      out.insert(t);
    }
    TRY(rows.Err());
    return out;
  }

  // Checksum and next id of every table.
  base::Result<std::map<std::string, State>> Snapshot(const base::Context& ctx) {
    std::map<std::string, State> out;
    std::string list;
    for (const auto& t : tables_) list += (list.empty() ? "`" : ", `") + t + "`";
    {
      sql::Rows rows = TRY(admin_.Query(ctx, "CHECKSUM TABLE " + list));
      while (rows.Next()) {
        std::string name;
        std::optional<int64_t> sum;
        TRY(rows.Scan(name, sum));
        out[name.substr(name.find('.') + 1)].checksum = sum.value_or(-1);
      }
      TRY(rows.Err());
    }
    {
      sql::Rows rows = TRY(admin_.Query(ctx,
                                        "SELECT TABLE_NAME, AUTO_INCREMENT FROM information_schema.TABLES "
                                        "WHERE TABLE_SCHEMA=DATABASE() AND TABLE_TYPE='BASE TABLE'"));
      while (rows.Next()) {
        std::string name;
        std::optional<int64_t> next;
        TRY(rows.Scan(name, next));
        out[name].auto_increment = next.value_or(0);
      }
      TRY(rows.Err());
    }
    return out;
  }

  std::string skip_, error_;
  sql::mysql::testing::ScratchDatabase main_, copy_;
  sql::DB admin_;
  std::vector<std::string> tables_;
  std::map<std::string, State> pristine_;
  std::set<std::string> triggers_;  // those of the migrations
};

// Without a server the whole MariaDB pass is skipped (with the reason) before
// any case's own set-up runs.
class MySQLEngineEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!StoreTestsOnMySQL()) return;
    auto& cat = MySQLCatalogue::Get();
    if (!cat.skip().empty()) GTEST_SKIP() << cat.skip();
    ASSERT_TRUE(cat.error().empty()) << "store tests on MariaDB: " << cat.error();
  }
};
inline const bool kMySQLEngineEnvironment =
    (::testing::AddGlobalTestEnvironment(new MySQLEngineEnvironment), true);
#endif

#ifdef TAVMO_STORE_TESTS_POSTGRES

// The migrated PostgreSQL catalogue shared by the cases of one process.
// Tables are emptied when they hold rows (the seeded ones when their rows
// differ from the migrated ones), sequences are set back, and triggers a
// case added are dropped.
class PostgresCatalogue {
 public:
  static PostgresCatalogue& Get() {
    static PostgresCatalogue* c = new PostgresCatalogue();  // outlives static destruction
    return *c;
  }

  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  std::string DSN() const { return main_.DSN(); }

  base::Status Reset() {
    base::Context ctx = base::Background();
    for (const auto& t : TRY(Column(ctx, kTriggers)))
      if (!triggers_.contains(t)) {
        auto dot = t.find('.');
        TRY(admin_.Exec(ctx, "DROP TRIGGER IF EXISTS " + t.substr(dot + 1) + " ON " + t.substr(0, dot)));
      }
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> dirty = TRY(Column(ctx, dirty_query_));
      if (dirty.empty()) break;
      std::string list;
      for (const auto& t : dirty) list += (list.empty() ? "" : ", ") + Quoted(t);
      TRY(admin_.Exec(ctx, "TRUNCATE " + list + " CASCADE"));
      for (const auto& t : dirty)
        if (seeded_.contains(t))
          TRY(admin_.Exec(ctx, "INSERT INTO " + Quoted(t) + " SELECT * FROM tavmo_pristine." + Quoted(t)));
    }
    sql::Rows rows = TRY(admin_.Query(ctx, kSequences));
    std::vector<std::pair<std::string, std::optional<int64_t>>> moved;
    while (rows.Next()) {
      std::string name;
      std::optional<int64_t> last;
      TRY(rows.Scan(name, last));
      if (sequences_[name] != last) moved.emplace_back(name, sequences_[name]);
    }
    TRY(rows.Err());
    rows.Close();
    for (const auto& [name, last] : moved)
      TRY(admin_.Exec(ctx, "SELECT setval('" + name + "', " + std::to_string(last.value_or(1)) + ", " +
                               (last ? "true" : "false") + ")"));
    return base::Ok();
  }

 private:
  static constexpr const char* kTriggers =
      "SELECT c.relname || '.' || t.tgname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
      "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND NOT t.tgisinternal";
  static constexpr const char* kSequences =
      "SELECT sequencename::text, last_value FROM pg_sequences WHERE schemaname = 'public'";

  static std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

  PostgresCatalogue() {
    auto server = sql::postgres::testing::FindPrivateServer();
    if (server.dsn.empty()) {
      skip_ = server.skip;
      return;
    }
    if (auto st = Prepare(server.dsn); !st) error_ = st.error().message();
  }

  base::Result<std::vector<std::string>> Column(const base::Context& ctx, const std::string& q) {
    std::vector<std::string> out;
    sql::Rows rows = TRY(admin_.Query(ctx, q));
    while (rows.Next()) {
      std::string v;
      TRY(rows.Scan(v));
      out.push_back(std::move(v));
    }
    TRY(rows.Err());
    return out;
  }

  base::Status Prepare(const std::string& base_dsn) {
    base::Context ctx = base::Background();
    main_ = TRY(sql::postgres::testing::ScratchDatabase::Create(base_dsn, "store"));
    postgres::Driver d;
    {
      // The runner holds a connection for its lock and works on another.
      sql::DB migrating = TRY(d.Open(ctx, main_.DSN()));
      auto st = db::Migrate(ctx, d, migrating);
      (void)migrating.Close();
      TRY(st);
    }
    admin_ = TRY(d.Open(ctx, main_.DSN()));
    admin_.SetMaxOpenConns(1);
    admin_.SetMaxIdleConns(1);
    TRY(admin_.Exec(ctx, "CREATE SCHEMA tavmo_pristine"));
    std::vector<std::string> tables = TRY(Column(ctx,
                                                 "SELECT tablename::text FROM pg_tables WHERE schemaname = 'public' "
                                                 "AND tablename <> 'tavmo_db_version' ORDER BY 1"));
    // A table is dirty when it holds rows, a seeded one when its rows are
    // not the migrated ones.
    for (const auto& t : tables) {
      int64_t n = 0;
      TRY(admin_.QueryRow(ctx, "SELECT COUNT(*) FROM " + Quoted(t)).Scan(n));
      if (n > 0) {
        seeded_.insert(t);
        TRY(admin_.Exec(ctx, "CREATE TABLE tavmo_pristine." + Quoted(t) + " AS SELECT * FROM " + Quoted(t)));
      }
    }
    std::string q;
    for (const auto& t : tables) {
      q += q.empty() ? "" : " UNION ALL ";
      if (seeded_.contains(t))
        q += "SELECT '" + t + "' WHERE EXISTS (SELECT * FROM " + Quoted(t) + " EXCEPT ALL SELECT * FROM tavmo_pristine." +
             Quoted(t) + ") OR EXISTS (SELECT * FROM tavmo_pristine." + Quoted(t) + " EXCEPT ALL SELECT * FROM " +
             Quoted(t) + ")";
      else
        q += "SELECT '" + t + "' WHERE EXISTS (SELECT 1 FROM " + Quoted(t) + ")";
    }
    dirty_query_ = q;
    for (const auto& t : TRY(Column(ctx, kTriggers))) triggers_.insert(t);
    sql::Rows rows = TRY(admin_.Query(ctx, kSequences));
    while (rows.Next()) {
      std::string name;
      std::optional<int64_t> last;
      TRY(rows.Scan(name, last));
      sequences_[name] = last;
    }
    return rows.Err();
  }

  std::string skip_, error_;
  sql::postgres::testing::ScratchDatabase main_;
  sql::DB admin_;
  std::set<std::string> seeded_;
  std::string dirty_query_;
  std::set<std::string> triggers_;
  std::map<std::string, std::optional<int64_t>> sequences_;
};

class PostgresEngineEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!StoreTestsOnPostgres()) return;
    auto& cat = PostgresCatalogue::Get();
    if (!cat.skip().empty()) GTEST_SKIP() << cat.skip();
    ASSERT_TRUE(cat.error().empty()) << "store tests on PostgreSQL: " << cat.error();
  }
};
inline const bool kPostgresEngineEnvironment =
    (::testing::AddGlobalTestEnvironment(new PostgresEngineEnvironment), true);
#endif

}  // namespace TAVMO_STORE_ENGINES
}  // namespace tavmo::db::sqlstore::enginetest
