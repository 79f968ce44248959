// Replica rules, failures, the status report and the settings; the initial
// copies and links are answered by the shared components.
#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/replica_copies.h"
#include "catalogue/db/tx.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kReplicaRuleSelect =
    "SELECT id, path_pattern, mode, priority, enabled, description, created_at, updated_at FROM replica_rules";
constexpr std::string_view kReplicaFailureColumns =
    "id, storage_id, path, op, error_code, error_msg, attempts, last_attempt_at, resolved_at";

base::Result<model::ReplicaRule> scanReplicaRule(sql::RowScanner& row) {
  model::ReplicaRule r;
  int64_t enabled = 0;
  TRY(row.Scan(r.ID, r.PathPattern, r.Mode, r.Priority, enabled, r.Description, r.CreatedAt, r.UpdatedAt));
  r.Enabled = enabled != 0;
  return r;
}

base::Result<model::ReplicaFailure> scanReplicaFailure(sql::RowScanner& row) {
  model::ReplicaFailure f;
  TRY(row.Scan(f.ID, f.StorageID, f.Path, f.Op, f.ErrorCode, f.ErrorMsg, f.Attempts, f.LastAttemptAt, f.ResolvedAt));
  return f;
}

base::Status validateReplicaRule(const model::ReplicaRuleInput* in) {
  if (in == nullptr) return base::Fail("nil rule");
  if (in->PathPattern.empty()) return base::Fail("path_pattern required");
  if (in->Mode != "mirror" && in->Mode != "append_only" && in->Mode != "skip")
    return base::Fail(base::Errorf("invalid mode {} (mirror | append_only | skip)", base::Quote(in->Mode)));
  return base::Ok();
}

// SQLite and MySQL both take "?" marks: the components need only the handle.
ReplicaInitialCopySQL replicaCopySQL(const Store& s) { return ReplicaInitialCopySQL{s.db(), {}}; }
ReplicaLinkSQL replicaLinkSQL(const Store& s) { return ReplicaLinkSQL{s.db(), {}}; }

}  // namespace

base::Result<std::vector<model::ReplicaRule>> Store::ListReplicaRules(const base::Context& ctx) {
  auto rows = Conn(ctx, db_).Query(ctx, fmt::format("{} ORDER BY priority, id", kReplicaRuleSelect));
  if (!rows) return base::Fail(base::Wrap(rows.error(), "sqlite: list replica rules"));
  return CollectRows(*rows, &scanReplicaRule);
}

base::Result<model::ReplicaRule> Store::GetReplicaRule(const base::Context& ctx, int64_t id) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, fmt::format("{} WHERE id=?", kReplicaRuleSelect), id);
  return scanReplicaRule(row);
}

base::Result<model::ReplicaRule> Store::CreateReplicaRule(const base::Context& ctx,
                                                          const model::ReplicaRuleInput& input) {
  TRY(validateReplicaRule(&input));
  auto res = InsertID(ctx, *this, "INSERT INTO replica_rules (path_pattern, mode, priority, enabled, description,"
      " created_at, updated_at) VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      input.PathPattern, input.Mode, input.Priority, int64_t{input.Enabled ? 1 : 0}, input.Description);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: create replica rule"));
  return GetReplicaRule(ctx, *res);
}

base::Result<model::ReplicaRule> Store::UpdateReplicaRule(const base::Context& ctx, int64_t id,
                                                          const model::ReplicaRuleInput& input) {
  TRY(validateReplicaRule(&input));
  auto res = Conn(ctx, db_).Exec(
      ctx,
      "UPDATE replica_rules SET path_pattern=?, mode=?, priority=?, enabled=?, description=?,"
      " updated_at=CURRENT_TIMESTAMP WHERE id=?",
      input.PathPattern, input.Mode, input.Priority, int64_t{input.Enabled ? 1 : 0}, input.Description, id);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: update replica rule"));
  if (TRY(res->RowsAffected()) == 0) {
    // Engines that count only changed rows report 0 for an update that
    // writes the stored values: only a missing row is the no-rows error.
    int64_t n = 0;
    TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) FROM replica_rules WHERE id=?", id).Scan(n));
    if (n == 0) return base::Fail(sql::kErrNoRows);
  }
  return GetReplicaRule(ctx, id);
}

