// The file operations queue: its rows queued, read, listed, claimed in
// submission order under a server's lease, updated as they run, and put
// back when their server is gone.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/store_codecs.h"
#include "catalogue/model/files.h"
#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlstore {

bool IsDuplicateKeyError(const base::Error& err) {
  return base::Contains(err.message(), "UNIQUE constraint failed") || sql::mysql::IsDuplicateKey(err) ||
         sql::postgres::IsDuplicateKey(err);
}
namespace {

constexpr std::string_view kPendingOpSelect =
    "SELECT id, kind, storage_id, COALESCE(dest_storage_id,0), sources_json, COALESCE(dest,''), total, done, "
    "failed, COALESCE(skipped,0), status, COALESCE(error,''), created_at, started_at, finished_at, actor_id, "
    "COALESCE(cursor_json,'') FROM pending_ops";

// The statuses of a row still in the queue's hands.
constexpr std::string_view kPendingOpLive = "('pending', 'running', 'cancelling')";

base::Result<model::PendingOp> scanPendingOp(sql::RowScanner& r) {
  model::PendingOp op;
  TRY(r.Scan(op.ID, op.Kind, op.StorageID, op.DestStorageID, op.SourcesJSON, op.Dest, op.Total, op.Done, op.Failed,
             op.Skipped, op.Status, op.Error, op.CreatedAt, op.StartedAt, op.FinishedAt, op.ActorID, op.CursorJSON));
  return op;
}

// "?, ?, ?" for n values.
std::string pendingOpMarks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += i ? ", ?" : "?";
  return out;
}

void pendingOpAppend(std::vector<sql::Value>& args, const Strings& texts) {
  for (const auto& t : texts) args.emplace_back(t);
}

// The condition of the rows whose server is gone, its values appended.
std::string pendingOpLapsed(const PendingOpLapse& l, std::vector<sql::Value>& args) {
  args.emplace_back(l.ServerID);
  args.emplace_back(l.Now);
  // Rows of no server (an earlier release's) carry no lease, so they count
  // as run out.
  return l.Own ? "(server_id=? OR lease_until<?)" : "server_id<>? AND lease_until<?";
}

// Another row holds the claim key: its unique index refused the insert.
bool pendingOpClaimHeld(const base::Error& err) { return IsDuplicateKeyError(err); }

}  // namespace

base::Result<OptID> Store::InsertPendingOp(const base::Context& ctx, const model::PendingOp& row) {
  auto id = InsertID(ctx, *this,
                     "INSERT INTO pending_ops (kind, storage_id, dest_storage_id, sources_json, dest, total, status, "
                     "actor_id, server_id, lease_until, claim_key) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                     row.Kind, row.StorageID, row.DestStorageID, row.SourcesJSON, row.Dest, row.Total, row.Status,
                     row.ActorID, row.ServerID, row.LeaseUntil, row.ClaimKey);
  if (!id) {
    if (row.ClaimKey && pendingOpClaimHeld(id.error())) return OptID();
    return base::Fail(id.error());
  }
  return OptID(*id);
}

base::Result<model::PendingOp> Store::GetPendingOp(const base::Context& ctx, int64_t id) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, std::string(kPendingOpSelect) + " WHERE id=?", id);
  return scanPendingOp(row);
}

base::Result<model::PendingOp> Store::GetPendingOpByClaimKey(const base::Context& ctx, std::string_view claim_key) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, std::string(kPendingOpSelect) + " WHERE claim_key=?", claim_key);
  return scanPendingOp(row);
}

base::Result<bool> Store::ClearPendingOpClaimKey(const base::Context& ctx, int64_t id) {
  auto res = TRY(Conn(ctx, db_).Exec(
      ctx, fmt::format("UPDATE pending_ops SET claim_key=NULL WHERE id=? AND status NOT IN {}", kPendingOpLive), id));
  return res.rows_affected.value_or(0) > 0;
}

