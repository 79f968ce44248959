#include "catalogue/db/drivers/sqlite/driver.h"

#include <mutex>

#include "base/strings.h"

#include "catalogue/db/drivers/sqlite/sqlite_migrations.h"
#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlite {
namespace {

// The busy timeout comes first: switching to WAL needs the database's
// lock, and a second process opening it at the same moment waits for it
// instead of failing at once with "database is locked".
constexpr std::string_view kDefaultPragmas =
    "_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(1)";

// 64 MiB (a negative size counts KiB).
constexpr std::string_view kCacheSizePragma = "PRAGMA cache_size=-65536";
// WAL pages before a commit copies them back into the database (SQLite's
// default is 1,000, 4 MB): index pages that many commits dirty are written
// back once per several commits instead of after each. Commits stay as
// durable as before; the WAL file grows to about 160 MB under bulk writes.
constexpr std::string_view kWalCheckpointPragma = "PRAGMA wal_autocheckpoint=40000";
// The WAL is cut back to 64 MiB when a checkpoint lets it start over, so
// the file a large scan grew does not keep its size for good.
constexpr std::string_view kJournalSizePragma = "PRAGMA journal_size_limit=67108864";

// Read-only connections beside the writing one: statements outside a
// transaction read there, several at once, while the writer commits.
constexpr int kReaders = 4;

bool HasOwnPragmas(std::string_view dsn) {
  auto q = dsn.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = dsn.substr(q);
  return query.starts_with("?_pragma=") || query.find("&_pragma=") != std::string_view::npos;
}

// Registered while the program initialises.
const bool kRegistered = (Register(), true);

// Gives db its read-only pool when the database is a file in WAL mode that
// a second connection can open (not in memory, not in exclusive locking
// mode, no URI mode or VFS of the DSN's own).
base::Status openReaders(const base::Context& ctx, const sql::DB& db, std::string_view dsn) {
  for (std::string_view own : {"mode=", "vfs=", "cache=", "locking_mode", ":memory:"})
    if (dsn.find(own) != std::string_view::npos) return base::Ok();
  std::string mode, file;
  TRY(db.QueryRow(ctx, "PRAGMA journal_mode").Scan(mode));
  {
    auto rows = TRY(db.Query(ctx, "PRAGMA database_list"));
    while (rows.Next()) {
      int64_t seq = 0;
      std::string name, path;
      TRY(rows.Scan(seq, name, path));
      if (name == "main") file = path;
    }
    TRY(rows.Err());
  }
  if (!base::EqualFold(mode, "wal") || file.empty()) return base::Ok();
  std::string rdsn = DSNWithPragmas(dsn);
  rdsn += "&mode=ro";
  if (dsn.find("cache_size") == std::string_view::npos) rdsn += "&_pragma=cache_size(-16384)";
  auto readers = TRY(sql::Open("sqlite3", rdsn));
  readers.SetMaxOpenConns(kReaders);
  readers.SetMaxIdleConns(kReaders);
  // One now: a DSN the readers cannot open fails here, not on a request.
  if (auto st = readers.Ping(ctx); !st) {
    (void)readers.Close();
    return st;
  }
  db.SetReaders(std::move(readers));
  return base::Ok();
}

}  // namespace

std::string DSNWithPragmas(std::string_view dsn) {
  std::string out(dsn);
  const char sep = dsn.find('?') == std::string_view::npos ? '?' : '&';
  if (!HasOwnPragmas(dsn)) {
    out += sep;
    out += kDefaultPragmas;
  } else {
    // The DSN's own pragmas run first; this one runs last and wins.
    out += "&_pragma=foreign_keys(1)";
  }
  return out;
}

const MigrationFS& Driver::MigrationsFS() const { return embedded::sqlite_migrations(); }

base::Result<std::shared_ptr<db::Store>> Driver::NewStore(const sql::DB& db) const {
  return std::shared_ptr<db::Store>(sqlstore::newStore(db, sqlstore::Engine::kSQLite));
}

base::Result<sql::DB> Driver::Open(const base::Context& ctx, std::string_view dsn) const {
  if (dsn.empty()) return base::Fail("sqlite: empty DSN");
  auto db = sql::Open("sqlite3", DSNWithPragmas(dsn));
  if (!db) return base::Fail(base::Wrap(db.error(), "sqlite: open"));
  db->SetMaxOpenConns(1);
  // Make the connection now and check that foreign keys are enforced.
  int64_t fk = 0;
  if (auto st = db->QueryRow(ctx, "PRAGMA foreign_keys").Scan(fk); !st) {
    (void)db->Close();
    return base::Fail(base::Wrap(st.error(), "sqlite: open"));
  }
  if (fk != 1) {
    (void)db->Close();
    return base::Fail("sqlite: open: foreign keys are not enforced on this database");
  }
  // A page cache larger than SQLite's 2 MiB default, a longer checkpoint
  // interval and a cap on the WAL's size at rest, each unless the DSN sets
  // its own: a scan's inserts land all over the path-hash indexes.
  for (auto [name, pragma] : {std::pair{"cache_size", kCacheSizePragma},
                              std::pair{"wal_autocheckpoint", kWalCheckpointPragma},
                              std::pair{"journal_size_limit", kJournalSizePragma}}) {
    if (dsn.find(name) != std::string_view::npos) continue;
    if (auto st = db->Exec(ctx, pragma); !st) {
      (void)db->Close();
      return base::Fail(base::Wrap(st.error(), "sqlite: open"));
    }
  }
  if (auto st = openReaders(ctx, *db, dsn); !st) {
    (void)db->Close();
    return base::Fail(base::Wrap(st.error(), "sqlite: open readers"));
  }
  return *db;
}

base::Status SnapshotInto(const base::Context& ctx, std::string_view dsn, const std::string& path) {
  auto db = Driver().Open(ctx, dsn);
  if (!db) return base::Fail(base::Wrap(db.error(), "snapshot: cannot open database"));
  auto st = db->Exec(ctx, "VACUUM INTO ?", path);
  (void)db->Close();
  if (!st) return base::Fail(base::Wrap(st.error(), "snapshot failed (upgrade aborted)"));
  return base::Ok();
}

void Register() {
  (void)kRegistered;
  static std::once_flag once;
  std::call_once(once, [] { db::Register("sqlite", [] { return std::make_unique<Driver>(); }); });
}

}  // namespace tavmo::db::sqlite
