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
// A MigrationRunner holds its file set, dialect and logger itself: runners
// for different catalogues (or parallel tests) work at the same time. On
// PostgreSQL, runners of one database (servers starting together) take
// turns through an advisory lock held from before the applied versions are
// read until the run ends, on a connection of their own (the handle needs
// two); elsewhere one database must not be migrated by two runners at once.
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

inline constexpr int64_t kMaxVersion = std::numeric_limits<int64_t>::max();

struct MigrationState {
  int64_t version = 0;
  std::string file;
  std::optional<base::Time> applied_at;  // none: pending
};

class MigrationRunner {
 public:
  // fs: the migration set (its one folder is "."); nullptr reads the
  // folder each call names from disk. dialect: "sqlite3" (or "sqlite"),
  // "mysql", "postgres"; anything else is refused with
  // `migrate: unknown dialect "x"`. Applied files are reported to logger.
  static base::Result<MigrationRunner> New(const MigrationFS* fs, std::string_view dialect,
                                           base::Logger logger = base::DefaultLogger());

  const std::string& Dialect() const { return dialect_; }

  // Applies every file of folder dir above the highest applied version, up
  // to and including version, in ascending order.
  base::Status Up(const base::Context& ctx, const sql::DB& db, std::string_view dir,
                  int64_t version = kMaxVersion) const;
  // Rolls back the newest applied version with its file's down section.
  base::Status Down(const base::Context& ctx, const sql::DB& db, std::string_view dir) const;
  // Every file of the set, in version order, with whether and when it was
  // applied.
  base::Result<std::vector<MigrationState>> Status(const base::Context& ctx, const sql::DB& db,
                                                   std::string_view dir) const;
  // Status, written to the logger one line per file.
  base::Status ReportStatus(const base::Context& ctx, const sql::DB& db, std::string_view dir) const;

 private:
  MigrationRunner(const MigrationFS* fs, std::string dialect, base::Logger logger)
      : fs_(fs), dialect_(std::move(dialect)), logger_(std::move(logger)) {}
  const MigrationFS* fs_;
  std::string dialect_;
  base::Logger logger_;
};

// The highest applied version (0 on a database without any).
base::Result<int64_t> CurrentVersion(const base::Context& ctx, const sql::DB& db,
                                     std::string_view dialect = "sqlite3");

}  // namespace tavmo::db
