// Sync runs, the conflicts syncs find, and the audit log.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "lib/json/json.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

std::string RunSelect(std::string_view rest) { return fmt::format("SELECT {} FROM sync_runs {}", kSyncRunColumns, rest); }
std::string ConflictSelect(std::string_view rest) {
  return fmt::format("SELECT {} FROM sync_conflicts {}", kSyncConflictColumns, rest);
}

// The span of run ? (its start to its end, or to now while it runs), on
// conflicts of the run's storage. A missing run matches nothing.
constexpr std::string_view kRunSpan =
    "storage_id=(SELECT storage_id FROM sync_runs WHERE id=?)"
    " AND detected_at>=(SELECT started_at FROM sync_runs WHERE id=?)"
    " AND detected_at<=(SELECT COALESCE(finished_at, CURRENT_TIMESTAMP) FROM sync_runs WHERE id=?)";

}  // namespace

base::Result<model::SyncRun> Store::CreateSyncRun(const base::Context& ctx, int64_t storage_id,
                                                  std::string_view cursor_before, std::string_view server_id) {
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO sync_runs (storage_id, cursor_before, status, server_id) VALUES (?, ?, ?, ?)", storage_id,
      cursor_before, "running", server_id));
  model::SyncRun r;
  r.ID = res;
  r.StorageID = storage_id;
  r.StartedAt = base::Now();
  r.CursorBefore = std::string(cursor_before);
  r.Status = "running";
  return r;
}

base::Result<void> Store::FinishSyncRun(const base::Context& ctx, int64_t run_id, std::string_view cursor_after,
                                        int64_t seen, int64_t added, int64_t updated, int64_t deleted,
                                        std::string_view status, std::string_view error) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          fmt::format("UPDATE sync_runs SET finished_at={}, cursor_after=?, seen_count=?, added=?,"
                                      " updated=?, deleted=?, status=?, error=? WHERE id=?",
                                      mysql() ? "CURRENT_TIMESTAMP(6)" : "CURRENT_TIMESTAMP"),
                          cursor_after, seen, added, updated, deleted, status, error, run_id));
  return base::Ok();
}

// Only the server's own runs, and those of releases that did not record a
// server: other servers sharing the catalogue may be running theirs.
base::Result<int64_t> Store::AbortUnfinishedSyncRuns(const base::Context& ctx, std::string_view server_id,
                                                     std::string_view error) {
  auto res = TRY(Conn(ctx, db_).Exec(ctx,
                                     fmt::format("UPDATE sync_runs SET status='aborted', finished_at={}, error=?"
                                                 " WHERE finished_at IS NULL AND server_id IN (?, '')",
                                                 mysql() ? "CURRENT_TIMESTAMP(6)" : "CURRENT_TIMESTAMP"),
                                     error, server_id));
  return res.RowsAffected();
}

base::Result<model::SyncRun> Store::GetSyncRun(const base::Context& ctx, int64_t run_id) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, RunSelect("WHERE id=?"), run_id);
  return ScanSyncRun(row);
}

base::Result<model::SyncRun> Store::GetLastSyncRun(const base::Context& ctx, int64_t storage_id) {
  sql::Row row =
      Conn(ctx, db_).QueryRow(ctx, RunSelect("WHERE storage_id=? ORDER BY started_at DESC, id DESC LIMIT 1"), storage_id);
  return ScanSyncRun(row);
}

base::Result<model::SyncRun> Store::GetLastSyncRunByStatus(const base::Context& ctx, int64_t storage_id,
                                                           std::string_view status) {
  sql::Row row = Conn(ctx, db_).QueryRow(
      ctx,
      RunSelect("WHERE storage_id=? AND status=? AND finished_at IS NOT NULL ORDER BY started_at DESC, id DESC LIMIT 1"),
      storage_id, status);
  return ScanSyncRun(row);
}

base::Result<std::vector<model::SyncRun>> Store::ListSyncRuns(const base::Context& ctx, int64_t storage_id,
                                                              int64_t limit) {
  if (limit <= 0) limit = 50;
  auto rows = TRY(Conn(ctx, db_).Query(ctx, RunSelect("WHERE storage_id=? ORDER BY started_at DESC, id DESC LIMIT ?"),
                                       storage_id, limit));
  return CollectRows(rows, &ScanSyncRun);
}

base::Result<Page<model::SyncRun>> Store::ListSyncRunsAcrossAll(const base::Context& ctx, int64_t storage_id,
                                                                std::string_view status, int64_t limit,
                                                                int64_t offset) {
  std::string where = "WHERE started_at>=?";
  std::vector<sql::Value> args{sql::Value(base::FormatCatalogue(base::Now() - std::chrono::hours(120)))};
  if (storage_id > 0) {
    where += " AND storage_id=?";
    args.emplace_back(storage_id);
  }
  if (!status.empty()) {
    where += " AND status=?";
    args.emplace_back(std::string(status));
  }
  Page<model::SyncRun> page;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) FROM sync_runs " + where, args).Scan(page.Total));
  if (limit <= 0) limit = 50;
  if (offset < 0) offset = 0;
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto rows = TRY(Conn(ctx, db_).Query(ctx, RunSelect(where + " ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?"), args));
  page.Items = TRY(CollectRows(rows, &ScanSyncRun));
  return page;
}

