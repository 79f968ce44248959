// The rows that belong to an app plug-in beside its own: job updates,
// signing keys, per-file state listings, file locks, the schedule and the
// versions an upgrade replaced.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "catalogue/db/sqlstore/plugin_rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kSigningKeyColumns =
    "id, tenant_id, plugin_id, purpose, subject, cert_pem, key_sealed, created_at, expires_at, destroyed_at,"
    " retired_at";
constexpr std::string_view kAppLockColumns =
    "storage_id, path_hash, rel, plugin_id, plugin_name, reason, `until`, created_by, created_at";
constexpr std::string_view kScheduleColumns =
    "plugin_id, `key`, due_at, action_id, storage_id, paths_json, params_json, status, attempts, claimed_by,"
    " claimed_at, job_id, error, created_at, updated_at";
constexpr std::string_view kAppVersionColumns =
    "id, plugin_id, version, manifest_json, wasm_path, sha256, ui_sha256, permissions_json, source, source_url,"
    " manifest_url, signed, signature, dir, replaced_by, replaced_at";
constexpr int64_t kStateFilesDefault = 200;
constexpr int64_t kStateFilesMax = 500;
constexpr size_t kStateKeysBatch = 400;
constexpr size_t kStateKeysPerHash = 32;
constexpr int64_t kDueItemsDefault = 100;

base::Result<model::AppPluginSigningKey> scanSigningKey(sql::RowScanner& row) {
  model::AppPluginSigningKey k;
  TRY(row.Scan(k.ID, k.TenantID, k.PluginID, k.Purpose, k.Subject, k.CertPEM, k.KeySealed, k.CreatedAt, k.ExpiresAt,
               k.DestroyedAt, k.RetiredAt));
  return k;
}

base::Result<model::AppPluginLock> scanAppLock(sql::RowScanner& row) {
  model::AppPluginLock l;
  TRY(row.Scan(l.StorageID, l.PathHash, l.Rel, l.PluginID, l.PluginName, l.Reason, l.Until, l.CreatedBy, l.CreatedAt));
  return l;
}

base::Result<model::AppPluginScheduleItem> scanScheduleItem(sql::RowScanner& row) {
  model::AppPluginScheduleItem i;
  TRY(row.Scan(i.PluginID, i.Key, i.DueAt, i.ActionID, i.StorageID, i.PathsJSON, i.ParamsJSON, i.Status, i.Attempts,
               i.ClaimedBy, i.ClaimedAt, i.JobID, i.Error, i.CreatedAt, i.UpdatedAt));
  return i;
}

base::Result<model::AppPluginVersion> scanAppVersion(sql::RowScanner& row) {
  model::AppPluginVersion v;
  TRY(row.Scan(v.ID, v.PluginID, v.Version, v.ManifestJSON, v.WasmPath, v.SHA256, v.UISHA256, v.PermissionsJSON,
               v.Source, v.SourceURL, v.ManifestURL, v.Signed, v.Signature, v.Dir, v.ReplacedBy, v.ReplacedAt));
  return v;
}

// A signing key read by a statement that may find none.
base::Result<std::optional<model::AppPluginSigningKey>> optionalSigningKey(base::Result<model::AppPluginSigningKey> k) {
  if (!k) {
    if (base::Is(k.error(), sql::kErrNoRows)) return std::optional<model::AppPluginSigningKey>();
    return base::Fail(k.error());
  }
  return std::optional<model::AppPluginSigningKey>(std::move(*k));
}

sql::Value recordsOptID(const std::optional<int64_t>& v) { return v ? sql::Value(*v) : sql::Value(); }

}  // namespace

// ---- jobs ------------------------------------------------------------------------

base::Result<void> Store::SetAppPluginJobOp(const base::Context& ctx, std::string_view job_id, int64_t op_id) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE app_plugin_jobs SET op_id=? WHERE id=?", op_id, job_id));
  return base::Ok();
}

base::Result<void> Store::UpdateAppPluginJob(const base::Context& ctx, const model::AppPluginJob& j) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE app_plugin_jobs SET op_id=COALESCE(?, op_id), status=?, message=?, outputs_json=?,"
                          " error=?, finished_at=? WHERE id=?",
                          recordsOptID(j.OpID), j.Status, j.Message, PluginDocOr(j.OutputsJSON, "[]"), j.Error,
                          CatalogueTime(j.FinishedAt), j.ID));
  return base::Ok();
}

