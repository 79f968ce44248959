#include "catalogue/db/sqlstore/rows.h"

#include <nlohmann/json.hpp>

namespace tavmo::db::sqlstore {

const std::string_view kNodeColumns =
    "id, storage_id, parent_id, name, path, path_hash, COALESCE(storage_key, ''), type, size, "
    "COALESCE(mime, ''), COALESCE(etag, ''), backend_mtime, db_mtime, sync_state, "
    "COALESCE(transfer_state, 'stored'), seen_at, deleted_at, created_at, updated_at, owner_id, "
    "last_actor_id, COALESCE(external_upload, FALSE), deleted_by, unavailable_reason, unavailable_at";

const std::string_view kNodeColumnsN =
    "n.id, n.storage_id, n.parent_id, n.name, n.path, n.path_hash, COALESCE(n.storage_key, ''), n.type, n.size, "
    "COALESCE(n.mime, ''), COALESCE(n.etag, ''), n.backend_mtime, n.db_mtime, n.sync_state, "
    "COALESCE(n.transfer_state, 'stored'), n.seen_at, n.deleted_at, n.created_at, n.updated_at, n.owner_id, "
    "n.last_actor_id, COALESCE(n.external_upload, FALSE), n.deleted_by, n.unavailable_reason, n.unavailable_at";

const std::string_view kStorageColumns =
    "id, name, driver, mount_path, config_json, sync_mode, sync_interval_s, last_sync_at, "
    "COALESCE(last_sync_token, ''), enabled, read_only, created_at, COALESCE(role, 'primary'), replica_of_id, "
    "COALESCE(replica_mode, 'async'), replica_target_id, rbac_enabled, COALESCE(uid, ''), sort_order";

const std::string_view kUserColumns =
    "id, email, COALESCE(display_name, ''), COALESCE(password_hash, ''), role, COALESCE(totp_secret, ''), "
    "COALESCE(totp_pending_secret, ''), COALESCE(totp_enabled, FALSE), COALESCE(totp_recovery_codes_json, '[]'), "
    "locale, timezone, created_at, updated_at, last_login_at, provider_id, COALESCE(oidc_subject, ''), "
    "COALESCE(quota_bytes, 0), COALESCE(usage_bytes, 0), COALESCE(enabled, TRUE), COALESCE(avatar_url, ''), "
    "COALESCE(username, ''), COALESCE(oidc_issuer, ''), COALESCE(disabled_reason, ''), "
    "COALESCE(auth_source, 'local'), COALESCE(auth_directory, ''), COALESCE(directory_id, ''), "
    "COALESCE(admin_by_group, FALSE)";

const std::string_view kShareColumns =
    "id, node_id, token, COALESCE(pin_hash, ''), expires_at, max_downloads, download_count, created_by, "
    "COALESCE(created_via, ''), created_at, COALESCE(kind, 'download'), max_uploads, upload_count, drop_settings, "
    "plugin_id, COALESCE(page_id, ''), COALESCE(subject, ''), COALESCE(state_json, ''), COALESCE(files_json, ''), "
    "pin_fails, locked_until, COALESCE(pin_enc, ''), visit_count, COALESCE(purpose_json, ''), "
    "COALESCE(app_root, ''), COALESCE(tenant_id, 0)";

const std::string_view kSyncRunColumns =
    "id, storage_id, started_at, finished_at, COALESCE(cursor_before, ''), COALESCE(cursor_after, ''), "
    "seen_count, added, updated, deleted, status, COALESCE(error, '')";

const std::string_view kExternalServiceColumns =
    "name, enabled, COALESCE(url, ''), COALESCE(secret_enc, ''), options_json, last_check, "
    "COALESCE(last_state, '')";

const std::string_view kSyncConflictColumns =
    "id, node_id, storage_id, COALESCE(storage_key, ''), COALESCE(db_etag, ''), COALESCE(backend_etag, ''), "
    "db_mtime, backend_mtime, detected_at, resolved_at, COALESCE(resolution, '')";

base::Result<bool> StrictFlag(int64_t v, std::string_view column) {
  if (v == 0 || v == 1) return v == 1;
  return base::Fail(base::Errorf("sql: Scan error on column {}: converting {} to bool is unsupported", column, v));
}

base::Result<model::Node> ScanNode(sql::RowScanner& row) {
  model::Node n;
  int64_t external = 0;
  std::optional<std::string> reason;
  TRY(row.Scan(n.ID, n.StorageID, n.ParentID, n.Name, n.Path, n.PathHash, n.StorageKey, n.Type, n.Size, n.Mime,
               n.Etag, n.BackendMtime, n.DBMtime, n.SyncState, n.TransferState, n.SeenAt, n.DeletedAt, n.CreatedAt,
               n.UpdatedAt, n.OwnerID, n.LastActorID, external, n.DeletedBy, reason, n.UnavailableAt));
  n.ExternalUpload = TRY(StrictFlag(external, "external_upload"));
  n.UnavailableReason = reason.value_or("");
  n.Unavailable = !n.UnavailableReason.empty();
  return n;
}

base::Result<model::Storage> ScanStorage(sql::RowScanner& row) {
  model::Storage s;
  int64_t enabled = 0, read_only = 0, rbac = 0;
  TRY(row.Scan(s.ID, s.Name, s.Driver, s.MountPath, s.ConfigJSON.text, s.SyncMode, s.SyncIntervalS, s.LastSyncAt,
               s.LastSyncToken, enabled, read_only, s.CreatedAt, s.Role, s.ReplicaOfID, s.ReplicaMode,
               s.ReplicaTargetID, rbac, s.UID, s.SortOrder));
  s.Enabled = TRY(StrictFlag(enabled, "enabled"));
  s.ReadOnly = TRY(StrictFlag(read_only, "read_only"));
  s.RBACEnabled = TRY(StrictFlag(rbac, "rbac_enabled"));
  return s;
}

namespace {

// Whether text is an empty JSON list ("[]", whitespace allowed), the column's default.
bool RecoveryCodesEmptyList(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && ws(text[i])) ++i;
  };
  skip();
  if (i == text.size() || text[i++] != '[') return false;
  skip();
  if (i == text.size() || text[i++] != ']') return false;
  skip();
  return i == text.size();
}

}  // namespace

