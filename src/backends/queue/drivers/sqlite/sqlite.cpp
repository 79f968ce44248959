#include "backends/queue/drivers/sqlite/sqlite.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/defer.h"
#include "base/strings.h"
#include "lib/sql/mysql.h"
#include "backends/queue/registry.h"
#include "catalogue/db/tx.h"
#include "backends/queue/sqlrows/sqlrows.h"

namespace tavmo::queue::sqlite {

namespace {

// The op columns, the payload as text.
const std::string& opColumns() {
  static const std::string columns = sqlrows::Columns("payload");
  return columns;
}

const bool kRegistered = (Register(), true);

bool isLockContention(const base::Error& err) {
  std::string s = base::ToLower(err.message());
  return base::Contains(s, "deadlock found") || base::Contains(s, "lock wait timeout");
}

bool isUniqueViolation(const base::Error& err) {
  return base::Contains(err.message(), "UNIQUE constraint failed") || sql::mysql::IsDuplicateKey(err);
}

// " AND type IN (?, ?)" for the types, appending them to args.
std::string typeFilter(const std::vector<std::string>& types, std::vector<sql::Value>& args) {
  if (types.empty()) return "";
  std::string s = " AND type IN (";
  for (size_t i = 0; i < types.size(); ++i) {
    s += i ? ", ?" : "?";
    args.emplace_back(types[i]);
  }
  return s + ")";
}

base::Time ceilSecond(base::Time t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  return s == t ? t : base::Time(s + std::chrono::seconds(1));
}

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    queue::Register("sqlite", [] { return std::make_unique<Driver>(false); });
    queue::Register("mysql", [] { return std::make_unique<Driver>(true); });
  });
}

sql::Value SQLTime(const std::optional<base::Time>& t) {
  if (!t) return sql::Value();
  return sql::Value(base::FormatCatalogue(ceilSecond(*t)));
}

std::string Driver::nowExpr() const { return mysql_ ? "UTC_TIMESTAMP(6)" : "CURRENT_TIMESTAMP"; }

std::string Driver::nowOffset(int64_t seconds) const {
  if (mysql_) {
    if (seconds < 0) return fmt::format("DATE_SUB(UTC_TIMESTAMP(6), INTERVAL {} {})", -seconds, "SECOND");
    return fmt::format("DATE_ADD(UTC_TIMESTAMP(6), INTERVAL {} {})", seconds, "SECOND");
  }
  return fmt::format("DATETIME('now', '{}{} seconds')", seconds < 0 ? "-" : "+", seconds < 0 ? -seconds : seconds);
}

base::Status Driver::Init(const base::Context& ctx, const Config& cfg) {
  lease_ = ReadLeaseSettings(cfg);
  if (const sql::DB* db = ConfigValue<sql::DB>(cfg, "db"); db && *db) {
    db_ = *db;
    return base::Ok();
  }
  if (mysql_) {
    return base::Fail("queue/mysql: supply the application's database handle under \"db\"");
  }
  const std::string* dsn = ConfigValue<std::string>(cfg, "dsn");
  if (!dsn || dsn->empty()) {
    return base::Fail("queue/sqlite: dsn required (or pass an open database handle under \"db\")");
  }
  std::string full = *dsn;
  if (!base::Contains(full, "_pragma=")) {
    full += base::Contains(full, "?") ? "&" : "?";
    full += "_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)";
  }
  auto db = sql::Open("sqlite3", full);
  if (!db) return base::Fail(base::Wrap(db.error(), "queue/sqlite: open"));
  db->SetMaxOpenConns(1);
  if (auto st = db->Ping(ctx); !st) {
    (void)db->Close();
    return base::Fail(base::Wrap(st.error(), "queue/sqlite: open"));
  }
  db_ = *db;
  return base::Ok();
}

base::Result<std::string> Driver::Enqueue(const base::Context& ctx, Op op) {
  TRY(ApplyEnqueueDefaults(op, "queue/sqlite"));
  std::string payload = TRY(MarshalPayload(op, "queue/sqlite"));
  // The op commits with the catalogue rows it is queued for, when ctx
  // carries their transaction.
  return sqlrows::InsertJoining(ctx, db_, [&](const base::Context& tx) { return insertOp(tx, op, payload); });
}

