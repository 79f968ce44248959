// The schema-migration runner.
//
// A migration set is a flat folder of SQL files named by version: five
// decimal digits, an underscore, words and ".sql" ("00001_init.sql"). Each
// file has an up and a down section:
//
//   -- +tavmo Up
//   CREATE TABLE a (id INTEGER PRIMARY KEY);
//   -- +tavmo StatementBegin
//   CREATE TRIGGER a_t AFTER INSERT ON a BEGIN
//     UPDATE a SET id = id;
//   END;
//   -- +tavmo StatementEnd
//   -- +tavmo Down
//   DROP TABLE a;
//
// Statements end at a ";" that ends a line; a block fenced by
// StatementBegin/StatementEnd goes to the database whole. Every file runs
// in its own transaction, together with the row that records its version
// in the table tavmo_db_version (version, applied_at). The runner refuses
// to run at all when two files carry one version, or when a file's version
// is below the highest one the database has applied.
//
// The runner's file source and dialect are process-wide settings (as the
// catalogue's Migrate sets them for one call); the functions here are not
// safe to run concurrently with one another.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "lib/sql/sql.h"

namespace tavmo::db {

// One file of a migration set.
struct MigrationFile {
  std::string_view name;  // "00001_init.sql"
  std::string_view text;
};

// A read-only, flat file tree holding a migration set, usually embedded in
// the executable by the CMake function tavmo_embed_migrations. The files'
// texts must outlive the tree (embedded texts are static).
class MigrationFS {
 public:
  MigrationFS() = default;
  explicit MigrationFS(std::vector<MigrationFile> files) : files_(std::move(files)) {}
  const std::vector<MigrationFile>& Files() const { return files_; }

 private:
  std::vector<MigrationFile> files_;
};

// A migration file parsed into its sections.
struct Migration {
  int64_t version = 0;
  std::string file;
  std::vector<std::string> up;
  std::vector<std::string> down;
};

// Parses one file's text ("migrate: 00002_x.sql: ..." errors).
base::Result<Migration> ParseMigration(std::string_view file_name, std::string_view text);

// Points the runner at a migration set; nullptr restores the default, the
// operating system's file system (the folder given to Up and the others is
// then a directory on disk).
void SetBaseFS(const MigrationFS* fs);
// "sqlite3" (or "sqlite"), "mysql", "postgres"; anything else is refused
// with `migrate: unknown dialect "x"` and leaves the setting unchanged.
base::Status SetDialect(std::string_view dialect);
// The logger the runner reports applied files to (the default logger
// unless set).
void SetLogger(base::Logger logger);

inline constexpr int64_t kMaxVersion = std::numeric_limits<int64_t>::max();

// Applies every file of folder dir above the highest applied version, up to
// and including version, in ascending order.
base::Status Up(const base::Context& ctx, const sql::DB& db, std::string_view dir,
                int64_t version = kMaxVersion);
// Rolls back the newest applied version with its file's down section.
base::Status Down(const base::Context& ctx, const sql::DB& db, std::string_view dir);

struct MigrationState {
  int64_t version = 0;
  std::string file;
  std::optional<base::Time> applied_at;  // none: pending
};
// Every file of the set, in version order, with whether and when it was
// applied.
base::Result<std::vector<MigrationState>> Status(const base::Context& ctx, const sql::DB& db, std::string_view dir);
// Status, written to the runner's logger one line per file.
base::Status ReportStatus(const base::Context& ctx, const sql::DB& db, std::string_view dir);

// The highest applied version (0 on a database without any).
base::Result<int64_t> CurrentVersion(const base::Context& ctx, const sql::DB& db);

}  // namespace tavmo::db