base::Result<std::vector<model::PendingOp>> Store::ListPendingOps(const base::Context& ctx, const PendingOpFilter& f) {
  std::vector<std::string> conds;
  std::vector<sql::Value> args;
  if (!f.Status.empty()) {
    conds.push_back("status=?");
    args.emplace_back(f.Status);
  }
  if (f.Actor) {
    conds.push_back("actor_id=?");
    args.emplace_back(*f.Actor);
  }
  if (!f.All) {
    std::vector<std::string> terms;
    if (!f.Storages.empty()) {
      const std::string marks = pendingOpMarks(f.Storages.size());
      terms.push_back("storage_id IN (" + marks + ")");
      for (int64_t id : f.Storages) args.emplace_back(id);
      terms.push_back("COALESCE(dest_storage_id,0) IN (" + marks + ")");
      for (int64_t id : f.Storages) args.emplace_back(id);
    }
    if (!f.Tenant.empty() && !f.TenantKinds.empty()) {
      terms.push_back("(kind IN (" + pendingOpMarks(f.TenantKinds.size()) + ") AND COALESCE(dest,'')=?)");
      pendingOpAppend(args, f.TenantKinds);
      args.emplace_back(f.Tenant);
    }
    if (terms.empty()) return std::vector<model::PendingOp>{};
    conds.push_back("(" + base::Join(terms, " OR ") + ")");
  }
  std::string stmt(kPendingOpSelect);
  if (!conds.empty()) stmt += " WHERE " + base::Join(conds, " AND ");
  stmt += " ORDER BY id DESC LIMIT 200";
  sql::Rows rows = TRY(Conn(ctx, db_).Query(ctx, stmt, args));
  std::vector<model::PendingOp> out;
  while (rows.Next()) out.push_back(TRY(scanPendingOp(rows)));
  TRY(rows.Err());
  return out;
}

base::Result<OptID> Store::LatestPendingOpID(const base::Context& ctx, std::string_view kind, std::string_view dest,
                                             bool only_active) {
  std::string stmt = "SELECT id FROM pending_ops WHERE kind=? AND COALESCE(dest,'')=?";
  if (only_active) stmt += " AND status IN ('pending','running')";
  stmt += " ORDER BY id DESC LIMIT 1";
  int64_t id = 0;
  auto st = Conn(ctx, db_).QueryRow(ctx, stmt, kind, dest).Scan(id);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return OptID();
    return base::Fail(st.error());
  }
  return OptID(id);
}

base::Result<IDs> Store::ListPendingOpIDs(const base::Context& ctx, std::string_view kind, std::string_view status) {
  return CollectIDs(
      Conn(ctx, db_).Query(ctx, "SELECT id FROM pending_ops WHERE kind=? AND status=? ORDER BY id ASC", kind, status));
}

base::Result<std::optional<PendingOpClaimed>> Store::ClaimPendingOp(const base::Context& ctx, const PendingOpClaim& c) {
  std::string cond = "status='pending'";
  std::vector<sql::Value> args;
  if (!c.Kinds.empty()) {
    cond += " AND kind IN (" + pendingOpMarks(c.Kinds.size()) + ")";
    pendingOpAppend(args, c.Kinds);
  }
  if (!c.ExceptKinds.empty()) {
    cond += " AND kind NOT IN (" + pendingOpMarks(c.ExceptKinds.size()) + ")";
    pendingOpAppend(args, c.ExceptKinds);
  }
  if (c.OwnOrLapsed) {
    cond += " AND (server_id=? OR lease_until<?)";
    args.emplace_back(c.ServerID);
    args.emplace_back(c.Now);
  }
  if (!c.SkipStorages.empty()) {
    const std::string marks = pendingOpMarks(c.SkipStorages.size());
    cond += " AND storage_id NOT IN (" + marks + ") AND COALESCE(dest_storage_id, 0) NOT IN (" + marks + ")";
    for (int round = 0; round < 2; round++)
      for (int64_t id : c.SkipStorages) args.emplace_back(id);
  }
  std::optional<PendingOpClaimed> claimed;
  TRY(RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    int64_t id = 0, started = 0;
    auto st = Conn(tx, db_)
                  .QueryRow(tx,
                            "SELECT id, CASE WHEN started_at IS NULL THEN 0 ELSE 1 END FROM pending_ops WHERE " + cond +
                                " ORDER BY id ASC LIMIT 1",
                            args)
                  .Scan(id, started);
    if (!st) {
      if (base::Is(st.error(), sql::kErrNoRows)) return base::Ok();
      return st;
    }
    auto upd = TRY(Conn(tx, db_).Exec(tx,
                                      "UPDATE pending_ops SET status='running', started_at=CURRENT_TIMESTAMP, "
                                      "server_id=?, lease_until=? WHERE id=? AND status='pending'",
                                      c.ServerID, c.LeaseUntil, id));
    if (upd.rows_affected.value_or(1) > 0) claimed = PendingOpClaimed{id, started != 0};
    return base::Ok();
  }));
  return claimed;
}

