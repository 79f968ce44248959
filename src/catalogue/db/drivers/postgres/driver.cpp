#include "catalogue/db/drivers/postgres/driver.h"

#include <chrono>
#include <mutex>

#include "base/strings.h"
#include "catalogue/db/drivers/postgres/postgres_migrations.h"
#include "catalogue/db/sqlstore/store.h"
#include "lib/sql/postgres.h"

namespace tavmo::db::postgres {
namespace {

// Registered while the program initialises.
const bool kRegistered = (Register(), true);

}  // namespace

const MigrationFS& Driver::MigrationsFS() const { return embedded::postgres_migrations(); }

base::Result<std::shared_ptr<db::Store>> Driver::NewStore(const sql::DB& db) const {
  return std::shared_ptr<db::Store>(sqlstore::newStore(db, sqlstore::Engine::kPostgres));
}

base::Result<sql::DB> Driver::Open(const base::Context& ctx, std::string_view dsn) const {
  if (dsn.empty()) return base::Fail("postgres: empty DSN");
  auto db = sql::Open("postgres", dsn);
  if (!db) return base::Fail(base::Wrap(db.error(), "postgres: open"));
  db->SetMaxOpenConns(20);
  db->SetMaxIdleConns(4);
  db->SetConnMaxIdleTime(std::chrono::minutes(5));
  if (auto target = sql::postgres::ParseDSN(dsn);
      target && !sql::postgres::IsLocal(*target) && !sql::postgres::VerifiesServer(*target)) {
    log_.Warn("postgres: the catalogue's connection to another machine does not check the server's certificate; "
              "set sslmode=verify-full in the DSN",
              {{"hosts", base::Join(target->hosts, ",")},
               {"sslmode", target->sslmode.empty() ? std::string("prefer") : target->sslmode}});
  }
  return *db;
}

void Register() {
  (void)kRegistered;
  static std::once_flag once;
  std::call_once(once, [] { db::Register("postgres", [] { return std::make_unique<Driver>(); }); });
}

}  // namespace tavmo::db::postgres
