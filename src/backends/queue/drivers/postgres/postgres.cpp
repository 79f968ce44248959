#include "backends/queue/drivers/postgres/postgres.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "backends/queue/registry.h"
#include "catalogue/db/tx.h"
#include "backends/queue/sqlrows/sqlrows.h"
#include "base/defer.h"
#include "base/strings.h"
#include "lib/sql/postgres.h"

namespace tavmo::queue::postgres {

namespace {

// The op columns, the payload as text.
const std::string& opColumns() {
  static const std::string columns = sqlrows::Columns("payload::text");
  return columns;
}

const bool kRegistered = (Register(), true);

// An absent not-before time as NULL, a present one to the microsecond.
sql::Value nullTime(const std::optional<base::Time>& t) { return t ? sql::Value(*t) : sql::Value(); }

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { queue::Register("postgres", [] { return std::make_unique<Driver>(); }); });
}

bool IsUniqueViolation(const base::Error& err) {
  if (sql::postgres::IsDuplicateKey(err)) return true;
  const std::string& m = err.message();
  return base::Contains(m, "23505") || base::Contains(base::ToLower(m), "duplicate key value");
}

base::Status Driver::Init(const base::Context& ctx, const Config& cfg) {
  (void)kRegistered;
  lease_ = ReadLeaseSettings(cfg);
  if (const sql::DB* db = ConfigValue<sql::DB>(cfg, "db"); db && *db) {
    db_ = *db;
    return base::Ok();
  }
  const std::string* dsn = ConfigValue<std::string>(cfg, "dsn");
  if (!dsn || dsn->empty())
    return base::Fail("queue/postgres: dsn required (or pass an open database handle under \"db\")");
  auto db = sql::Open("postgres", *dsn);
  if (!db) return base::Fail(base::Wrap(db.error(), "queue/postgres: open"));
  db->SetMaxOpenConns(8);
  db->SetMaxIdleConns(2);
  db->SetConnMaxIdleTime(std::chrono::minutes(5));
  // A queue database of its own is not migrated with the catalogue: the
  // claim columns are added here when an earlier release left them out.
  for (const char* stmt : {"ALTER TABLE ops_queue ADD COLUMN IF NOT EXISTS claimed_by TEXT NOT NULL DEFAULT ''",
                           "ALTER TABLE ops_queue ADD COLUMN IF NOT EXISTS lease_until BIGINT NOT NULL DEFAULT 0"}) {
    if (auto r = db->Exec(ctx, stmt); !r) {
      (void)db->Close();
      return base::Fail(base::Wrap(r.error(), "queue/postgres: claim columns"));
    }
  }
  db_ = *db;
  return base::Ok();
}

base::Result<std::string> Driver::Enqueue(const base::Context& ctx, Op op) {
  TRY(ApplyEnqueueDefaults(op, "queue/postgres"));
  std::string payload = TRY(MarshalPayload(op, "queue/postgres"));
  // The op commits with the catalogue rows it is queued for, when ctx
  // carries their transaction.
  return sqlrows::InsertJoining(ctx, db_, [&](const base::Context& tx) { return insertOp(tx, op, payload); });
}

base::Result<std::string> Driver::insertOp(const base::Context& ctx, const Op& op, const std::string& payload) {
  if (!op.DedupKey.empty()) return enqueueDeduped(ctx, op, payload);
  auto r = db::Conn(ctx, db_).Exec(ctx,
                    "INSERT INTO ops_queue (id, type, payload, status, priority, max_attempts, not_before) "
                    "VALUES ($1, $2, $3::jsonb, $4, $5, $6, $7)",
                    op.ID, op.Type, payload, op.Status, op.Priority, op.MaxAttempts, nullTime(op.NotBefore));
  if (!r) return base::Fail(base::Wrap(r.error(), "queue/postgres: insert"));
  return op.ID;
}