base::Result<std::string> Driver::insertOp(const base::Context& ctx, const Op& op, const std::string& payload) {
  if (!op.DedupKey.empty()) return enqueueDeduped(ctx, op, payload);
  auto r = db::Conn(ctx, db_).Exec(ctx,
                    "INSERT INTO ops_queue (id, type, payload, status, priority, max_attempts, not_before) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    op.ID, op.Type, payload, op.Status, op.Priority, op.MaxAttempts, SQLTime(op.NotBefore));
  if (!r) return base::Fail(base::Wrap(r.error(), "queue/sqlite: insert"));
  return op.ID;
}

base::Result<std::string> Driver::enqueueDeduped(const base::Context& ctx, const Op& op, const std::string& payload) {
  const std::string stmt =
      "INSERT INTO ops_queue (id, type, payload, status, priority, max_attempts, not_before, dedup_key) "
      "SELECT ?, ?, ?, ?, ?, ?, ?, ? FROM (SELECT 1 AS one) AS seed "
      "WHERE NOT EXISTS (SELECT 1 FROM ops_queue WHERE dedup_key = ? AND status = 'pending')";
  for (int attempt = 0;; ++attempt) {
    auto r = db::Conn(ctx, db_).Exec(ctx, stmt, op.ID, op.Type, payload, op.Status, op.Priority, op.MaxAttempts,
                      SQLTime(op.NotBefore), op.DedupKey, op.DedupKey);
    if (!r) {
      if (isLockContention(r.error()) && attempt < 5) {
        if (auto st = base::Sleep(ctx, base::milliseconds(5 * (attempt + 1))); !st) return base::Fail(st.error());
        continue;
      }
      if (isUniqueViolation(r.error())) return base::Fail(kErrDuplicate);
      return base::Fail(base::Wrap(r.error(), "queue/sqlite: insert"));
    }
    auto n = r->RowsAffected();
    if (!n) return base::Fail(base::Wrap(n.error(), "queue/sqlite: insert rows"));
    if (*n == 0) return base::Fail(kErrDuplicate);
    return op.ID;
  }
}

base::Result<Op> Driver::Dequeue(const base::Context& ctx, const std::vector<std::string>& types) {
  return mysql_ ? dequeueMySQL(ctx, types) : dequeueSQLite(ctx, types);
}

base::Result<Op> Driver::dequeueSQLite(const base::Context& ctx, const std::vector<std::string>& types) {
  // One statement: the pick and the claim cannot be split by another
  // claimer, and rowid breaks ties between ops of one second in insert order.
  std::vector<sql::Value> args{sql::Value(lease_.ServerID), sql::Value(LeaseClock() + lease_.Seconds)};
  std::string filter = typeFilter(types, args);
  std::string stmt = fmt::format(
      "UPDATE ops_queue SET status = 'running', started_at = {0}, attempts = attempts + 1, dedup_key = NULL, "
      "claimed_by = ?, lease_until = ? WHERE id = (SELECT id FROM ops_queue WHERE status = 'pending' AND (not_before IS NULL OR not_before <= {0}){1} "
      "ORDER BY priority DESC, enqueued_at ASC, rowid ASC LIMIT 1) AND status = 'pending' RETURNING {2}",
      nowExpr(), filter, opColumns());
  auto rows = db_.Query(ctx, stmt, args);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "queue/sqlite: claim"));
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return base::Fail(base::Wrap(st.error(), "queue/sqlite: claim"));
    return base::Fail(kErrEmpty);
  }
  Op op;
  base::Status st = sqlrows::ScanOp(*rows, op);
  rows->Close();
  if (!st) return base::Fail(base::Wrap(st.error(), "queue/sqlite: claim"));
  return op;
}

base::Result<Op> Driver::dequeueMySQL(const base::Context& ctx, const std::vector<std::string>& types) {
  auto tx = db_.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "queue/sqlite: begin"));
  base::Defer guard{[&] {
    if (!tx->Done()) (void)tx->Rollback();
  }};

  std::vector<sql::Value> args;
  std::string filter = typeFilter(types, args);
  std::string pick = fmt::format(
      "SELECT id FROM ops_queue WHERE status = 'pending' AND (not_before IS NULL OR not_before <= {}){} "
      "ORDER BY priority DESC, enqueued_at ASC LIMIT 1 FOR UPDATE SKIP LOCKED",
      nowExpr(), filter);
  std::string id;
  if (auto st = tx->QueryRow(ctx, pick, args).Scan(id); !st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return base::Fail(kErrEmpty);
    if (isLockContention(st.error())) return base::Fail(kErrEmpty);
    return base::Fail(base::Wrap(st.error(), "queue/sqlite: select"));
  }
  auto r = tx->Exec(ctx,
                    fmt::format("UPDATE ops_queue SET status = 'running', started_at = {}, attempts = attempts + 1, "
                                "dedup_key = NULL, claimed_by = ?, lease_until = ? WHERE id = ? AND status = 'pending'",
                                nowExpr()),
                    lease_.ServerID, LeaseClock() + lease_.Seconds, id);
  if (!r) {
    if (isLockContention(r.error())) return base::Fail(kErrEmpty);
    return base::Fail(base::Wrap(r.error(), "queue/sqlite: claim"));
  }
  if (r->RowsAffected().value_or(0) == 0) return base::Fail(kErrEmpty);
  Op op;
  sql::Row row = tx->QueryRow(ctx, fmt::format("SELECT {} FROM ops_queue WHERE id = ?", opColumns()), id);
  if (auto st = sqlrows::ScanOp(row, op); !st) return base::Fail(base::Wrap(st.error(), "queue/sqlite: claim"));
  if (auto st = tx->Commit(); !st) return base::Fail(base::Wrap(st.error(), "queue/sqlite: commit"));
  return op;
}