// ---- signing keys ----------------------------------------------------------------

base::Result<void> Store::CreateAppPluginSigningKey(const base::Context& ctx, const model::AppPluginSigningKey& k) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "INSERT INTO app_plugin_signing_keys (id, tenant_id, plugin_id, purpose, subject, cert_pem,"
                          " key_sealed, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          k.ID, k.TenantID, k.PluginID, k.Purpose, k.Subject, k.CertPEM, k.KeySealed,
                          CatalogueTime(k.ExpiresAt)));
  return base::Ok();
}

base::Result<model::AppPluginSigningKey> Store::GetAppPluginSigningKey(const base::Context& ctx, std::string_view id) {
  sql::Row row = Conn(ctx, db_).QueryRow(
      ctx, fmt::format("SELECT {} FROM app_plugin_signing_keys WHERE id=?", kSigningKeyColumns), id);
  return scanSigningKey(row);
}

base::Result<std::optional<model::AppPluginSigningKey>> Store::GetAppPluginSigningCA(const base::Context& ctx,
                                                                                     int64_t tenant_id) {
  sql::Row row = Conn(ctx, db_).QueryRow(
      ctx,
      fmt::format("SELECT {} FROM app_plugin_signing_keys WHERE tenant_id=? AND purpose='ca' AND retired_at IS NULL"
                  " AND destroyed_at IS NULL ORDER BY created_at DESC, id DESC LIMIT 1",
                  kSigningKeyColumns),
      tenant_id);
  return optionalSigningKey(scanSigningKey(row));
}

base::Result<std::optional<model::AppPluginSigningKey>> Store::GetAppPluginSealKey(const base::Context& ctx,
                                                                                   int64_t tenant_id,
                                                                                   int64_t plugin_id) {
  sql::Row row = Conn(ctx, db_).QueryRow(
      ctx,
      fmt::format("SELECT {} FROM app_plugin_signing_keys WHERE tenant_id=? AND plugin_id=? AND purpose='platform'"
                  " AND destroyed_at IS NULL ORDER BY created_at DESC, id DESC LIMIT 1",
                  kSigningKeyColumns),
      tenant_id, plugin_id);
  return optionalSigningKey(scanSigningKey(row));
}

base::Result<void> Store::RetireAppPluginSigningCA(const base::Context& ctx, int64_t tenant_id) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE app_plugin_signing_keys SET retired_at=CURRENT_TIMESTAMP"
                          " WHERE tenant_id=? AND purpose='ca' AND retired_at IS NULL",
                          tenant_id));
  return base::Ok();
}

base::Result<std::vector<model::AppPluginSigningKey>> Store::ListAppPluginSigningCAs(const base::Context& ctx,
                                                                                     int64_t tenant_id) {
  return CollectScanned<model::AppPluginSigningKey>(
      Conn(ctx, db_).Query(ctx,
                           fmt::format("SELECT {} FROM app_plugin_signing_keys WHERE tenant_id=? AND purpose='ca'"
                                       " ORDER BY created_at DESC, id DESC",
                                       kSigningKeyColumns),
                           tenant_id),
      &scanSigningKey);
}

base::Result<void> Store::DestroyAppPluginSigningKey(const base::Context& ctx, std::string_view id) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE app_plugin_signing_keys SET key_sealed='', destroyed_at=CURRENT_TIMESTAMP"
                          " WHERE id=? AND destroyed_at IS NULL",
                          id));
  return base::Ok();
}

// ---- per-file state listings -------------------------------------------------------