base::Result<void> Store::DeleteReplicaRule(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM replica_rules WHERE id=?", id));
  return base::Ok();
}

base::Result<void> Store::UpsertReplicaFailure(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                               std::string_view op, std::string_view error_code,
                                               std::string_view error_msg) {
  auto res = Conn(ctx, db_).Exec(
      ctx,
      Upsert("INSERT INTO replica_failures (storage_id, path, op, error_code, error_msg, attempts, last_attempt_at,"
             " resolved_at) VALUES (?, ?, ?, ?, ?, 1, CURRENT_TIMESTAMP, NULL)"
             " ON CONFLICT (storage_id, path, op) DO UPDATE SET error_code=excluded.error_code,"
             " error_msg=excluded.error_msg, attempts=replica_failures.attempts+1, last_attempt_at=CURRENT_TIMESTAMP, resolved_at=NULL"),
      storage_id, path, op, error_code, error_msg);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: upsert replica failure"));
  return base::Ok();
}

base::Result<void> Store::ResolveReplicaFailure(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                                std::string_view op) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE replica_failures SET resolved_at=CURRENT_TIMESTAMP"
                          " WHERE storage_id=? AND path=? AND op=? AND resolved_at IS NULL",
                          storage_id, path, op));
  return base::Ok();
}

base::Result<Page<model::ReplicaFailure>> Store::ListReplicaFailures(const base::Context& ctx, bool open_only,
                                                                     int64_t limit, int64_t offset) {
  std::string_view where = open_only ? " WHERE resolved_at IS NULL" : "";
  Page<model::ReplicaFailure> page;
  auto st =
      Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM replica_failures{}", where)).Scan(page.Total);
  if (!st) return base::Fail(base::Wrap(st.error(), "sqlite: count replica failures"));
  if (limit < 1 || limit > 1000) limit = 100;
  if (offset < 0) offset = 0;
  auto rows = Conn(ctx, db_).Query(
      ctx,
      fmt::format("SELECT {} FROM replica_failures{} ORDER BY last_attempt_at DESC, id DESC LIMIT ? OFFSET ?",
                  kReplicaFailureColumns, where),
      limit, offset);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "sqlite: list replica failures"));
  page.Items = TRY(CollectRows(*rows, &scanReplicaFailure));
  return page;
}

base::Result<int64_t> Store::CountUnresolvedReplicaFailures(const base::Context& ctx) {
  int64_t n = 0;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT COUNT(*) FROM replica_failures WHERE resolved_at IS NULL").Scan(n));
  return n;
}

base::Result<int64_t> Store::CountRecentlyResolvedReplicaFailures(const base::Context& ctx, Time since) {
  int64_t n = 0;
  TRY(Conn(ctx, db_)
          .QueryRow(ctx, "SELECT COUNT(*) FROM replica_failures WHERE resolved_at IS NOT NULL AND resolved_at>=?",
                    since)
          .Scan(n));
  return n;
}

base::Result<void> Store::UpsertReplicaStatusReport(const base::Context& ctx, int64_t total_files, int64_t failed_count,
                                                    int64_t repaired_count, std::string_view summary_json) {
  auto res = Conn(ctx, db_).Exec(
      ctx,
      Upsert("INSERT INTO replica_status_reports (id, generated_at, total_files, failed_count, repaired_count,"
             " summary_json) VALUES (1, CURRENT_TIMESTAMP, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET"
             " generated_at=excluded.generated_at, total_files=excluded.total_files,"
             " failed_count=excluded.failed_count, repaired_count=excluded.repaired_count,"
             " summary_json=excluded.summary_json"),
      total_files, failed_count, repaired_count, summary_json.empty() ? std::string_view("{}") : summary_json);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: upsert replica status report"));
  return base::Ok();
}

base::Result<std::optional<model::ReplicaStatusReport>> Store::GetReplicaStatusReport(const base::Context& ctx) {
  model::ReplicaStatusReport r;
  std::string summary;
  auto st = Conn(ctx, db_)
                .QueryRow(ctx,
                          "SELECT generated_at, total_files, failed_count, repaired_count, summary_json"
                          " FROM replica_status_reports WHERE id=1")
                .Scan(r.GeneratedAt, r.TotalFiles, r.FailedCount, r.RepairedCount, summary);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<model::ReplicaStatusReport>();
    return base::Fail(base::Wrap(st.error(), "sqlite: get replica status report"));
  }
  r.SummaryJSON.text = summary.empty() ? "{}" : summary;
  return std::optional<model::ReplicaStatusReport>(std::move(r));
}