base::Status Driver::Ack(const base::Context& ctx, const std::string& id) {
  std::vector<sql::Value> args{sql::Value(id)};
  const std::string guard = sqlrows::ClaimGuard(lease_, args);
  auto r = db_.Exec(ctx,
                    fmt::format("UPDATE ops_queue SET status = 'done', finished_at = {}, last_error = '' WHERE id = ?{}",
                                nowExpr(), guard),
                    args);
  if (!r) return base::Fail(base::Wrap(r.error(), "queue/sqlite: ack"));
  if (r->RowsAffected().value_or(0) == 0) return base::Fail(kErrNotFound);
  return base::Ok();
}

base::Status Driver::Fail(const base::Context& ctx, const std::string& id, std::string_view err, bool retry) {
  std::vector<sql::Value> args{sql::Value(std::string(err)), sql::Value(id)};
  const std::string guard = sqlrows::ClaimGuard(lease_, args);
  std::string stmt =
      retry ? fmt::format("UPDATE ops_queue SET status = 'pending', last_error = ?, started_at = NULL, "
                          "finished_at = NULL, not_before = {}, claimed_by = '', lease_until = 0 WHERE id = ?{}",
                          nowOffset(std::chrono::duration_cast<std::chrono::seconds>(RetryDelay).count()), guard)
            : fmt::format("UPDATE ops_queue SET status = 'failed', last_error = ?, started_at = NULL, "
                          "finished_at = {} WHERE id = ?{}",
                          nowExpr(), guard);
  auto r = db_.Exec(ctx, stmt, args);
  if (!r) return base::Fail(base::Wrap(r.error(), retry ? "queue/sqlite: requeue" : "queue/sqlite: fail"));
  if (!guard.empty() && r->RowsAffected().value_or(0) == 0) return base::Fail(kErrNotFound);
  return base::Ok();
}

base::Result<Page> Driver::List(const base::Context& ctx, std::string_view status, int limit, int offset) {
  return sqlrows::ListOps(ctx, db_, opColumns(), status, limit, offset, mysql_ ? "" : ", rowid DESC", "queue/sqlite");
}

base::Result<Op> Driver::Get(const base::Context& ctx, const std::string& id) {
  return sqlrows::GetOp(ctx, db_, opColumns(), id);
}

base::Result<queue::Stats> Driver::Stats(const base::Context& ctx) {
  queue::Stats s;
  TRY(sqlrows::CountStatuses(ctx, db_, s, "queue/sqlite"));
  if (auto st = db_.QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM ops_queue WHERE status = 'done' AND "
                                              "finished_at >= {}",
                                              nowOffset(-86400)))
                    .Scan(s.Done24h);
      !st) {
    return base::Fail(base::Wrap(st.error(), "queue/sqlite: done24h"));
  }
  return s;
}

base::Status Driver::Cancel(const base::Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx,
                    fmt::format("UPDATE ops_queue SET status = 'cancelled', finished_at = {} "
                                "WHERE id = ? AND status = 'pending'",
                                nowExpr()),
                    id);
  if (!r) return base::Fail(base::Wrap(r.error(), "queue/sqlite: cancel"));
  if (r->RowsAffected().value_or(0) > 0) return base::Ok();
  Op op = TRY(Get(ctx, id));
  return base::Fail(base::Errorf("queue/sqlite: cancel: op already in status {}", base::Quote(op.Status)));
}

base::Status Driver::Retry(const base::Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx,
                    "UPDATE ops_queue SET status = 'pending', started_at = NULL, finished_at = NULL, "
                    "not_before = NULL, last_error = '' WHERE id = ? AND status = 'failed'",
                    id);
  if (!r) return base::Fail(base::Wrap(r.error(), "queue/sqlite: retry"));
  if (r->RowsAffected().value_or(0) == 0) return base::Fail(kErrNotFound);
  return base::Ok();
}

Recovered Driver::RecoverOrphans(const base::Context& ctx, base::Duration grace) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
  if (secs < 0) secs = 0;
  // Own and run-out claims at once; claims of no server by age.
  return sqlrows::RecoverRunning(ctx, db_,
                 fmt::format("((claimed_by <> '' AND (claimed_by = ? OR lease_until < ?)) OR "
                             "(claimed_by = '' AND (started_at IS NULL OR started_at <= {})))",
                             nowOffset(-secs)),
                 {sql::Value(lease_.ServerID), sql::Value(LeaseClock())}, nowExpr(), "queue/sqlite");
}

Recovered Driver::RecoverExpired(const base::Context& ctx) {
  return sqlrows::RecoverRunning(ctx, db_, "claimed_by <> '' AND claimed_by <> ? AND lease_until < ?",
                                 {sql::Value(lease_.ServerID), sql::Value(LeaseClock())}, nowExpr(), "queue/sqlite");
}

base::Status Driver::Renew(const base::Context& ctx) { return sqlrows::RenewClaims(ctx, db_, lease_, "queue/sqlite"); }

}  // namespace tavmo::queue::sqlite
