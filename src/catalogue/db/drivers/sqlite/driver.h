// The "sqlite" catalogue driver: the catalogue in one SQLite database file.
//
// Open adds write-ahead logging, a 5000 ms busy timeout and enforced
// foreign keys to a DSN that sets no pragmas of its own; a DSN with its own
// pragmas keeps them, but foreign keys are switched on after them and
// checked on the first connection, so no DSN can turn them off. The handle
// keeps one writing connection: every write and every transaction runs on
// it, one at a time, and a transaction holds it until it ends. A file
// database in WAL mode also gets a pool of four read-only connections
// (sql::DB::SetReaders): a SELECT outside a transaction reads there, and a
// read begun after a commit sees it; durability is the writer's. The driver
// registers itself under "sqlite" while the program initialises; Register()
// does the same explicitly and may be called any number of times (the
// executable should call it: a static library's unreferenced object file,
// and the registration in it, may be left out by the linker).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "catalogue/db/driver.h"

namespace tavmo::db::sqlite {

class Driver final : public db::Driver {
 public:
  std::string Dialect() const override { return "sqlite3"; }
  const MigrationFS& MigrationsFS() const override;
  std::string Name() const override { return "sqlite"; }
  base::Result<std::shared_ptr<db::Store>> NewStore(const sql::DB& db) const override;
  base::Result<sql::DB> Open(const base::Context& ctx, std::string_view dsn) const override;
};

// The DSN Open hands to the database layer: "?" or "&" and the three
// pragmas appended when the DSN sets none; foreign_keys(1) appended after
// the DSN's own pragmas otherwise.
std::string DSNWithPragmas(std::string_view dsn);

// Copies the database of dsn into a new file at path (VACUUM INTO) over a
// connection of its own, within ctx; the database stays in use meanwhile.
base::Status SnapshotInto(const base::Context& ctx, std::string_view dsn, const std::string& path);

// Registers the driver under "sqlite" (once).
void Register();

}  // namespace tavmo::db::sqlite
