// Catalogue drivers, their registry, and bringing a catalogue's schema up
// to date.
//
// A Driver is one catalogue dialect (SQLite, MySQL, PostgreSQL): it opens
// the database, carries its migration set and makes the catalogue store
// over the open handle. Drivers register a Factory under their name while
// the program initialises; Register, Get and Names are thread-safe (one
// readers-writer lock). Migrate, MigrateDown and MigrateStatus take
// everything they need as parameters: two catalogues may migrate at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/db/migrate.h"
#include "lib/sql/sql.h"

namespace tavmo::db {

class Store;

class Driver {
 public:
  virtual ~Driver() = default;
  // The migration runner's dialect: "sqlite3", "mysql" or "postgres"; it
  // also picks the schema repair's column reader.
  virtual std::string Dialect() const = 0;
  // The dialect's migration set, built into the executable.
  virtual const MigrationFS& MigrationsFS() const = 0;
  // The name the driver is registered and configured under.
  virtual std::string Name() const = 0;
  // The catalogue store over an open handle.
  virtual base::Result<std::shared_ptr<Store>> NewStore(const sql::DB& db) const = 0;
  // Opens the database a DSN describes.
  virtual base::Result<sql::DB> Open(const base::Context& ctx, std::string_view dsn) const = 0;
};

using Factory = std::function<std::unique_ptr<Driver>()>;

// Enters a factory under a name; a second registration of one name stops
// the program ("db: duplicate driver registration: " + name).
void Register(std::string name, Factory factory);
// A fresh driver of exactly this name; otherwise `db: unknown driver "x"`.
base::Result<std::unique_ptr<Driver>> Get(std::string_view name);
// Every registered name, ascending.
std::vector<std::string> Names();

// Applies every pending migration of the driver's set, then repairs known
// schema drift (columns an earlier release left out) and logs what it
// added. Server start wraps a failure as "server: migrate: ...".
// Applied files and repairs are logged to log.
base::Status Migrate(const base::Context& ctx, const Driver& driver, const sql::DB& db,
                     const base::Logger& log = base::DefaultLogger());
// Rolls back the newest applied migration.
base::Status MigrateDown(const base::Context& ctx, const Driver& driver, const sql::DB& db,
                         const base::Logger& log = base::DefaultLogger());
// Reports every migration of the set and whether and when it was applied,
// one line each to log.
base::Status MigrateStatus(const base::Context& ctx, const Driver& driver, const sql::DB& db,
                           const base::Logger& log = base::DefaultLogger());

// One known drift: a column that a table of that dialect may lack.
struct RepairRow {
  std::string dialect;
  std::string table;
  std::string column;  // lower case
  std::string statement;
};
// The built-in repair list.
const std::vector<RepairRow>& SchemaRepairs();
struct RepairResult {
  std::vector<std::string> added;  // "table.column", in list order
  base::Status status;             // the error that ended the repair, if any
};
// Adds the listed columns that an existing table lacks (tables that do not
// exist are left alone). Columns added before an error are still listed.
RepairResult RepairSchema(const base::Context& ctx, const sql::DB& db, std::string_view dialect,
                          const std::vector<RepairRow>& rows);

}  // namespace tavmo::db