base::Result<std::vector<model::AppPluginStateFile>> Store::ListAppPluginStateFiles(const base::Context& ctx,
                                                                                    int64_t plugin_id,
                                                                                    std::string_view key, int64_t limit,
                                                                                    int64_t offset) {
  std::string stmt =
      "SELECT s.storage_id, st.name, s.rel, s.`key`, s.value FROM app_plugin_state s"
      " JOIN storages st ON st.id=s.storage_id"
      " LEFT JOIN nodes n ON n.storage_id=s.storage_id AND n.path_hash=s.path_hash"
      " WHERE s.plugin_id=? AND s.rel<>'' AND (n.id IS NULL OR n.deleted_at IS NULL)";
  std::vector<sql::Value> args{sql::Value(plugin_id)};
  if (!key.empty()) {
    stmt += " AND s.`key`=?";
    args.emplace_back(std::string(key));
  }
  stmt += " ORDER BY s.rel, s.storage_id, s.`key` LIMIT ? OFFSET ?";
  args.emplace_back(limit >= 1 && limit <= kStateFilesMax ? limit : kStateFilesDefault);
  args.emplace_back(std::max<int64_t>(offset, 0));
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt, args));
  std::vector<model::AppPluginStateFile> out;
  while (rows.Next()) {
    model::AppPluginStateFile f;
    TRY(rows.Scan(f.StorageID, f.StorageName, f.Path, f.Key, f.Value));
    auto slash = f.Path.rfind('/');
    f.Name = slash == std::string::npos ? f.Path : f.Path.substr(slash + 1);
    out.push_back(std::move(f));
  }
  TRY(rows.Err());
  return out;
}

base::Result<NameMap<Strings>> Store::ListAppPluginStateKeys(const base::Context& ctx, int64_t storage_id,
                                                             const Strings& path_hashes) {
  NameMap<Strings> out;
  for (size_t start = 0; start < path_hashes.size(); start += kStateKeysBatch) {
    const size_t end = std::min(path_hashes.size(), start + kStateKeysBatch);
    std::string marks;
    std::vector<sql::Value> args{sql::Value(storage_id)};
    for (size_t i = start; i < end; ++i) {
      marks += i == start ? "?" : ",?";
      args.emplace_back(path_hashes[i]);
    }
    auto rows = TRY(Conn(ctx, db_).Query(ctx,
                                         "SELECT s.path_hash, p.name, s.`key` FROM app_plugin_state s"
                                         " JOIN app_plugins p ON p.id=s.plugin_id"
                                         " WHERE s.storage_id=? AND s.path_hash IN (" +
                                             marks + ")",
                                         args));
    while (rows.Next()) {
      std::string hash, plugin, key;
      TRY(rows.Scan(hash, plugin, key));
      Strings& list = out[hash];
      if (list.size() < kStateKeysPerHash) list.push_back(plugin + ":" + key);
    }
    TRY(rows.Err());
  }
  return out;
}

// ---- locks -----------------------------------------------------------------------

base::Result<void> Store::PutAppPluginLock(const base::Context& ctx, const model::AppPluginLock& l) {
  return PluginOwnTx(ctx, db_, [&](const sql::Tx& tx) -> base::Status {
    TRY(tx.Exec(ctx, "DELETE FROM app_plugin_locks WHERE storage_id=? AND path_hash=?", l.StorageID, l.PathHash));
    TRY(tx.Exec(ctx,
                "INSERT INTO app_plugin_locks (storage_id, path_hash, rel, plugin_id, plugin_name, reason, `until`,"
                " created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
                l.StorageID, l.PathHash, l.Rel, l.PluginID, l.PluginName, l.Reason, CatalogueTime(l.Until),
                recordsOptID(l.CreatedBy)));
    return base::Ok();
  });
}

base::Result<std::optional<model::AppPluginLock>> Store::GetAppPluginLock(const base::Context& ctx, int64_t storage_id,
                                                                          std::string_view path_hash) {
  sql::Row row = Conn(ctx, db_).QueryRow(
      ctx, fmt::format("SELECT {} FROM app_plugin_locks WHERE storage_id=? AND path_hash=?", kAppLockColumns),
      storage_id, path_hash);
  auto l = scanAppLock(row);
  if (!l) {
    if (base::Is(l.error(), sql::kErrNoRows)) return std::optional<model::AppPluginLock>();
    return base::Fail(l.error());
  }
  return std::optional<model::AppPluginLock>(std::move(*l));
}

base::Result<std::vector<model::AppPluginLock>> Store::ListAppPluginLocks(const base::Context& ctx,
                                                                          int64_t storage_id) {
  if (storage_id <= 0)
    return CollectScanned<model::AppPluginLock>(
        Conn(ctx, db_).Query(ctx, fmt::format("SELECT {} FROM app_plugin_locks ORDER BY created_at", kAppLockColumns)),
        &scanAppLock);
  return CollectScanned<model::AppPluginLock>(
      Conn(ctx, db_).Query(
          ctx, fmt::format("SELECT {} FROM app_plugin_locks WHERE storage_id=? ORDER BY created_at", kAppLockColumns),
          storage_id),
      &scanAppLock);
}