base::Result<std::string> Driver::enqueueDeduped(const base::Context& ctx, const Op& op, const std::string& payload) {
  // The guard sees a committed pending op of the key; two inserts racing
  // past it meet the partial unique index, which refuses the second.
  auto r = db::Conn(ctx, db_).Exec(ctx,
                    "INSERT INTO ops_queue (id, type, payload, status, priority, max_attempts, not_before, dedup_key) "
                    "SELECT $1, $2, $3::jsonb, $4, $5::integer, $6::integer, $7::timestamptz, $8 "
                    "WHERE NOT EXISTS (SELECT 1 FROM ops_queue WHERE dedup_key = $8 AND status = 'pending')",
                    op.ID, op.Type, payload, op.Status, op.Priority, op.MaxAttempts, nullTime(op.NotBefore),
                    op.DedupKey);
  if (!r) {
    if (IsUniqueViolation(r.error())) return base::Fail(kErrDuplicate);
    return base::Fail(base::Wrap(r.error(), "queue/postgres: insert"));
  }
  auto n = r->RowsAffected();
  if (!n) return base::Fail(base::Wrap(n.error(), "queue/postgres: insert rows"));
  if (*n == 0) return base::Fail(kErrDuplicate);
  return op.ID;
}

base::Result<Op> Driver::Dequeue(const base::Context& ctx, const std::vector<std::string>& types) {
  auto tx = db_.Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "queue/postgres: begin"));
  base::Defer guard{[&] {
    if (!tx->Done()) (void)tx->Rollback();
  }};

  std::vector<sql::Value> args;
  std::string filter;
  if (!types.empty()) {
    filter = " AND type IN (";
    for (size_t i = 0; i < types.size(); ++i) {
      filter += fmt::format("{}${}", i ? ", " : "", i + 1);
      args.emplace_back(types[i]);
    }
    filter += ")";
  }
  std::string id;
  if (auto st = tx->QueryRow(ctx,
                             "SELECT id FROM ops_queue WHERE status = 'pending' AND (not_before IS NULL OR "
                             "not_before <= NOW())" + filter +
                                 " ORDER BY priority DESC, enqueued_at ASC LIMIT 1 FOR UPDATE SKIP LOCKED",
                             args)
                    .Scan(id);
      !st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return base::Fail(kErrEmpty);
    return base::Fail(base::Wrap(st.error(), "queue/postgres: select"));
  }
  // The row lock of the select makes the claim certain.
  if (auto r = tx->Exec(ctx,
                        "UPDATE ops_queue SET status = 'running', started_at = NOW(), attempts = attempts + 1, "
                        "dedup_key = NULL, claimed_by = $2, lease_until = $3 WHERE id = $1 AND status = 'pending'",
                        id, lease_.ServerID, LeaseClock() + lease_.Seconds);
      !r)
    return base::Fail(base::Wrap(r.error(), "queue/postgres: claim"));
  Op op;
  sql::Row row = tx->QueryRow(ctx, fmt::format("SELECT {} FROM ops_queue WHERE id = $1", opColumns()), id);
  if (auto st = sqlrows::ScanOp(row, op); !st) return base::Fail(base::Wrap(st.error(), "queue/postgres: claim"));
  if (auto st = tx->Commit(); !st) return base::Fail(base::Wrap(st.error(), "queue/postgres: commit"));
  return op;
}

base::Status Driver::Ack(const base::Context& ctx, const std::string& id) {
  std::vector<sql::Value> args{sql::Value(id)};
  const std::string guard = sqlrows::ClaimGuard(lease_, args);
  auto r = db_.Exec(ctx, "UPDATE ops_queue SET status = 'done', finished_at = NOW(), last_error = '' WHERE id = ?" + guard,
                    args);
  if (!r) return base::Fail(base::Wrap(r.error(), "queue/postgres: ack"));
  if (r->RowsAffected().value_or(0) == 0) return base::Fail(kErrNotFound);
  return base::Ok();
}

