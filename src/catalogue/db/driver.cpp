#include "catalogue/db/driver.h"

#include <map>
#include <optional>
#include <set>

#include "base/registry.h"
#include "base/strings.h"

namespace tavmo::db {
namespace {

base::Registry<Factory>& drivers() {
  static auto* r = new base::Registry<Factory>("db");
  return *r;
}

using ColumnSet = std::set<std::string>;

// The table's column names, lower-cased; nothing when the table has none
// (it does not exist).
base::Result<std::optional<ColumnSet>> ReadColumns(const base::Context& ctx, const sql::DB& db,
                                                   std::string_view dialect, std::string_view table) {
  const char* query = nullptr;
  if (dialect == "sqlite3") {
    query = "SELECT name FROM pragma_table_info(?)";
  } else if (dialect == "mysql") {
    query = "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ?";
  } else if (dialect == "postgres") {
    query =
        "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1";
  } else {
    return base::Fail(base::Errorf("no catalogue reader for dialect {}", base::Quote(dialect)));
  }
  auto rows = TRY(db.Query(ctx, query, table));
  std::optional<ColumnSet> out;
  while (rows.Next()) {
    std::string name;
    TRY(rows.Scan(name));
    if (!out) out.emplace();
    out->insert(base::ToLower(name));
  }
  TRY(rows.Err());
  return out;
}

}  // namespace

void Register(std::string name, Factory factory) { drivers().Add(std::move(name), std::move(factory)); }

base::Result<std::unique_ptr<Driver>> Get(std::string_view name) {
  auto f = drivers().Find(name);
  if (!f) return base::Fail(base::Errorf("db: unknown driver {}", base::Quote(name)));
  return (*f)();
}

std::vector<std::string> Names() { return drivers().Names(); }

const std::vector<RepairRow>& SchemaRepairs() {
  static const std::vector<RepairRow> kRows = {
      {"sqlite3", "pending_ops", "dest_storage_id",
       "ALTER TABLE pending_ops ADD COLUMN dest_storage_id INTEGER NOT NULL DEFAULT 0"},
      // The server that started a sync run, so that a starting server closes
      // only its own unfinished runs when several share the catalogue.
      {"sqlite3", "sync_runs", "server_id", "ALTER TABLE sync_runs ADD COLUMN server_id TEXT NOT NULL DEFAULT ''"},
      {"mysql", "sync_runs", "server_id",
       "ALTER TABLE sync_runs ADD COLUMN IF NOT EXISTS server_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin "
       "NOT NULL DEFAULT ''"},
      {"postgres", "sync_runs", "server_id",
       "ALTER TABLE sync_runs ADD COLUMN IF NOT EXISTS server_id TEXT NOT NULL DEFAULT ''"},
      // The server that holds a file operation and until when (Unix
      // seconds) its lease runs: a starting server requeues only its own
      // rows and those whose lease ran out.
      {"sqlite3", "pending_ops", "server_id", "ALTER TABLE pending_ops ADD COLUMN server_id TEXT NOT NULL DEFAULT ''"},
      {"sqlite3", "pending_ops", "lease_until",
       "ALTER TABLE pending_ops ADD COLUMN lease_until INTEGER NOT NULL DEFAULT 0"},
      {"mysql", "pending_ops", "server_id",
       "ALTER TABLE pending_ops ADD COLUMN IF NOT EXISTS server_id VARCHAR(64) CHARACTER SET utf8mb4 COLLATE "
       "utf8mb4_bin NOT NULL DEFAULT ''"},
      {"mysql", "pending_ops", "lease_until",
       "ALTER TABLE pending_ops ADD COLUMN IF NOT EXISTS lease_until BIGINT NOT NULL DEFAULT 0"},
      {"postgres", "pending_ops", "server_id",
       "ALTER TABLE pending_ops ADD COLUMN IF NOT EXISTS server_id TEXT NOT NULL DEFAULT ''"},
      {"postgres", "pending_ops", "lease_until",
       "ALTER TABLE pending_ops ADD COLUMN IF NOT EXISTS lease_until BIGINT NOT NULL DEFAULT 0"},
      // The same for a queued job: the server that claimed it and its lease.
      {"sqlite3", "ops_queue", "claimed_by", "ALTER TABLE ops_queue ADD COLUMN claimed_by TEXT NOT NULL DEFAULT ''"},
      {"sqlite3", "ops_queue", "lease_until", "ALTER TABLE ops_queue ADD COLUMN lease_until INTEGER NOT NULL DEFAULT 0"},
      {"mysql", "ops_queue", "claimed_by",
       "ALTER TABLE ops_queue ADD COLUMN IF NOT EXISTS claimed_by VARCHAR(64) CHARACTER SET utf8mb4 COLLATE "
       "utf8mb4_bin NOT NULL DEFAULT ''"},
      {"mysql", "ops_queue", "lease_until",
       "ALTER TABLE ops_queue ADD COLUMN IF NOT EXISTS lease_until BIGINT NOT NULL DEFAULT 0"},
      {"postgres", "ops_queue", "claimed_by",
       "ALTER TABLE ops_queue ADD COLUMN IF NOT EXISTS claimed_by TEXT NOT NULL DEFAULT ''"},
      {"postgres", "ops_queue", "lease_until",
       "ALTER TABLE ops_queue ADD COLUMN IF NOT EXISTS lease_until BIGINT NOT NULL DEFAULT 0"},
  };
  return kRows;
}

RepairResult RepairSchema(const base::Context& ctx, const sql::DB& db, std::string_view dialect,
                          const std::vector<RepairRow>& rows) {
  RepairResult res;
  std::map<std::string, std::optional<ColumnSet>> cache;
  for (const auto& row : rows) {
    if (row.dialect != dialect) continue;
    auto it = cache.find(row.table);
    if (it == cache.end()) {
      auto cols = ReadColumns(ctx, db, dialect, row.table);
      if (!cols) {
        res.status = base::Fail(base::Wrapf(cols.error(), "db: schema repair: read {}", row.table));
        return res;
      }
      it = cache.emplace(row.table, std::move(*cols)).first;
    }
    if (!it->second || it->second->contains(row.column)) continue;
    if (auto r = db.Exec(ctx, row.statement); !r) {
      // Another process may have added it meanwhile.
      auto again = ReadColumns(ctx, db, dialect, row.table);
      if (again && *again && (*again)->contains(row.column)) {
        it->second = std::move(*again);
        continue;
      }
      res.status = base::Fail(base::Wrapf(r.error(), "db: schema repair: add {}.{}", row.table, row.column));
      return res;
    }
    it->second->insert(row.column);
    res.added.push_back(row.table + "." + row.column);
  }
  return res;
}

base::Status Migrate(const base::Context& call, const Driver& driver, const sql::DB& db, const base::Logger& log) {
  // A migration may rewrite a big table: no statement deadline.
  const base::Context ctx = sql::WithStatementTimeout(call, base::Duration::zero());
  const std::string dialect = driver.Dialect();
  auto runner = MigrationRunner::New(&driver.MigrationsFS(), dialect, log);
  if (!runner) return base::Fail(base::Wrap(runner.error(), "migrate: dialect"));
  // A new catalogue gets these columns from the repair as part of its
  // set-up; only an older one was missing them.
  bool fresh = CurrentVersion(ctx, db, runner->Dialect()).value_or(-1) == 0;
  TRY(runner->Up(ctx, db, ".", kMaxVersion));
  RepairResult rep = RepairSchema(ctx, db, runner->Dialect(), SchemaRepairs());
  if (!rep.added.empty() && fresh) {
    log.Debug("db: schema: added the columns the migrations leave to the repair",
              {{"columns", base::Join(rep.added, ", ")}, {"engine", runner->Dialect()}});
  } else if (!rep.added.empty()) {
    log.Info("db: schema repaired: added the column(s) an earlier release left out of this database",
             {{"columns", base::Join(rep.added, ", ")}, {"engine", runner->Dialect()}});
  }
  return rep.status;
}

base::Status MigrateDown(const base::Context& call, const Driver& driver, const sql::DB& db, const base::Logger& log) {
  const base::Context ctx = sql::WithStatementTimeout(call, base::Duration::zero());
  auto runner = TRY(MigrationRunner::New(&driver.MigrationsFS(), driver.Dialect(), log));
  return runner.Down(ctx, db, ".");
}

base::Status MigrateStatus(const base::Context& ctx, const Driver& driver, const sql::DB& db,
                           const base::Logger& log) {
  auto runner = TRY(MigrationRunner::New(&driver.MigrationsFS(), driver.Dialect(), log));
  return runner.ReportStatus(ctx, db, ".");
}

}  // namespace tavmo::db