base::Result<void> Store::DeleteAppPluginLock(const base::Context& ctx, int64_t storage_id,
                                              std::string_view path_hash) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM app_plugin_locks WHERE storage_id=? AND path_hash=?", storage_id,
                          path_hash));
  return base::Ok();
}

base::Result<int64_t> Store::DeleteExpiredAppPluginLocks(const base::Context& ctx, Time now) {
  auto res = TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM app_plugin_locks WHERE `until` IS NOT NULL AND `until`<?",
                                     CatalogueTime(now)));
  return res.RowsAffected();
}

// ---- schedule --------------------------------------------------------------------

base::Result<void> Store::PutAppPluginScheduleItem(const base::Context& ctx, const model::AppPluginScheduleItem& i) {
  return PluginOwnTx(ctx, db_, [&](const sql::Tx& tx) -> base::Status {
    std::string status;
    auto st =
        tx.QueryRow(ctx, "SELECT status FROM app_plugin_schedule WHERE plugin_id=? AND `key`=?", i.PluginID, i.Key)
            .Scan(status);
    if (st) {
      // A claimed item is never moved from under its runner.
      if (status == "running") return base::Ok();
      TRY(tx.Exec(ctx, "DELETE FROM app_plugin_schedule WHERE plugin_id=? AND `key`=?", i.PluginID, i.Key));
    } else if (!base::Is(st.error(), sql::kErrNoRows)) {
      return base::Fail(st.error());
    }
    const sql::Value now = CatalogueTime(base::Now());
    TRY(tx.Exec(ctx,
                "INSERT INTO app_plugin_schedule (plugin_id, `key`, due_at, action_id, storage_id, paths_json,"
                " params_json, status, attempts, claimed_by, job_id, error, created_at, updated_at)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, '', '', '', ?, ?)",
                i.PluginID, i.Key, CatalogueTime(i.DueAt), i.ActionID, i.StorageID, PluginDocOr(i.PathsJSON, "[]"),
                PluginDocOr(i.ParamsJSON, "{}"), i.Status.empty() ? std::string("due") : i.Status, now, now));
    return base::Ok();
  });
}

base::Result<bool> Store::ClaimAppPluginScheduleItem(const base::Context& ctx, int64_t plugin_id, std::string_view key,
                                                     std::string_view claimer, Time now) {
  const sql::Value at = CatalogueTime(now);
  return Claimed(Conn(ctx, db_).Exec(ctx,
                                     "UPDATE app_plugin_schedule SET status='running', claimed_by=?, claimed_at=?,"
                                     " attempts=attempts+1, updated_at=? WHERE plugin_id=? AND `key`=?"
                                     " AND status='due' AND due_at<=?",
                                     claimer, at, at, plugin_id, key, at));
}

base::Result<void> Store::FinishAppPluginScheduleItem(const base::Context& ctx, int64_t plugin_id, std::string_view key,
                                                      std::string_view status, std::string_view job_id,
                                                      std::string_view error, OptTime next_due) {
  const sql::Value now = CatalogueTime(base::Now());
  if (next_due) {
    TRY(Conn(ctx, db_).Exec(ctx,
                            "UPDATE app_plugin_schedule SET status='due', due_at=?, claimed_by='', claimed_at=NULL,"
                            " job_id=?, error=?, updated_at=? WHERE plugin_id=? AND `key`=?",
                            CatalogueTime(next_due), job_id, error, now, plugin_id, key));
  } else {
    TRY(Conn(ctx, db_).Exec(ctx,
                            "UPDATE app_plugin_schedule SET status=?, job_id=?, error=?, updated_at=?"
                            " WHERE plugin_id=? AND `key`=?",
                            status, job_id, error, now, plugin_id, key));
  }
  return base::Ok();
}

base::Result<std::vector<model::AppPluginScheduleItem>> Store::DueAppPluginScheduleItems(const base::Context& ctx,
                                                                                         Time now, int64_t limit) {
  return CollectScanned<model::AppPluginScheduleItem>(
      Conn(ctx, db_).Query(ctx,
                           fmt::format("SELECT {} FROM app_plugin_schedule WHERE status='due' AND due_at<=?"
                                       " ORDER BY due_at, plugin_id, `key` LIMIT ?",
                                       kScheduleColumns),
                           CatalogueTime(now), limit > 0 ? limit : kDueItemsDefault),
      &scanScheduleItem);
}

