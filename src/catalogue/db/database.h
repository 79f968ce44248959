// The catalogue's database as a program holds it: opened through a
// registered driver, brought up to date, closed at the end. It hands out
// the store over its handle; programs above the catalogue keep one of
// these rather than the handle itself, and pass the handle on only to a
// peer that shares the catalogue's database (the job queue), type-erased.
//
// Copies share one open handle, as the handle's own copies do; Close
// closes it for all of them. Safe for concurrent use.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace tavmo::sql {
class DB;
}  // namespace tavmo::sql

namespace tavmo::db {

class Store;
struct MigrationState;

// How long an ordinary statement on a database server (PostgreSQL,
// MariaDB) may go unanswered before the server counts as unreachable and
// the statement is given up (zero: never); see sql::StatementTimeout. For
// the whole process, every handle.
void SetStatementTimeout(base::Duration timeout);
// The context of work that may scan much (the jobs of the work queue):
// its statements have the longer deadline (ten minutes).
base::Context WithJobStatements(const base::Context& ctx);

class Database {
 public:
  // None: Migrate and NewStore fail with "db: catalogue database not
  // open", Handle is empty and SQL a null handle.
  Database() = default;

  // Opens what the DSN describes with the driver registered under the
  // name. Fails with `db: unknown driver "x"` for an unregistered name and
  // with the driver's own error for a DSN it cannot open.
  static base::Result<Database> Open(const base::Context& ctx, std::string_view driver, std::string_view dsn);

  explicit operator bool() const { return state_ != nullptr; }

  // The registered name of the driver that opened it.
  std::string DriverName() const;
  // Applies every pending migration and repairs known schema drift (see
  // db::Migrate in driver.h), logging to log.
  base::Status Migrate(const base::Context& ctx, const base::Logger& log = base::DefaultLogger()) const;
  // Rolls back the newest applied migration (one step).
  base::Status MigrateDown(const base::Context& ctx, const base::Logger& log = base::DefaultLogger()) const;
  // Every migration of the driver's set and when it was applied.
  base::Result<std::vector<MigrationState>> MigrationStates(const base::Context& ctx) const;
  // The catalogue store over the handle.
  base::Result<std::shared_ptr<Store>> NewStore() const;
  // The open handle (a sql::DB) for a peer that keeps its own tables in
  // the catalogue's database; empty when not open.
  std::any Handle() const;
  // The handle itself, for the catalogue's own packages; a null handle
  // when not open.
  const sql::DB& SQL() const;
  // Closes the handle; a second call, or one on none, does nothing.
  base::Status Close() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace tavmo::db