base::Result<model::ReplicaSettings> Store::GetReplicaSettings(const base::Context& ctx) {
  model::ReplicaSettings s;
  int64_t enabled = 0;
  auto st = Conn(ctx, db_)
                .QueryRow(ctx, "SELECT report_cron, report_enabled, default_mode FROM replica_settings WHERE id=1")
                .Scan(s.ReportCron, enabled, s.DefaultMode);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return model::ReplicaSettings{"", false, "mirror"};
    return base::Fail(base::Wrap(st.error(), "sqlite: get replica settings"));
  }
  s.ReportEnabled = enabled != 0;
  return s;
}

base::Result<void> Store::UpsertReplicaSettings(const base::Context& ctx, model::ReplicaSettings& settings) {
  if (settings.DefaultMode.empty()) settings.DefaultMode = "mirror";
  auto res = Conn(ctx, db_).Exec(
      ctx,
      Upsert("INSERT INTO replica_settings (id, report_cron, report_enabled, default_mode, updated_at)"
             " VALUES (1, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT (id) DO UPDATE SET"
             " report_cron=excluded.report_cron, report_enabled=excluded.report_enabled,"
             " default_mode=excluded.default_mode, updated_at=excluded.updated_at"),
      settings.ReportCron, int64_t{settings.ReportEnabled ? 1 : 0}, settings.DefaultMode);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: upsert replica settings"));
  return base::Ok();
}

base::Result<std::optional<model::ReplicaInitialCopy>> Store::GetReplicaInitialCopy(const base::Context& ctx,
                                                                                    int64_t storage_id) {
  return replicaCopySQL(*this).GetReplicaInitialCopy(ctx, storage_id);
}
base::Result<std::vector<model::ReplicaInitialCopy>> Store::ListReplicaInitialCopies(const base::Context& ctx) {
  return replicaCopySQL(*this).ListReplicaInitialCopies(ctx);
}
base::Result<StartedCopy> Store::StartReplicaInitialCopy(const base::Context& ctx, int64_t storage_id,
                                                         int64_t target_id, int64_t now_unix, bool restart) {
  return replicaCopySQL(*this).StartReplicaInitialCopy(ctx, storage_id, target_id, now_unix, restart);
}
base::Result<bool> Store::ClaimReplicaInitialCopy(const base::Context& ctx, int64_t storage_id, int64_t target_id,
                                                  std::string_view owner, int64_t now_unix, int64_t lease_until_unix) {
  return replicaCopySQL(*this).ClaimReplicaInitialCopy(ctx, storage_id, target_id, owner, now_unix, lease_until_unix);
}
base::Result<bool> Store::SaveReplicaInitialCopy(const base::Context& ctx, const model::ReplicaInitialCopy& copy,
                                                 std::string_view owner) {
  return replicaCopySQL(*this).SaveReplicaInitialCopy(ctx, &copy, owner);
}
base::Result<void> Store::DeleteReplicaInitialCopy(const base::Context& ctx, int64_t storage_id) {
  return replicaCopySQL(*this).DeleteReplicaInitialCopy(ctx, storage_id);
}
base::Result<std::optional<model::ReplicaLink>> Store::GetReplicaLink(const base::Context& ctx, int64_t storage_id) {
  return replicaLinkSQL(*this).GetReplicaLink(ctx, storage_id);
}
base::Result<std::vector<model::ReplicaLink>> Store::ListReplicaLinks(const base::Context& ctx) {
  return replicaLinkSQL(*this).ListReplicaLinks(ctx);
}
base::Result<void> Store::PutReplicaLink(const base::Context& ctx, const model::ReplicaLink& link) {
  return replicaLinkSQL(*this).PutReplicaLink(ctx, &link);
}
base::Result<void> Store::DeleteReplicaLink(const base::Context& ctx, int64_t storage_id) {
  return replicaLinkSQL(*this).DeleteReplicaLink(ctx, storage_id);
}

}  // namespace tavmo::db::sqlstore
