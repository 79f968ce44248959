// The "postgres" catalogue driver: the catalogue in a PostgreSQL database
// (13 or later, encoding UTF8).
//
// Open refuses an empty DSN ("postgres: empty DSN") and makes a pool of at
// most 20 connections, 4 idle, each idle one closed after 5 minutes; no
// connection is made until the first statement, and a database whose
// encoding is not UTF8 is refused then. The DSN holds a password: it never
// reaches a log line or an error. A DSN that reaches another machine
// without checking the server's certificate (sslmode verify-ca or
// verify-full) is logged as a warning. The driver holds no state and is
// safe from any thread. It registers itself under "postgres" while the
// program initialises; Register() does the same explicitly and may be
// called any number of times.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "catalogue/db/driver.h"

namespace tavmo::db::postgres {

class Driver final : public db::Driver {
 public:
  // Warnings of Open go to log.
  explicit Driver(base::Logger log = base::DefaultLogger()) : log_(std::move(log)) {}

  std::string Dialect() const override { return "postgres"; }
  const MigrationFS& MigrationsFS() const override;
  std::string Name() const override { return "postgres"; }
  base::Result<std::shared_ptr<db::Store>> NewStore(const sql::DB& db) const override;
  base::Result<sql::DB> Open(const base::Context& ctx, std::string_view dsn) const override;

 private:
  base::Logger log_;
};

// Registers the driver under "postgres" (once).
void Register();

}  // namespace tavmo::db::postgres
