// The engine the store tests run on: SQLite unless TAVMO_STORE_ENGINE=mysql,
// which runs the same cases on the private MariaDB server of the test run
// (TAVMO_TEST_MARIADB). Only test targets built with
// TAVMO_STORE_TESTS_MYSQL (and linked with the mysql catalogue driver) can
// do that; for the others the fixture is SQLite only.
//
// On MariaDB one database is migrated per process; before each case the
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

namespace tavmo::db::sqlite::enginetest {

inline bool StoreTestsOnMySQL() {
#ifdef TAVMO_STORE_TESTS_MYSQL
  const char* e = std::getenv("TAVMO_STORE_ENGINE");
  return e != nullptr && std::string_view(e) == "mysql";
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

}  // namespace tavmo::db::sqlite::enginetest
