// Storage plug-in rows, app plug-in rows with their settings, overrides,
// per-file state and jobs, and the purge of nodes' comments.
#include "catalogue/db/sqlstore/plugin_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "catalogue/db/sqlstore/dialect.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/store_codecs.h"

namespace tavmo::db::sqlstore {
namespace {

constexpr std::string_view kPluginColumns =
    "id, name, kind, binary_path, sha256, address, token_sealed, enabled, version, driver, last_error, source,"
    " update_json, created_at, updated_at";
constexpr std::string_view kAppPluginColumns =
    "id, name, version, label_json, manifest_json, wasm_path, sha256, source, source_url, signed, permissions_json,"
    " enabled, last_error, manifest_url, auto_update, update_json, ui_sha256, signature, created_at, updated_at";

base::Result<model::Plugin> scanPlugin(sql::RowScanner& row) {
  model::Plugin p;
  TRY(row.Scan(p.ID, p.Name, p.Kind, p.Binary, p.SHA256, p.Address, p.TokenSealed, p.Enabled, p.Version, p.Driver,
               p.LastError, p.Source, p.UpdateJSON, p.CreatedAt, p.UpdatedAt));
  return p;
}

base::Result<model::AppPlugin> scanAppPlugin(sql::RowScanner& row) {
  model::AppPlugin p;
  TRY(row.Scan(p.ID, p.Name, p.Version, p.LabelJSON, p.ManifestJSON, p.WasmPath, p.SHA256, p.Source, p.SourceURL,
               p.Signed, p.PermissionsJSON, p.Enabled, p.LastError, p.ManifestURL, p.AutoUpdate, p.UpdateJSON,
               p.UISHA256, p.Signature, p.CreatedAt, p.UpdatedAt));
  return p;
}

base::Result<model::AppPluginOverride> scanAppPluginOverride(sql::RowScanner& row) {
  model::AppPluginOverride o;
  TRY(row.Scan(o.PluginID, o.ActionID, o.Enabled, o.AdminOnly, o.AppliesJSON));
  return o;
}

int64_t pluginFlag(bool v) { return v ? 1 : 0; }
sql::Value pluginOptID(const std::optional<int64_t>& v) { return v ? sql::Value(*v) : sql::Value(); }

}  // namespace

base::Result<model::AppPluginJob> ScanAppPluginJob(sql::RowScanner& row) {
  model::AppPluginJob j;
  TRY(row.Scan(j.ID, j.OpID, j.PluginID, j.PluginName, j.ActionID, j.StorageID, j.PathsJSON, j.ParamsJSON, j.ActorID,
               j.Locale, j.Label, j.Status, j.Message, j.OutputsJSON, j.Error, j.CreatedAt, j.FinishedAt));
  return j;
}

// ---- node comments -------------------------------------------------------------

base::Result<void> Store::DeleteNodeCommentsByNode(const base::Context& ctx, int64_t node_id) {
  auto res = Conn(ctx, db_).Exec(ctx, "DELETE FROM node_comments WHERE node_id=?", node_id);
  if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: delete node comments by node"));
  return base::Ok();
}

base::Result<void> Store::DeleteNodeCommentsByNodes(const base::Context& ctx, const IDs& node_ids) {
  constexpr size_t batch = 500;
  for (size_t start = 0; start < node_ids.size(); start += batch) {
    IDs part(node_ids.begin() + static_cast<ptrdiff_t>(start),
             node_ids.begin() + static_cast<ptrdiff_t>(std::min(node_ids.size(), start + batch)));
    SQLFragment list = IDList(part, 1, &QuestionMark);
    auto res =
        Conn(ctx, db_).Exec(ctx, fmt::format("DELETE FROM node_comments WHERE node_id IN ({})", list.Text), list.Args);
    if (!res) return base::Fail(base::Wrap(res.error(), "sqlite: delete node comments by nodes"));
  }
  return base::Ok();
}

// ---- storage plug-ins ----------------------------------------------------------

base::Result<model::Plugin> Store::CreatePlugin(const base::Context& ctx, const model::Plugin& p) {
  const sql::Value now = CatalogueTime(base::Now());
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO plugins (name, kind, binary_path, sha256, address, token_sealed, enabled, version, driver,"
      " last_error, source, update_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      p.Name, p.Kind, p.Binary, p.SHA256, p.Address, p.TokenSealed, pluginFlag(p.Enabled), p.Version, p.Driver,
      p.LastError, p.Source, p.UpdateJSON, now, now));
  return GetPlugin(ctx, res);
}

