#include "backends/queue/sqlrows/sqlrows.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalogue/db/tx.h"

namespace tavmo::queue::sqlrows {

std::string Columns(std::string_view payload) {
  return fmt::format(
      "id, type, {}, status, priority, attempts, max_attempts, last_error, enqueued_at, started_at, finished_at, "
      "not_before",
      payload);
}

base::Status ScanOp(sql::RowScanner& row, Op& op) {
  std::string payload;
  std::optional<std::string> last_error;
  TRY(row.Scan(op.ID, op.Type, payload, op.Status, op.Priority, op.Attempts, op.MaxAttempts, last_error,
               op.EnqueuedAt, op.StartedAt, op.FinishedAt, op.NotBefore));
  op.LastError = last_error.value_or("");
  op.Payload = nlohmann::json::object();
  if (!payload.empty()) {
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_object()) op.Payload = std::move(j);
  }
  return base::Ok();
}

base::Result<Op> GetOp(const base::Context& ctx, const sql::DB& db, std::string_view columns, const std::string& id) {
  Op op;
  sql::Row row = db.QueryRow(ctx, fmt::format("SELECT {} FROM ops_queue WHERE id = ?", columns), id);
  if (auto st = ScanOp(row, op); !st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return base::Fail(kErrNotFound);
    return base::Fail(st.error());
  }
  return op;
}

base::Result<Page> ListOps(const base::Context& ctx, const sql::DB& db, std::string_view columns,
                           std::string_view status, int limit, int offset, std::string_view order_tail,
                           std::string_view who) {
  ClampPage(limit, offset);
  Page page;
  std::vector<sql::Value> args;
  args.reserve(3);
  std::string where;
  if (!status.empty()) {
    where = " WHERE status = ?";
    args.emplace_back(std::string(status));
  }
  if (auto st = db.QueryRow(ctx, "SELECT COUNT(*) FROM ops_queue" + where, args).Scan(page.Total); !st)
    return base::Fail(base::Wrapf(st.error(), "{}: count", who));
  args.emplace_back(int64_t{limit});
  args.emplace_back(int64_t{offset});
  auto rows = db.Query(
      ctx, fmt::format("SELECT {} FROM ops_queue{} ORDER BY enqueued_at DESC{} LIMIT ? OFFSET ?", columns, where,
                       order_tail),
      args);
  if (!rows) return base::Fail(base::Wrapf(rows.error(), "{}: list", who));
  while (rows->Next()) {
    Op op;
    TRY(ScanOp(*rows, op));
    page.Ops.push_back(std::move(op));
  }
  TRY(rows->Err());
  return page;
}

base::Status CountStatuses(const base::Context& ctx, const sql::DB& db, Stats& s, std::string_view who) {
  auto rows = db.Query(ctx, "SELECT status, COUNT(*) FROM ops_queue GROUP BY status");
  if (!rows) return base::Fail(base::Wrapf(rows.error(), "{}: stats", who));
  while (rows->Next()) {
    std::string status;
    int64_t n = 0;
    if (auto st = rows->Scan(status, n); !st) return base::Fail(base::Wrapf(st.error(), "{}: stats", who));
    if (status == StatusPending) s.Pending = n;
    else if (status == StatusRunning) s.Running = n;
    else if (status == StatusFailed) s.Failed = n;
    else if (status == StatusCancelled) s.Cancelled = n;
  }
  if (auto st = rows->Err(); !st) return base::Fail(base::Wrapf(st.error(), "{}: stats", who));
  return base::Ok();
}

Recovered RecoverRunning(const base::Context& ctx, const sql::DB& db, std::string_view cond,
                         const std::vector<sql::Value>& args, std::string_view now_expr, std::string_view who) {
  const std::string orphan = fmt::format("status = 'running' AND {}", cond);
  Recovered out;
  std::vector<sql::Value> spentArgs{sql::Value(std::string(InterruptedError))};
  spentArgs.insert(spentArgs.end(), args.begin(), args.end());
  auto spent = db.Exec(ctx,
                       fmt::format("UPDATE ops_queue SET status = 'failed', last_error = ?, started_at = NULL, "
                                   "finished_at = {}, claimed_by = '', lease_until = 0 WHERE {} AND max_attempts > 0 "
                                   "AND attempts >= max_attempts",
                                   now_expr, orphan),
                       spentArgs);
  if (!spent) {
    out.Err = base::Fail(base::Wrapf(spent.error(), "{}: recover spent", who));
    return out;
  }
  out.Count += spent->RowsAffected().value_or(0);
  auto back = db.Exec(
      ctx, "UPDATE ops_queue SET status = 'pending', started_at = NULL, claimed_by = '', lease_until = 0 WHERE " + orphan,
      args);
  if (!back) {
    out.Err = base::Fail(base::Wrapf(back.error(), "{}: recover", who));
    return out;
  }
  out.Count += back->RowsAffected().value_or(0);
  return out;
}

std::string ClaimGuard(const LeaseSettings& lease, std::vector<sql::Value>& args) {
  if (lease.ServerID.empty()) return "";
  args.emplace_back(lease.ServerID);
  return " AND status = 'running' AND claimed_by = ?";
}

base::Status RenewClaims(const base::Context& ctx, const sql::DB& db, const LeaseSettings& lease, std::string_view who) {
  if (lease.ServerID.empty()) return base::Ok();
  auto r = db.Exec(ctx, "UPDATE ops_queue SET lease_until = ? WHERE status = 'running' AND claimed_by = ?",
                   LeaseClock() + lease.Seconds, lease.ServerID);
  if (!r) return base::Fail(base::Wrapf(r.error(), "{}: renew", who));
  return base::Ok();
}

base::Result<std::string> InsertJoining(const base::Context& ctx, const sql::DB& db,
                                        const std::function<base::Result<std::string>(const base::Context&)>& insert) {
  if (db::CarriedTx(ctx, db) == nullptr) return insert(ctx);
  base::Result<std::string> id = std::string();
  auto st = db::RunInTx(ctx, db, [&](const base::Context& tx) -> base::Status {
    id = insert(tx);
    return id ? base::Ok() : base::Fail(id.error());
  });
  if (!st && id) return base::Fail(st.error());
  return id;
}

}  // namespace tavmo::queue::sqlrows
