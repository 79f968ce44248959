// Storages and replication targets.
#include <fmt/format.h>

#include "catalogue/db/sqlstore/rows.h"
#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "lib/crypto/random.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kStorageOrder = " ORDER BY CASE WHEN sort_order IS NULL THEN 1 ELSE 0 END, sort_order, id";

constexpr std::string_view kTargetColumns = "id, name, driver, config_json, mode, enabled, created_at, updated_at";

std::string OrEmptyJSON(std::string_view s) { return s.empty() ? std::string("{}") : std::string(s); }
std::string OrDefault(std::string_view s, std::string_view dflt) {
  return s.empty() ? std::string(dflt) : std::string(s);
}

base::Result<model::ReplicationTarget> scanReplicationTarget(sql::RowScanner& row) {
  model::ReplicationTarget t;
  int64_t enabled = 0;
  TRY(row.Scan(t.ID, t.Name, t.Driver, t.ConfigJSON.text, t.Mode, enabled, t.CreatedAt, t.UpdatedAt));
  t.Enabled = TRY(StrictFlag(enabled, "enabled"));
  return t;
}

std::string StorageSelect(std::string_view where) {
  return fmt::format("SELECT {} FROM storages {}", kStorageColumns, where);
}

}  // namespace

base::Result<model::Storage> Store::CreateStorage(const base::Context& ctx, const model::Storage& storage) {
  TRY(model::ValidateSyncMode(storage.SyncMode));
  // The record is the caller's const one: the new unique id travels in
  // the stored record that comes back.
  model::Storage rec = storage;
  if (rec.UID.empty()) rec.UID = TRY(crypto::NewUUID());
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO storages (name, driver, mount_path, config_json, sync_mode, sync_interval_s, enabled, read_only,"
      " rbac_enabled, uid, replica_target_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      rec.Name, rec.Driver, rec.MountPath, OrEmptyJSON(rec.ConfigJSON.text), rec.SyncMode, rec.SyncIntervalS, rec.Enabled,
      rec.ReadOnly, rec.RBACEnabled, rec.UID, rec.ReplicaTargetID));
  int64_t id = res;
  return GetStorage(ctx, id);
}

base::Result<void> Store::DeleteStorage(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM storages WHERE id=?", id));
  return base::Ok();
}

base::Result<model::Storage> Store::GetStorage(const base::Context& ctx, int64_t id) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, StorageSelect("WHERE id=?"), id);
  return ScanStorage(row);
}

base::Result<model::Storage> Store::GetStorageByName(const base::Context& ctx, std::string_view name) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, StorageSelect("WHERE name=?"), name);
  return ScanStorage(row);
}

base::Result<model::Storage> Store::GetStorageByUID(const base::Context& ctx, std::string_view uid) {
  if (uid.empty()) return base::Fail(sql::kErrNoRows);
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, StorageSelect("WHERE uid=?"), uid);
  return ScanStorage(row);
}

base::Result<std::vector<model::Storage>> Store::ListEnabledStorages(const base::Context& ctx) {
  static const std::string stmt = fmt::format("SELECT {} FROM storages WHERE enabled=TRUE{}", kStorageColumns, kStorageOrder);
  auto rows = TRY(Conn(ctx, db_).Query(ctx, stmt));
  return CollectRows(rows, &ScanStorage);
}

base::Result<std::vector<model::Storage>> Store::ListStorages(const base::Context& ctx) {
  auto rows = TRY(Conn(ctx, db_).Query(ctx, StorageSelect(kStorageOrder)));
  return CollectRows(rows, &ScanStorage);
}

base::Result<void> Store::UpdateStorage(const base::Context& ctx, const model::Storage& s) {
  if (auto st = model::ValidateSyncMode(s.SyncMode); !st) {
    // A stored mode that is no longer valid may stay while it is unchanged.
    std::string stored;
    auto read = Conn(ctx, db_).QueryRow(ctx, "SELECT sync_mode FROM storages WHERE id=?", s.ID).Scan(stored);
    if (!read || stored != s.SyncMode) return st;
  }
  TRY(Conn(ctx, db_).Exec(
      ctx,
      "UPDATE storages SET name=?, driver=?, mount_path=?, config_json=?, sync_mode=?, sync_interval_s=?, enabled=?,"
      " read_only=?, rbac_enabled=?, role=?, replica_of_id=?, replica_mode=?, replica_target_id=? WHERE id=?",
      s.Name, s.Driver, s.MountPath, OrEmptyJSON(s.ConfigJSON.text), s.SyncMode, s.SyncIntervalS, s.Enabled, s.ReadOnly,
      s.RBACEnabled, OrDefault(s.Role, "primary"), s.ReplicaOfID, OrDefault(s.ReplicaMode, "async"),
      s.ReplicaTargetID, s.ID));
  return base::Ok();
}

base::Result<void> Store::UpdateStorageSyncCursor(const base::Context& ctx, int64_t id, Time at,
                                                  std::string_view token) {
  TRY(Conn(ctx, db_).Exec(ctx, "UPDATE storages SET last_sync_at=?, last_sync_token=? WHERE id=?", at, token, id));
  return base::Ok();
}

base::Result<std::vector<model::ReplicationTarget>> Store::ListReplicationTargets(const base::Context& ctx) {
  auto rows =
      TRY(Conn(ctx, db_).Query(ctx, fmt::format("SELECT {} FROM replication_targets ORDER BY id", kTargetColumns)));
  return CollectRows(rows, &scanReplicationTarget);
}

base::Result<model::ReplicationTarget> Store::GetReplicationTarget(const base::Context& ctx, int64_t id) {
  sql::Row row =
      Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT {} FROM replication_targets WHERE id=?", kTargetColumns), id);
  return scanReplicationTarget(row);
}

base::Result<model::ReplicationTarget> Store::CreateReplicationTarget(const base::Context& ctx,
                                                                      const model::ReplicationTarget& t) {
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO replication_targets (name, driver, config_json, mode, enabled) VALUES (?, ?, ?, ?, ?)", t.Name,
      t.Driver, OrEmptyJSON(t.ConfigJSON.text), OrDefault(t.Mode, "async"), t.Enabled));
  int64_t id = res;
  return GetReplicationTarget(ctx, id);
}

base::Result<void> Store::UpdateReplicationTarget(const base::Context& ctx, const model::ReplicationTarget& t) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE replication_targets SET name=?, driver=?, config_json=?, mode=?, enabled=?,"
                          " updated_at=CURRENT_TIMESTAMP WHERE id=?",
                          t.Name, t.Driver, OrEmptyJSON(t.ConfigJSON.text), OrDefault(t.Mode, "async"), t.Enabled, t.ID));
  return base::Ok();
}

base::Result<void> Store::DeleteReplicationTarget(const base::Context& ctx, int64_t id) {
  // replica_target_id has no foreign key: detach the storages first, in
  // one transaction with the delete.
  return RunInTx(ctx, db_, [&](const base::Context& tx) -> base::Status {
    TRY(Conn(tx, db_).Exec(tx, "UPDATE storages SET replica_target_id=NULL WHERE replica_target_id=?", id));
    TRY(Conn(tx, db_).Exec(tx, "DELETE FROM replication_targets WHERE id=?", id));
    return base::Ok();
  });
}

}  // namespace tavmo::db::sqlstore