base::Result<bool> Store::UpdatePendingOp(const base::Context& ctx, int64_t id, const PendingOpUpdate& u) {
  std::vector<std::string> sets;
  std::vector<sql::Value> args;
  auto set = [&](std::string_view column, sql::Value v) {
    sets.push_back(std::string(column) + "=?");
    args.push_back(std::move(v));
  };
  if (u.Status) set("status", *u.Status);
  if (u.Error) set("error", *u.Error);
  if (u.Total) set("total", *u.Total);
  if (u.DoneAll) {
    sets.push_back("done=total");
  } else if (u.Done) {
    set("done", *u.Done);
  }
  if (u.FailedAll) {
    sets.push_back("failed=total");
  } else if (u.Failed) {
    set("failed", *u.Failed);
  }
  if (u.Skipped) set("skipped", *u.Skipped);
  if (u.SourcesJSON) set("sources_json", *u.SourcesJSON);
  if (u.CursorJSON) set("cursor_json", sql::ToValue(*u.CursorJSON));
  if (u.Started) sets.push_back("started_at=CURRENT_TIMESTAMP");
  if (u.Unstarted) sets.push_back("started_at=NULL");
  if (u.Finished) sets.push_back("finished_at=CURRENT_TIMESTAMP");
  if (u.ServerID) set("server_id", *u.ServerID);
  if (u.LeaseUntil) set("lease_until", *u.LeaseUntil);
  if (sets.empty()) return false;
  std::string stmt = "UPDATE pending_ops SET " + base::Join(sets, ", ") + " WHERE id=?";
  args.emplace_back(id);
  if (u.IfStatus) {
    stmt += " AND status=?";
    args.emplace_back(*u.IfStatus);
  }
  auto res = TRY(Conn(ctx, db_).Exec(ctx, stmt, args));
  return res.rows_affected.value_or(0) > 0;
}

base::Result<void> Store::RequeuePendingOps(const base::Context& ctx, const PendingOpLapse& l) {
  // A kind that finishes once started keeps its start, so that its next run
  // knows to carry on rather than begin again.
  std::vector<sql::Value> args;
  std::string kinds;
  if (!l.KeepStarted.empty()) {
    kinds = "kind NOT IN (" + pendingOpMarks(l.KeepStarted.size()) + ") AND ";
    pendingOpAppend(args, l.KeepStarted);
  }
  std::string whose = pendingOpLapsed(l, args);
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE pending_ops SET status='pending', started_at=NULL, server_id='', lease_until=0 "
                          "WHERE status='running' AND " +
                              kinds + whose,
                          args));
  if (l.KeepStarted.empty()) return base::Ok();
  args.clear();
  pendingOpAppend(args, l.KeepStarted);
  whose = pendingOpLapsed(l, args);
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE pending_ops SET status='pending', server_id='', lease_until=0 WHERE "
                          "status='running' AND kind IN (" +
                              pendingOpMarks(l.KeepStarted.size()) + ") AND " + whose,
                          args));
  return base::Ok();
}

base::Result<void> Store::EndCancellingPendingOps(const base::Context& ctx, const PendingOpLapse& l) {
  std::vector<sql::Value> args;
  const std::string whose = pendingOpLapsed(l, args);
  TRY(Conn(ctx, db_).Exec(
      ctx,
      "UPDATE pending_ops SET status='cancelled', finished_at=CURRENT_TIMESTAMP WHERE status='cancelling' AND " + whose,
      args));
  return base::Ok();
}

base::Result<void> Store::RenewPendingOpLeases(const base::Context& ctx, std::string_view server_id, int64_t until) {
  TRY(Conn(ctx, db_).Exec(
      ctx, fmt::format("UPDATE pending_ops SET lease_until=? WHERE server_id=? AND status IN {}", kPendingOpLive),
      until, server_id));
  return base::Ok();
}

base::Result<std::optional<DataVersion>> Store::PendingOpsDataVersion(const base::Context& ctx) {
  auto conn = db_.Pin(ctx);
  if (!conn) return std::optional<DataVersion>();
  DataVersion v;
  v.Connection = conn->Serial();
  auto read = conn->ReadDataVersion(ctx);
  conn->Close();
  if (!read) {
    if (base::Is(read.error(), sql::kErrDBClosed)) return std::optional<DataVersion>();
    return base::Fail(read.error());
  }
  v.Version = *read;
  return std::optional<DataVersion>(v);
}

}  // namespace tavmo::db::sqlstore
