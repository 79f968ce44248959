// The "mysql" catalogue driver: the catalogue in a MySQL or MariaDB
// database.
//
// It has no store of its own: NewStore makes the SQLite store in MySQL mode,
// which keeps one set of statements for both engines. Open forces three
// parameters unless the DSN sets them (times read as UTC time values, every
// session in UTC) and opens a pool of at most 20 connections, 4 idle, each
// idle one closed after 5 minutes; no connection is made until the first
// statement. The driver holds no state and is safe from any thread. It
// registers itself under "mysql" while the program initialises; Register()
// does the same explicitly and may be called any number of times.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "catalogue/db/driver.h"

namespace tavmo::db::mysql {

class Driver final : public db::Driver {
 public:
  std::string Dialect() const override { return "mysql"; }
  const MigrationFS& MigrationsFS() const override;
  std::string Name() const override { return "mysql"; }
  base::Result<std::shared_ptr<db::Store>> NewStore(const sql::DB& db) const override;
  base::Result<sql::DB> Open(const base::Context& ctx, std::string_view dsn) const override;
};

// The DSN with "parseTime=true", "loc=UTC" and
// "time_zone=%27%2B00%3A00%27" appended ("?" first, then "&") for each that
// its parameter part does not set; the user and password part is never
// searched, so a password holding "loc=" changes nothing.
std::string NormalizeDSN(std::string_view dsn);

// Registers the driver under "mysql" (once).
void Register();

}  // namespace tavmo::db::mysql