base::Result<model::Plugin> Store::GetPlugin(const base::Context& ctx, int64_t id) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT {} FROM plugins WHERE id=?", kPluginColumns), id);
  return scanPlugin(row);
}

base::Result<model::Plugin> Store::GetPluginByName(const base::Context& ctx, std::string_view name) {
  sql::Row row = Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT {} FROM plugins WHERE name=?", kPluginColumns), name);
  return scanPlugin(row);
}

base::Result<std::vector<model::Plugin>> Store::ListPlugins(const base::Context& ctx) {
  return CollectScanned<model::Plugin>(
      Conn(ctx, db_).Query(ctx, fmt::format("SELECT {} FROM plugins ORDER BY name", kPluginColumns)), &scanPlugin);
}

base::Result<void> Store::UpdatePlugin(const base::Context& ctx, const model::Plugin& p) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "UPDATE plugins SET kind=?, binary_path=?, sha256=?, address=?, token_sealed=?, enabled=?,"
                          " version=?, driver=?, last_error=?, source=?, update_json=?, updated_at=CURRENT_TIMESTAMP"
                          " WHERE id=?",
                          p.Kind, p.Binary, p.SHA256, p.Address, p.TokenSealed, pluginFlag(p.Enabled), p.Version,
                          p.Driver, p.LastError, p.Source, p.UpdateJSON, p.ID));
  return base::Ok();
}

base::Result<void> Store::DeletePlugin(const base::Context& ctx, int64_t id) {
  TRY(Conn(ctx, db_).Exec(ctx, "DELETE FROM plugins WHERE id=?", id));
  return base::Ok();
}

// ---- app plug-ins --------------------------------------------------------------

base::Result<model::AppPlugin> Store::CreateAppPlugin(const base::Context& ctx, const model::AppPlugin& p) {
  const sql::Value now = CatalogueTime(base::Now());
  auto res = TRY(InsertID(
      ctx, *this,
      "INSERT INTO app_plugins (name, version, label_json, manifest_json, wasm_path, sha256, source, source_url,"
      " signed, permissions_json, enabled, last_error, manifest_url, auto_update, update_json, ui_sha256, signature,"
      " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      p.Name, p.Version, PluginDocOr(p.LabelJSON, "{}"), PluginDocOr(p.ManifestJSON, "{}"), p.WasmPath, p.SHA256,
      p.Source, p.SourceURL, pluginFlag(p.Signed), PluginDocOr(p.PermissionsJSON, "[]"), pluginFlag(p.Enabled),
      p.LastError, p.ManifestURL, pluginFlag(p.AutoUpdate), p.UpdateJSON, p.UISHA256, p.Signature, now, now));
  return GetAppPlugin(ctx, res);
}

base::Result<model::AppPlugin> Store::GetAppPlugin(const base::Context& ctx, int64_t id) {
  sql::Row row =
      Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT {} FROM app_plugins WHERE id=?", kAppPluginColumns), id);
  return scanAppPlugin(row);
}

base::Result<model::AppPlugin> Store::GetAppPluginByName(const base::Context& ctx, std::string_view name) {
  sql::Row row =
      Conn(ctx, db_).QueryRow(ctx, fmt::format("SELECT {} FROM app_plugins WHERE name=?", kAppPluginColumns), name);
  return scanAppPlugin(row);
}

base::Result<std::vector<model::AppPlugin>> Store::ListAppPlugins(const base::Context& ctx) {
  return CollectScanned<model::AppPlugin>(
      Conn(ctx, db_).Query(ctx, fmt::format("SELECT {} FROM app_plugins ORDER BY name", kAppPluginColumns)),
      &scanAppPlugin);
}