base::Result<model::User> ScanUser(sql::RowScanner& row) {
  model::User u;
  int64_t totp = 0, enabled = 0, admin_by_group = 0;
  std::string codes;
  TRY(row.Scan(u.ID, u.Email, u.DisplayName, u.PasswordHash, u.Role, u.TOTPSecret, u.TOTPPendingSecret, totp, codes,
               u.Locale, u.Timezone, u.CreatedAt, u.UpdatedAt, u.LastLoginAt, u.ProviderID, u.OIDCSubject,
               u.QuotaBytes, u.UsageBytes, enabled, u.AvatarURL, u.Username, u.OIDCIssuer, u.DisabledReason,
               u.AuthSource, u.AuthDirectory, u.DirectoryID, admin_by_group));
  u.TOTPEnabled = totp == 1;
  u.Enabled = enabled == 1;
  u.AdminByGroup = admin_by_group == 1;
  u.SSOLinked = !u.OIDCSubject.empty() || !u.OIDCIssuer.empty();
  if (!codes.empty() && !RecoveryCodesEmptyList(codes)) {
    // Unreadable recovery codes leave the list empty; they are not a failure.
    auto j = nlohmann::json::parse(codes, nullptr, false);
    if (j.is_array()) {
      std::vector<std::string> list;
      bool ok = true;
      for (const auto& e : j) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        list.push_back(e.get<std::string>());
      }
      if (ok) u.TOTPRecoveryCodes = std::move(list);
    }
  }
  return u;
}

base::Result<model::Share> ScanShare(sql::RowScanner& row) {
  model::Share s;
  TRY(row.Scan(s.ID, s.NodeID, s.Token, s.PinHash, s.ExpiresAt, s.MaxDownloads, s.DownloadCount, s.CreatedBy,
               s.CreatedVia, s.CreatedAt, s.Kind, s.MaxUploads, s.UploadCount, s.DropSettings, s.PluginID, s.PageID,
               s.Subject, s.StateJSON, s.FilesJSON, s.PinFails, s.LockedUntil, s.PinEnc, s.VisitCount,
               s.PurposeJSON, s.AppRoot, s.TenantID));
  s.HasPin = !s.PinHash.empty();
  s.PinRecoverable = !s.PinEnc.empty();
  return s;
}

base::Result<model::SyncRun> ScanSyncRun(sql::RowScanner& row) {
  model::SyncRun r;
  TRY(row.Scan(r.ID, r.StorageID, r.StartedAt, r.FinishedAt, r.CursorBefore, r.CursorAfter, r.SeenCount, r.Added,
               r.Updated, r.Deleted, r.Status, r.Error));
  return r;
}

base::Result<ExternalService> ScanExternalService(sql::RowScanner& row) {
  ExternalService s;
  int64_t enabled = 0;
  TRY(row.Scan(s.Name, enabled, s.URL, s.SecretEnc, s.OptionsJSON, s.LastCheck, s.LastState));
  s.Enabled = enabled == 1;
  return s;
}

base::Result<model::SyncConflict> ScanSyncConflict(sql::RowScanner& row) {
  model::SyncConflict c;
  TRY(row.Scan(c.ID, c.NodeID, c.StorageID, c.StorageKey, c.DBEtag, c.BackendEtag, c.DBMtime, c.BackendMtime,
               c.DetectedAt, c.ResolvedAt, c.Resolution));
  return c;
}

base::Result<std::vector<model::SyncConflict>> ScanSyncConflicts(sql::Rows& rows) {
  return CollectRows(rows, &ScanSyncConflict);
}

}  // namespace tavmo::db::sqlstore