base::Status Driver::Fail(const base::Context& ctx, const std::string& id, std::string_view err, bool retry) {
  std::vector<sql::Value> args{sql::Value(std::string(err)), sql::Value(id)};
  const std::string guard = sqlrows::ClaimGuard(lease_, args);
  std::string stmt =
      retry ? fmt::format("UPDATE ops_queue SET status = 'pending', last_error = ?, started_at = NULL, "
                          "finished_at = NULL, not_before = NOW() + INTERVAL '{} seconds', claimed_by = '', "
                          "lease_until = 0 WHERE id = ?{}",
                          std::chrono::duration_cast<std::chrono::seconds>(RetryDelay).count(), guard)
            : "UPDATE ops_queue SET status = 'failed', last_error = ?, started_at = NULL, finished_at = NOW() "
              "WHERE id = ?" + guard;
  auto r = db_.Exec(ctx, stmt, args);
  if (!r) return base::Fail(base::Wrap(r.error(), retry ? "queue/postgres: requeue" : "queue/postgres: fail"));
  if (!guard.empty() && r->RowsAffected().value_or(0) == 0) return base::Fail(kErrNotFound);
  return base::Ok();
}

base::Result<Page> Driver::List(const base::Context& ctx, std::string_view status, int limit, int offset) {
  return sqlrows::ListOps(ctx, db_, opColumns(), status, limit, offset, "", "queue/postgres");
}

base::Result<Op> Driver::Get(const base::Context& ctx, const std::string& id) {
  return sqlrows::GetOp(ctx, db_, opColumns(), id);
}

base::Result<queue::Stats> Driver::Stats(const base::Context& ctx) {
  queue::Stats s;
  TRY(sqlrows::CountStatuses(ctx, db_, s, "queue/postgres"));
  if (auto st = db_.QueryRow(ctx,
                             "SELECT COUNT(*) FROM ops_queue WHERE status = 'done' AND "
                             "finished_at >= NOW() - INTERVAL '1 day'")
                    .Scan(s.Done24h);
      !st)
    return base::Fail(base::Wrap(st.error(), "queue/postgres: done24h"));
  return s;
}

base::Status Driver::Cancel(const base::Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx,
                    "UPDATE ops_queue SET status = 'cancelled', finished_at = NOW() WHERE id = $1 AND "
                    "status = 'pending'",
                    id);
  if (!r) return base::Fail(base::Wrap(r.error(), "queue/postgres: cancel"));
  if (r->RowsAffected().value_or(0) > 0) return base::Ok();
  Op op = TRY(Get(ctx, id));
  return base::Fail(base::Errorf("queue/postgres: cancel: op already in status {}", base::Quote(op.Status)));
}

base::Status Driver::Retry(const base::Context& ctx, const std::string& id) {
  auto r = db_.Exec(ctx,
                    "UPDATE ops_queue SET status = 'pending', started_at = NULL, finished_at = NULL, "
                    "not_before = NULL, last_error = '' WHERE id = $1 AND status = 'failed'",
                    id);
  if (!r) return base::Fail(base::Wrap(r.error(), "queue/postgres: retry"));
  if (r->RowsAffected().value_or(0) == 0) return base::Fail(kErrNotFound);
  return base::Ok();
}

Recovered Driver::RecoverOrphans(const base::Context& ctx, base::Duration grace) {
  double secs = std::chrono::duration<double>(grace).count();
  if (secs < 0) secs = 0;
  // Own and run-out claims at once; claims of no server by age.
  return sqlrows::RecoverRunning(ctx, db_,
                                 "((claimed_by <> '' AND (claimed_by = ? OR lease_until < ?)) OR (claimed_by = '' AND "
                                 "(started_at IS NULL OR started_at <= NOW() - make_interval(secs => ?))))",
                                 {sql::Value(lease_.ServerID), sql::Value(LeaseClock()), sql::Value(secs)}, "NOW()",
                                 "queue/postgres");
}

Recovered Driver::RecoverExpired(const base::Context& ctx) {
  return sqlrows::RecoverRunning(ctx, db_, "claimed_by <> '' AND claimed_by <> ? AND lease_until < ?",
                                 {sql::Value(lease_.ServerID), sql::Value(LeaseClock())}, "NOW()", "queue/postgres");
}

base::Status Driver::Renew(const base::Context& ctx) { return sqlrows::RenewClaims(ctx, db_, lease_, "queue/postgres"); }

}  // namespace tavmo::queue::postgres