base::Result<OptTime> Store::NextAppPluginScheduleDue(const base::Context& ctx) {
  OptTime next;
  TRY(Conn(ctx, db_).QueryRow(ctx, "SELECT MIN(due_at) FROM app_plugin_schedule WHERE status='due'").Scan(next));
  return next;
}

base::Result<std::vector<model::AppPluginScheduleItem>> Store::ListAppPluginScheduleItems(const base::Context& ctx,
                                                                                          int64_t plugin_id) {
  return CollectScanned<model::AppPluginScheduleItem>(
      Conn(ctx, db_).Query(
          ctx,
          fmt::format("SELECT {} FROM app_plugin_schedule WHERE plugin_id=? ORDER BY due_at, `key`", kScheduleColumns),
          plugin_id),
      &scanScheduleItem);
}

base::Result<int64_t> Store::ReapAppPluginScheduleItems(const base::Context& ctx, Time before) {
  auto res = TRY(Conn(ctx, db_).Exec(ctx,
                                     "DELETE FROM app_plugin_schedule WHERE status IN ('queued', 'failed', 'skipped')"
                                     " AND due_at<?",
                                     CatalogueTime(before)));
  return res.RowsAffected();
}

base::Result<int64_t> Store::ReleaseAppPluginScheduleClaims(const base::Context& ctx, std::string_view claimer,
                                                            Time claimed_before) {
  const sql::Value now = CatalogueTime(base::Now());
  // Only rows still "running" go back to "due": a claim taken since is
  // left to its runner, and the next claim again has one winner.
  if (claimer.empty()) {
    auto res = TRY(Conn(ctx, db_).Exec(ctx,
                                       "UPDATE app_plugin_schedule SET status='due', claimed_by='', claimed_at=NULL,"
                                       " updated_at=? WHERE status='running' AND claimed_at<?",
                                       now, CatalogueTime(claimed_before)));
    return res.RowsAffected();
  }
  auto res = TRY(Conn(ctx, db_).Exec(ctx,
                                     "UPDATE app_plugin_schedule SET status='due', claimed_by='', claimed_at=NULL,"
                                     " updated_at=? WHERE status='running' AND (claimed_by=? OR claimed_at<?)",
                                     now, claimer, CatalogueTime(claimed_before)));
  return res.RowsAffected();
}

// ---- versions --------------------------------------------------------------------

base::Result<model::AppPluginVersion> Store::CreateAppPluginVersion(const base::Context& ctx,
                                                                    const model::AppPluginVersion& v) {
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO app_plugin_versions (plugin_id, version, manifest_json, wasm_path, sha256, ui_sha256,"
      " permissions_json, source, source_url, manifest_url, signed, signature, dir, replaced_by)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      v.PluginID, v.Version, PluginDocOr(v.ManifestJSON, "{}"), v.WasmPath, v.SHA256, v.UISHA256,
      PluginDocOr(v.PermissionsJSON, "[]"), v.Source, v.SourceURL, v.ManifestURL, int64_t{v.Signed ? 1 : 0},
      v.Signature, v.Dir, recordsOptID(v.ReplacedBy)));
  sql::Row row = Conn(ctx, db_).QueryRow(
      ctx, fmt::format("SELECT {} FROM app_plugin_versions WHERE id=?", kAppVersionColumns), res);
  return scanAppVersion(row);
}

base::Result<std::vector<model::AppPluginVersion>> Store::ListAppPluginVersions(const base::Context& ctx,
                                                                                int64_t plugin_id) {
  return CollectScanned<model::AppPluginVersion>(
      Conn(ctx, db_).Query(
          ctx, fmt::format("SELECT {} FROM app_plugin_versions WHERE plugin_id=? ORDER BY id DESC", kAppVersionColumns),
          plugin_id),
      &scanAppVersion);
}

base::Result<void> Store::DeleteAppPluginVersion(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM app_plugin_versions WHERE id=?", id));
  return base::Ok();
}

}  // namespace tavmo::db::sqlstore