base::Result<void> Store::UpdateAppPlugin(const base::Context& ctx, const model::AppPlugin& p) {
  TRY(Conn(ctx, db_).Exec(
      ctx,
      "UPDATE app_plugins SET version=?, label_json=?, manifest_json=?, wasm_path=?, sha256=?, source=?,"
      " source_url=?, signed=?, permissions_json=?, enabled=?, last_error=?, manifest_url=?, auto_update=?,"
      " update_json=?, ui_sha256=?, signature=?, updated_at=CURRENT_TIMESTAMP WHERE id=?",
      p.Version, PluginDocOr(p.LabelJSON, "{}"), PluginDocOr(p.ManifestJSON, "{}"), p.WasmPath, p.SHA256, p.Source,
      p.SourceURL, pluginFlag(p.Signed), PluginDocOr(p.PermissionsJSON, "[]"), pluginFlag(p.Enabled), p.LastError,
      p.ManifestURL, pluginFlag(p.AutoUpdate), p.UpdateJSON, p.UISHA256, p.Signature, p.ID));
  return base::Ok();
}

base::Result<void> Store::DeleteAppPlugin(const base::Context& ctx, int64_t id) {
  return PluginOwnTx(ctx, db_, [&](const sql::Tx& tx) -> base::Status {
    for (std::string_view table : {"app_plugin_versions", "app_plugin_schedule", "app_plugin_jobs", "app_plugin_state",
                                   "app_plugin_locks", "app_plugin_overrides", "app_plugin_settings"})
      TRY(tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE plugin_id=?", table), id));
    // Keys the server held for the plug-in go with it: the private keys are
    // emptied, the rows stay so that their certificates can still be shown.
    // Plug-in id 0 marks the tenants' own keys, never a plug-in's.
    if (id > 0)
      TRY(tx.Exec(
          ctx,
          "UPDATE app_plugin_signing_keys SET key_sealed='', destroyed_at=COALESCE(destroyed_at, CURRENT_TIMESTAMP)"
          " WHERE plugin_id=?",
          id));
    TRY(tx.Exec(ctx, "DELETE FROM app_plugins WHERE id=?", id));
    return base::Ok();
  });
}

// ---- settings and overrides ----------------------------------------------------

base::Result<StringMap> Store::GetAppPluginSettings(const base::Context& ctx, int64_t plugin_id) {
  auto rows =
      TRY(Conn(ctx, db_).Query(ctx, "SELECT `key`, value FROM app_plugin_settings WHERE plugin_id=?", plugin_id));
  StringMap out;
  while (rows.Next()) {
    std::string key, value;
    TRY(rows.Scan(key, value));
    out[std::move(key)] = std::move(value);
  }
  TRY(rows.Err());
  return out;
}

base::Result<void> Store::PutAppPluginSettings(const base::Context& ctx, int64_t plugin_id, const StringMap& settings) {
  return PluginOwnTx(ctx, db_, [&](const sql::Tx& tx) -> base::Status {
    TRY(tx.Exec(ctx, "DELETE FROM app_plugin_settings WHERE plugin_id=?", plugin_id));
    for (const auto& [key, value] : settings)
      TRY(tx.Exec(ctx, "INSERT INTO app_plugin_settings (plugin_id, `key`, value) VALUES (?, ?, ?)", plugin_id, key,
                  value));
    return base::Ok();
  });
}

base::Result<std::vector<model::AppPluginOverride>> Store::ListAppPluginOverrides(const base::Context& ctx,
                                                                                  int64_t plugin_id) {
  return CollectScanned<model::AppPluginOverride>(
      Conn(ctx, db_).Query(ctx,
                           "SELECT plugin_id, action_id, enabled, admin_only, applies_json FROM app_plugin_overrides"
                           " WHERE plugin_id=? ORDER BY action_id",
                           plugin_id),
      &scanAppPluginOverride);
}

base::Result<void> Store::PutAppPluginOverrides(const base::Context& ctx, int64_t plugin_id,
                                                const std::vector<model::AppPluginOverride>& overrides) {
  return PluginOwnTx(ctx, db_, [&](const sql::Tx& tx) -> base::Status {
    TRY(tx.Exec(ctx, "DELETE FROM app_plugin_overrides WHERE plugin_id=?", plugin_id));
    for (const auto& o : overrides) {
      if (base::TrimSpace(o.ActionID).empty()) continue;
      TRY(tx.Exec(ctx,
                  "INSERT INTO app_plugin_overrides (plugin_id, action_id, enabled, admin_only, applies_json)"
                  " VALUES (?, ?, ?, ?, ?)",
                  plugin_id, o.ActionID, pluginFlag(o.Enabled), pluginFlag(o.AdminOnly), o.AppliesJSON));
    }
    return base::Ok();
  });
}

// ---- per-file state ------------------------------------------------------------

base::Result<std::optional<std::string>> Store::GetAppPluginState(const base::Context& ctx, int64_t plugin_id,
                                                                  int64_t storage_id, std::string_view path_hash,
                                                                  std::string_view key) {
  std::string value;
  auto st = Conn(ctx, db_)
                .QueryRow(ctx,
                          "SELECT value FROM app_plugin_state WHERE plugin_id=? AND storage_id=? AND path_hash=?"
                          " AND `key`=?",
                          plugin_id, storage_id, path_hash, key)
                .Scan(value);
  if (!st) {
    if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<std::string>();
    return base::Fail(st.error());
  }
  return std::optional<std::string>(std::move(value));
}

base::Result<void> Store::SetAppPluginState(const base::Context& ctx, int64_t plugin_id, int64_t storage_id,
                                            std::string_view path_hash, std::string_view rel, std::string_view key,
                                            std::string_view value) {
  return PluginOwnTx(ctx, db_, [&](const sql::Tx& tx) -> base::Status {
    TRY(tx.Exec(ctx, "DELETE FROM app_plugin_state WHERE plugin_id=? AND storage_id=? AND path_hash=? AND `key`=?",
                plugin_id, storage_id, path_hash, key));
    TRY(tx.Exec(ctx,
                "INSERT INTO app_plugin_state (plugin_id, storage_id, path_hash, `key`, value, rel, updated_at)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                plugin_id, storage_id, path_hash, key, value, rel, CatalogueTime(base::Now())));
    return base::Ok();
  });
}

base::Result<void> Store::DeleteAppPluginState(const base::Context& ctx, int64_t plugin_id, int64_t storage_id,
                                               std::string_view path_hash, std::string_view key) {
  TRY(Conn(ctx, db_).Exec(ctx,
                          "DELETE FROM app_plugin_state WHERE plugin_id=? AND storage_id=? AND path_hash=? AND `key`=?",
                          plugin_id, storage_id, path_hash, key));
  return base::Ok();
}

// ---- jobs ------------------------------------------------------------------------

base::Result<void> Store::CreateAppPluginJob(const base::Context& ctx, const model::AppPluginJob& j) {
  TRY(Conn(ctx, db_).Exec(
      ctx,
      "INSERT INTO app_plugin_jobs (id, op_id, plugin_id, plugin_name, action_id, storage_id, paths_json,"
      " params_json, actor_id, locale, label, status, message, outputs_json, error, created_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      j.ID, pluginOptID(j.OpID), j.PluginID, j.PluginName, j.ActionID, j.StorageID, PluginDocOr(j.PathsJSON, "[]"),
      PluginDocOr(j.ParamsJSON, "{}"), pluginOptID(j.ActorID), j.Locale, j.Label, j.Status, j.Message,
      PluginDocOr(j.OutputsJSON, "[]"), j.Error, CatalogueTime(base::Now())));
  return base::Ok();
}

base::Result<model::AppPluginJob> Store::GetAppPluginJob(const base::Context& ctx, std::string_view job_id) {
  sql::Row row = Conn(ctx, db_).QueryRow(
      ctx, fmt::format("SELECT {} FROM app_plugin_jobs WHERE id=?", kAppPluginJobColumns), job_id);
  return ScanAppPluginJob(row);
}

base::Result<IDMap<model::AppPluginJob>> Store::ListAppPluginJobsByOp(const base::Context& ctx, const IDs& op_ids) {
  IDMap<model::AppPluginJob> out;
  if (op_ids.empty()) return out;
  SQLFragment list = IDList(op_ids, 1, &QuestionMark);
  auto rows = TRY(Conn(ctx, db_).Query(
      ctx, fmt::format("SELECT {} FROM app_plugin_jobs WHERE op_id IN ({})", kAppPluginJobColumns, list.Text),
      list.Args));
  while (rows.Next()) {
    model::AppPluginJob j = TRY(ScanAppPluginJob(rows));
    if (j.OpID) out[*j.OpID] = std::move(j);
  }
  TRY(rows.Err());
  return out;
}

}  // namespace tavmo::db::sqlstore