base::Result<int64_t> Store::CountQueueDepth(const base::Context& ctx) {
  int64_t n = 0;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) FROM sync_runs WHERE status='running'").Scan(n));
  return n;
}

base::Result<void> Store::CreateSyncConflict(const base::Context& ctx, const model::SyncConflict& c) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "INSERT INTO sync_conflicts (node_id, storage_id, storage_key, db_etag, backend_etag,"
                          " db_mtime, backend_mtime) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          c.NodeID, c.StorageID, c.StorageKey, c.DBEtag, c.BackendEtag, c.DBMtime, c.BackendMtime));
  return base::Ok();
}

base::Result<void> Store::ResolveConflict(const base::Context& ctx, int64_t conflict_id, std::string_view resolution) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE sync_conflicts SET resolved_at=CURRENT_TIMESTAMP, resolution=? WHERE id=?",
                          resolution, conflict_id));
  return base::Ok();
}

base::Result<std::vector<model::SyncConflict>> Store::ListUnresolvedConflicts(const base::Context& ctx) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx, ConflictSelect("WHERE resolved_at IS NULL ORDER BY detected_at DESC, id DESC")));
  return ScanSyncConflicts(rows);
}

base::Result<std::vector<model::SyncConflict>> Store::ListConflictsByStorage(const base::Context& ctx,
                                                                             int64_t storage_id, int64_t limit) {
  if (limit <= 0) limit = 100;
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx, ConflictSelect("WHERE storage_id=? ORDER BY detected_at DESC, id DESC LIMIT ?"), storage_id, limit));
  return ScanSyncConflicts(rows);
}

base::Result<std::vector<model::SyncConflict>> Store::ListSyncConflictsByStorage(const base::Context& ctx,
                                                                                 int64_t storage_id, int64_t limit) {
  if (limit < 1 || limit > 1000) limit = 100;
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx, ConflictSelect("WHERE storage_id=? AND resolved_at IS NULL ORDER BY detected_at DESC, id DESC LIMIT ?"),
      storage_id, limit));
  return ScanSyncConflicts(rows);
}

base::Result<std::vector<model::SyncConflict>> Store::ListSyncConflictsByRun(const base::Context& ctx,
                                                                             int64_t run_id) {
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx, ConflictSelect(fmt::format("WHERE {} ORDER BY detected_at DESC, id DESC LIMIT 500", kRunSpan)), run_id, run_id,
      run_id));
  return ScanSyncConflicts(rows);
}

base::Result<int64_t> Store::CountSyncConflictsByRun(const base::Context& ctx, int64_t run_id) {
  int64_t n = 0;
  TRY(Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM sync_conflicts WHERE {}", kRunSpan), run_id, run_id, run_id).Scan(n));
  return n;
}

base::Result<void> Store::InsertAuditEntry(const base::Context& ctx, const model::AuditEntry& e) {
  // Metadata is an object kept as JSON text: none is "null", text that is
  // no JSON object is stored as empty text.
  std::string meta = "null";
  if (!e.Metadata.text.empty()) {
    auto j = nlohmann::json::parse(e.Metadata.text, nullptr, false);
    if (j.is_object()) meta = json::Dump(j);
    else if (!j.is_null()) meta.clear();
  }
  if (meta.empty() && postgres()) meta = "null";  // a JSONB column holds only JSON
  TRY(Conn(ctx, db_).Exec(ctx,
                          "INSERT INTO audit_log (user_id, action, target_type, target_id, metadata_json, ip)"
                          " VALUES (?, ?, ?, ?, ?, ?)",
                          e.UserID, e.Action, e.TargetType, e.TargetID, meta, e.IP));
  return base::Ok();
}

base::Result<std::vector<model::AuditEntry>> Store::ListAuditRecent(const base::Context& ctx, int64_t limit) {
  if (limit <= 0) limit = 100;
  auto rows = TRY(Conn(ctx, db_).Query(ctx,
                                       "SELECT id, user_id, action, COALESCE(target_type, ''), COALESCE(target_id, ''),"
                                       " metadata_json, COALESCE(ip, ''), created_at FROM audit_log"
                                       " ORDER BY created_at DESC, id DESC LIMIT ?",
                                       limit));
  std::vector<model::AuditEntry> out;
  while (rows.Next()) {
    model::AuditEntry e;
    std::optional<std::string> meta;
    TRY(rows.Scan(e.ID, e.UserID, e.Action, e.TargetType, e.TargetID, meta, e.IP, e.CreatedAt));
    if (meta) {
      // Only an object is metadata; null, empty or broken text leaves none.
      auto j = nlohmann::json::parse(*meta, nullptr, false);
      if (j.is_object()) e.Metadata.text = std::move(*meta);
    }
    out.push_back(std::move(e));
  }
  TRY(rows.Err());
  return out;
}

}  // namespace tavmo::db::sqlstore
