// Generated field by field from the record declarations; keep each
// function in the records' field order.
#include "model/json.h"

#include "model/json_fields.h"

namespace tavmo::model {

void to_json(nlohmann::ordered_json& j, const Thumbnail& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "node_id", v.NodeID, false);
  json::Put(j, "state", v.State, false);
  json::Put(j, "storage_key", v.StorageKey, true);
  json::Put(j, "width", v.Width, true);
  json::Put(j, "height", v.Height, true);
  json::Put(j, "error", v.Error, true);
  json::Put(j, "generated_at", v.GeneratedAt, true);
  json::Put(j, "source_sig", v.SourceSig, true);
  json::Put(j, "attempted_at", v.AttemptedAt, true);
  json::Put(j, "generator", v.Generator, true);
  json::Put(j, "attempts", v.Attempts, true);
}

void from_json(const nlohmann::ordered_json& j, Thumbnail& v) {
  json::Get(j, "node_id", v.NodeID);
  json::Get(j, "state", v.State);
  json::Get(j, "storage_key", v.StorageKey);
  json::Get(j, "width", v.Width);
  json::Get(j, "height", v.Height);
  json::Get(j, "error", v.Error);
  json::Get(j, "generated_at", v.GeneratedAt);
  json::Get(j, "source_sig", v.SourceSig);
  json::Get(j, "attempted_at", v.AttemptedAt);
  json::Get(j, "generator", v.Generator);
  json::Get(j, "attempts", v.Attempts);
}

void to_json(nlohmann::ordered_json& j, const Node& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "parent_id", v.ParentID, true);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "path", v.Path, false);
  json::Put(j, "path_hash", v.PathHash, false);
  json::Put(j, "storage_key", v.StorageKey, true);
  json::Put(j, "type", v.Type, false);
  json::Put(j, "size", v.Size, false);
  json::Put(j, "mime", v.Mime, true);
  json::Put(j, "etag", v.Etag, true);
  json::Put(j, "backend_mtime", v.BackendMtime, true);
  json::Put(j, "db_mtime", v.DBMtime, false);
  json::Put(j, "sync_state", v.SyncState, false);
  json::Put(j, "transfer_state", v.TransferState, true);
  json::Put(j, "seen_at", v.SeenAt, false);
  json::Put(j, "deleted_at", v.DeletedAt, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
  json::Put(j, "owner_id", v.OwnerID, true);
  json::Put(j, "last_actor_id", v.LastActorID, true);
  json::Put(j, "external_upload", v.ExternalUpload, true);
  json::Put(j, "deleted_by", v.DeletedBy, true);
  json::Put(j, "unavailable_reason", v.UnavailableReason, true);
  json::Put(j, "unavailable_at", v.UnavailableAt, true);
  json::Put(j, "unavailable", v.Unavailable, true);
  json::Put(j, "link_state", v.LinkState, true);
  json::Put(j, "owner_name", v.OwnerName, true);
  json::Put(j, "last_actor_name", v.LastActorName, true);
  json::Put(j, "thumb", v.Thumb, true);
  json::Put(j, "meta", v.Meta, true);
  json::Put(j, "storage", v.Storage, true);
}

void from_json(const nlohmann::ordered_json& j, Node& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "parent_id", v.ParentID);
  json::Get(j, "name", v.Name);
  json::Get(j, "path", v.Path);
  json::Get(j, "path_hash", v.PathHash);
  json::Get(j, "storage_key", v.StorageKey);
  json::Get(j, "type", v.Type);
  json::Get(j, "size", v.Size);
  json::Get(j, "mime", v.Mime);
  json::Get(j, "etag", v.Etag);
  json::Get(j, "backend_mtime", v.BackendMtime);
  json::Get(j, "db_mtime", v.DBMtime);
  json::Get(j, "sync_state", v.SyncState);
  json::Get(j, "transfer_state", v.TransferState);
  json::Get(j, "seen_at", v.SeenAt);
  json::Get(j, "deleted_at", v.DeletedAt);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
  json::Get(j, "owner_id", v.OwnerID);
  json::Get(j, "last_actor_id", v.LastActorID);
  json::Get(j, "external_upload", v.ExternalUpload);
  json::Get(j, "deleted_by", v.DeletedBy);
  json::Get(j, "unavailable_reason", v.UnavailableReason);
  json::Get(j, "unavailable_at", v.UnavailableAt);
  json::Get(j, "unavailable", v.Unavailable);
  json::Get(j, "link_state", v.LinkState);
  json::Get(j, "owner_name", v.OwnerName);
  json::Get(j, "last_actor_name", v.LastActorName);
  json::Get(j, "thumb", v.Thumb);
  json::Get(j, "meta", v.Meta);
  json::Get(j, "storage", v.Storage);
}

void to_json(nlohmann::ordered_json& j, const NodeVersion& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "node_id", v.NodeID, false);
  json::Put(j, "version_n", v.VersionN, false);
  json::Put(j, "storage_key", v.StorageKey, true);
  json::Put(j, "size", v.Size, false);
  json::Put(j, "etag", v.Etag, true);
  json::Put(j, "created_at", v.CreatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, NodeVersion& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "node_id", v.NodeID);
  json::Get(j, "version_n", v.VersionN);
  json::Get(j, "storage_key", v.StorageKey);
  json::Get(j, "size", v.Size);
  json::Get(j, "etag", v.Etag);
  json::Get(j, "created_at", v.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const ThumbnailProblem& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "node_id", v.NodeID, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "path", v.Path, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "size", v.Size, false);
  json::Put(j, "state", v.State, false);
  json::Put(j, "error", v.Error, true);
  json::Put(j, "attempted_at", v.AttemptedAt, true);
  json::Put(j, "attempts", v.Attempts, true);
}

void from_json(const nlohmann::ordered_json& j, ThumbnailProblem& v) {
  json::Get(j, "node_id", v.NodeID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "path", v.Path);
  json::Get(j, "name", v.Name);
  json::Get(j, "size", v.Size);
  json::Get(j, "state", v.State);
  json::Get(j, "error", v.Error);
  json::Get(j, "attempted_at", v.AttemptedAt);
  json::Get(j, "attempts", v.Attempts);
}

void to_json(nlohmann::ordered_json& j, const Storage& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "uid", v.UID, true);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "driver", v.Driver, false);
  json::Put(j, "mount_path", v.MountPath, false);
  json::PutRaw(j, "config", v.ConfigJSON, false);
  json::Put(j, "sync_mode", v.SyncMode, false);
  json::Put(j, "sync_interval_s", v.SyncIntervalS, false);
  json::Put(j, "last_sync_at", v.LastSyncAt, true);
  json::Put(j, "last_sync_token", v.LastSyncToken, true);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "read_only", v.ReadOnly, false);
  json::Put(j, "rbac_enabled", v.RBACEnabled, false);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "role", v.Role, true);
  json::Put(j, "replica_of_id", v.ReplicaOfID, true);
  json::Put(j, "replica_mode", v.ReplicaMode, true);
  json::Put(j, "replica_target_id", v.ReplicaTargetID, true);
  json::Put(j, "sort_order", v.SortOrder, false);
}

void from_json(const nlohmann::ordered_json& j, Storage& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "uid", v.UID);
  json::Get(j, "name", v.Name);
  json::Get(j, "driver", v.Driver);
  json::Get(j, "mount_path", v.MountPath);
  json::GetRaw(j, "config", v.ConfigJSON);
  json::Get(j, "sync_mode", v.SyncMode);
  json::Get(j, "sync_interval_s", v.SyncIntervalS);
  json::Get(j, "last_sync_at", v.LastSyncAt);
  json::Get(j, "last_sync_token", v.LastSyncToken);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "read_only", v.ReadOnly);
  json::Get(j, "rbac_enabled", v.RBACEnabled);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "role", v.Role);
  json::Get(j, "replica_of_id", v.ReplicaOfID);
  json::Get(j, "replica_mode", v.ReplicaMode);
  json::Get(j, "replica_target_id", v.ReplicaTargetID);
  json::Get(j, "sort_order", v.SortOrder);
}

void to_json(nlohmann::ordered_json& j, const SyncRun& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "started_at", v.StartedAt, false);
  json::Put(j, "finished_at", v.FinishedAt, true);
  json::Put(j, "cursor_before", v.CursorBefore, true);
  json::Put(j, "cursor_after", v.CursorAfter, true);
  json::Put(j, "seen_count", v.SeenCount, false);
  json::Put(j, "added", v.Added, false);
  json::Put(j, "updated", v.Updated, false);
  json::Put(j, "deleted", v.Deleted, false);
  json::Put(j, "status", v.Status, false);
  json::Put(j, "error", v.Error, true);
  json::Put(j, "peak_mem_bytes", v.PeakMemBytes, true);
}

void from_json(const nlohmann::ordered_json& j, SyncRun& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "started_at", v.StartedAt);
  json::Get(j, "finished_at", v.FinishedAt);
  json::Get(j, "cursor_before", v.CursorBefore);
  json::Get(j, "cursor_after", v.CursorAfter);
  json::Get(j, "seen_count", v.SeenCount);
  json::Get(j, "added", v.Added);
  json::Get(j, "updated", v.Updated);
  json::Get(j, "deleted", v.Deleted);
  json::Get(j, "status", v.Status);
  json::Get(j, "error", v.Error);
  json::Get(j, "peak_mem_bytes", v.PeakMemBytes);
}

void to_json(nlohmann::ordered_json& j, const SyncConflict& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "node_id", v.NodeID, true);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "storage_key", v.StorageKey, true);
  json::Put(j, "db_etag", v.DBEtag, true);
  json::Put(j, "backend_etag", v.BackendEtag, true);
  json::Put(j, "db_mtime", v.DBMtime, true);
  json::Put(j, "backend_mtime", v.BackendMtime, true);
  json::Put(j, "detected_at", v.DetectedAt, false);
  json::Put(j, "resolved_at", v.ResolvedAt, true);
  json::Put(j, "resolution", v.Resolution, true);
}

void from_json(const nlohmann::ordered_json& j, SyncConflict& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "node_id", v.NodeID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "storage_key", v.StorageKey);
  json::Get(j, "db_etag", v.DBEtag);
  json::Get(j, "backend_etag", v.BackendEtag);
  json::Get(j, "db_mtime", v.DBMtime);
  json::Get(j, "backend_mtime", v.BackendMtime);
  json::Get(j, "detected_at", v.DetectedAt);
  json::Get(j, "resolved_at", v.ResolvedAt);
  json::Get(j, "resolution", v.Resolution);
}

void to_json(nlohmann::ordered_json& j, const CatalogueCounts& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "uncatalogued", v.Uncatalogued, false);
  json::Put(j, "catalogued", v.Catalogued, false);
  json::Put(j, "watched", v.Watched, false);
  json::Put(j, "held_back", v.HeldBack, false);
  json::Put(j, "root_catalogued", v.RootCatalogued, false);
}

void from_json(const nlohmann::ordered_json& j, CatalogueCounts& v) {
  json::Get(j, "uncatalogued", v.Uncatalogued);
  json::Get(j, "catalogued", v.Catalogued);
  json::Get(j, "watched", v.Watched);
  json::Get(j, "held_back", v.HeldBack);
  json::Get(j, "root_catalogued", v.RootCatalogued);
}

void to_json(nlohmann::ordered_json& j, const StagedUpload& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "storage_key", v.StorageKey, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "total_size", v.TotalSize, false);
  json::Put(j, "chunk_size", v.ChunkSize, false);
  json::Put(j, "mime", v.Mime, true);
  json::Put(j, "hash", v.Hash, true);
  json::Put(j, "received_bytes", v.ReceivedBytes, false);
  json::Put(j, "state", v.State, false);
  json::Put(j, "error", v.Error, true);
  json::Put(j, "node_id", v.NodeID, true);
  json::Put(j, "op_id", v.OpID, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
  json::Put(j, "expires_at", v.ExpiresAt, false);
}

void from_json(const nlohmann::ordered_json& j, StagedUpload& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "storage_key", v.StorageKey);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "total_size", v.TotalSize);
  json::Get(j, "chunk_size", v.ChunkSize);
  json::Get(j, "mime", v.Mime);
  json::Get(j, "hash", v.Hash);
  json::Get(j, "received_bytes", v.ReceivedBytes);
  json::Get(j, "state", v.State);
  json::Get(j, "error", v.Error);
  json::Get(j, "node_id", v.NodeID);
  json::Get(j, "op_id", v.OpID);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
  json::Get(j, "expires_at", v.ExpiresAt);
}

void to_json(nlohmann::ordered_json& j, const UploadPart& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "part_number", v.PartNumber, false);
  json::Put(j, "etag", v.Etag, false);
  json::Put(j, "size", v.Size, false);
  json::Put(j, "url", v.URL, true);
}

void from_json(const nlohmann::ordered_json& j, UploadPart& v) {
  json::Get(j, "part_number", v.PartNumber);
  json::Get(j, "etag", v.Etag);
  json::Get(j, "size", v.Size);
  json::Get(j, "url", v.URL);
}

void to_json(nlohmann::ordered_json& j, const ChunkedUpload& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "storage_key", v.StorageKey, false);
  json::Put(j, "upload_id", v.UploadID, false);
  json::Put(j, "total_size", v.TotalSize, false);
  json::Put(j, "parts", v.Parts, false);
  json::Put(j, "expires_at", v.ExpiresAt, false);
}

void from_json(const nlohmann::ordered_json& j, ChunkedUpload& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "storage_key", v.StorageKey);
  json::Get(j, "upload_id", v.UploadID);
  json::Get(j, "total_size", v.TotalSize);
  json::Get(j, "parts", v.Parts);
  json::Get(j, "expires_at", v.ExpiresAt);
}

void to_json(nlohmann::ordered_json& j, const User& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "email", v.Email, false);
  json::Put(j, "username", v.Username, false);
  json::Put(j, "display_name", v.DisplayName, false);
  json::Put(j, "role", v.Role, false);
  json::Put(j, "totp_enabled", v.TOTPEnabled, false);
  json::Put(j, "locale", v.Locale, false);
  json::Put(j, "timezone", v.Timezone, false);
  json::Put(j, "avatar_url", v.AvatarURL, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
  json::Put(j, "last_login_at", v.LastLoginAt, true);
  json::Put(j, "provider_id", v.ProviderID, true);
  json::Put(j, "sso_linked", v.SSOLinked, true);
  json::Put(j, "quota_bytes", v.QuotaBytes, false);
  json::Put(j, "used_bytes", v.UsageBytes, false);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "disabled_reason", v.DisabledReason, true);
  json::Put(j, "auth_source", v.AuthSource, false);
  json::Put(j, "auth_directory", v.AuthDirectory, true);
  json::Put(j, "admin_by_group", v.AdminByGroup, true);
}

void from_json(const nlohmann::ordered_json& j, User& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "email", v.Email);
  json::Get(j, "username", v.Username);
  json::Get(j, "display_name", v.DisplayName);
  json::Get(j, "role", v.Role);
  json::Get(j, "totp_enabled", v.TOTPEnabled);
  json::Get(j, "locale", v.Locale);
  json::Get(j, "timezone", v.Timezone);
  json::Get(j, "avatar_url", v.AvatarURL);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
  json::Get(j, "last_login_at", v.LastLoginAt);
  json::Get(j, "provider_id", v.ProviderID);
  json::Get(j, "sso_linked", v.SSOLinked);
  json::Get(j, "quota_bytes", v.QuotaBytes);
  json::Get(j, "used_bytes", v.UsageBytes);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "disabled_reason", v.DisabledReason);
  json::Get(j, "auth_source", v.AuthSource);
  json::Get(j, "auth_directory", v.AuthDirectory);
  json::Get(j, "admin_by_group", v.AdminByGroup);
}

void to_json(nlohmann::ordered_json& j, const Session& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "expires_at", v.ExpiresAt, false);
  json::Put(j, "ip", v.IP, true);
  json::Put(j, "user_agent", v.UserAgent, true);
  json::Put(j, "created_at", v.CreatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, Session& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "expires_at", v.ExpiresAt);
  json::Get(j, "ip", v.IP);
  json::Get(j, "user_agent", v.UserAgent);
  json::Get(j, "created_at", v.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const APIToken& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "label", v.Label, false);
  json::Put(j, "scopes", v.Scopes, false);
  json::Put(j, "usernames", v.Usernames, false);
  json::Put(j, "kind", v.Kind, false);
  json::Put(j, "source", v.Source, true);
  json::Put(j, "permissions", v.Permissions, true);
  json::Put(j, "last_used_at", v.LastUsedAt, true);
  json::Put(j, "expires_at", v.ExpiresAt, true);
  json::Put(j, "created_at", v.CreatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, APIToken& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "label", v.Label);
  json::Get(j, "scopes", v.Scopes);
  json::Get(j, "usernames", v.Usernames);
  json::Get(j, "kind", v.Kind);
  json::Get(j, "source", v.Source);
  json::Get(j, "permissions", v.Permissions);
  json::Get(j, "last_used_at", v.LastUsedAt);
  json::Get(j, "expires_at", v.ExpiresAt);
  json::Get(j, "created_at", v.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const S3AccessKey& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "access_key_id", v.AccessKeyID, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "api_token_id", v.APITokenID, true);
  json::Put(j, "label", v.Label, false);
  json::Put(j, "bucket", v.Bucket, true);
  json::Put(j, "prefix", v.Prefix, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "last_used_at", v.LastUsedAt, true);
  json::Put(j, "expires_at", v.ExpiresAt, true);
  json::Put(j, "disabled_at", v.DisabledAt, true);
}

void from_json(const nlohmann::ordered_json& j, S3AccessKey& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "access_key_id", v.AccessKeyID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "api_token_id", v.APITokenID);
  json::Get(j, "label", v.Label);
  json::Get(j, "bucket", v.Bucket);
  json::Get(j, "prefix", v.Prefix);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "last_used_at", v.LastUsedAt);
  json::Get(j, "expires_at", v.ExpiresAt);
  json::Get(j, "disabled_at", v.DisabledAt);
}

void to_json(nlohmann::ordered_json& j, const SSHPublicKey& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "fingerprint", v.Fingerprint, false);
  json::Put(j, "public_key", v.PublicKey, false);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "last_used_at", v.LastUsedAt, true);
  json::Put(j, "disabled_at", v.DisabledAt, true);
}

void from_json(const nlohmann::ordered_json& j, SSHPublicKey& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "name", v.Name);
  json::Get(j, "fingerprint", v.Fingerprint);
  json::Get(j, "public_key", v.PublicKey);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "last_used_at", v.LastUsedAt);
  json::Get(j, "disabled_at", v.DisabledAt);
}

void to_json(nlohmann::ordered_json& j, const NFSExport& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "api_token_id", v.APITokenID, true);
  json::Put(j, "label", v.Label, false);
  json::Put(j, "storage_name", v.StorageName, true);
  json::Put(j, "prefix", v.Prefix, true);
  json::Put(j, "read_only", v.ReadOnly, false);
  json::Put(j, "allow_cidrs", v.AllowCIDRs, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "last_used_at", v.LastUsedAt, true);
  json::Put(j, "expires_at", v.ExpiresAt, true);
  json::Put(j, "disabled_at", v.DisabledAt, true);
}

void from_json(const nlohmann::ordered_json& j, NFSExport& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "api_token_id", v.APITokenID);
  json::Get(j, "label", v.Label);
  json::Get(j, "storage_name", v.StorageName);
  json::Get(j, "prefix", v.Prefix);
  json::Get(j, "read_only", v.ReadOnly);
  json::Get(j, "allow_cidrs", v.AllowCIDRs);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "last_used_at", v.LastUsedAt);
  json::Get(j, "expires_at", v.ExpiresAt);
  json::Get(j, "disabled_at", v.DisabledAt);
}

void to_json(nlohmann::ordered_json& j, const Provider& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "slug", v.Slug, false);
  json::Put(j, "realm", v.Realm, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "host", v.Host, true);
  json::Put(j, "auth_type", v.AuthType, false);
  json::Put(j, "oidc_issuer", v.OIDCIssuer, true);
  json::Put(j, "oidc_client_id", v.OIDCClientID, true);
  json::Put(j, "oidc_redirect_url", v.OIDCRedirectURL, true);
  json::Put(j, "role_claim", v.RoleClaim, true);
  json::Put(j, "admin_group", v.AdminGroup, true);
  json::Put(j, "cookie_domain", v.CookieDomain, true);
  json::Put(j, "is_supertenant", v.IsSupertenant, false);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "allow_insecure_auth", v.AllowInsecureAuth, false);
  json::Put(j, "oidc_trust_email", v.OIDCTrustEmail, false);
  json::Put(j, "oidc_trust_email_by_upgrade", v.OIDCTrustEmailByUpgrade, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, Provider& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "slug", v.Slug);
  json::Get(j, "realm", v.Realm);
  json::Get(j, "name", v.Name);
  json::Get(j, "host", v.Host);
  json::Get(j, "auth_type", v.AuthType);
  json::Get(j, "oidc_issuer", v.OIDCIssuer);
  json::Get(j, "oidc_client_id", v.OIDCClientID);
  json::Get(j, "oidc_redirect_url", v.OIDCRedirectURL);
  json::Get(j, "role_claim", v.RoleClaim);
  json::Get(j, "admin_group", v.AdminGroup);
  json::Get(j, "cookie_domain", v.CookieDomain);
  json::Get(j, "is_supertenant", v.IsSupertenant);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "allow_insecure_auth", v.AllowInsecureAuth);
  json::Get(j, "oidc_trust_email", v.OIDCTrustEmail);
  json::Get(j, "oidc_trust_email_by_upgrade", v.OIDCTrustEmailByUpgrade);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const ProviderDomain& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "provider_id", v.ProviderID, false);
  json::Put(j, "domain", v.Domain, false);
  json::Put(j, "status", v.Status, false);
  json::Put(j, "last_error", v.LastError, true);
  json::Put(j, "last_error_code", v.LastErrorCode, true);
  json::Put(j, "last_error_params", v.LastErrorParams, true);
  json::Put(j, "checked_at", v.CheckedAt, true);
  json::Put(j, "active_since", v.ActiveSince, true);
  json::Put(j, "tls_not_after", v.TLSNotAfter, true);
  json::Put(j, "created_by", v.CreatedBy, true);
  json::Put(j, "created_at", v.CreatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, ProviderDomain& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "provider_id", v.ProviderID);
  json::Get(j, "domain", v.Domain);
  json::Get(j, "status", v.Status);
  json::Get(j, "last_error", v.LastError);
  json::Get(j, "last_error_code", v.LastErrorCode);
  json::Get(j, "last_error_params", v.LastErrorParams);
  json::Get(j, "checked_at", v.CheckedAt);
  json::Get(j, "active_since", v.ActiveSince);
  json::Get(j, "tls_not_after", v.TLSNotAfter);
  json::Get(j, "created_by", v.CreatedBy);
  json::Get(j, "created_at", v.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const AuthInstance& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "slug", v.Slug, false);
  json::Put(j, "driver", v.Driver, false);
  json::Put(j, "label", v.Label, false);
  json::Put(j, "origin", v.Origin, false);
  json::Put(j, "owner_provider_id", v.OwnerProviderID, true);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "legacy", v.Legacy, true);
  json::Put(j, "promoted", v.Promoted, true);
  json::Put(j, "created_by", v.CreatedBy, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, AuthInstance& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "slug", v.Slug);
  json::Get(j, "driver", v.Driver);
  json::Get(j, "label", v.Label);
  json::Get(j, "origin", v.Origin);
  json::Get(j, "owner_provider_id", v.OwnerProviderID);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "legacy", v.Legacy);
  json::Get(j, "promoted", v.Promoted);
  json::Get(j, "created_by", v.CreatedBy);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const AuthBinding& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "provider_id", v.ProviderID, false);
  json::Put(j, "instance_id", v.InstanceID, false);
  json::Put(j, "source", v.Source, false);
  json::Put(j, "created_at", v.CreatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, AuthBinding& v) {
  json::Get(j, "provider_id", v.ProviderID);
  json::Get(j, "instance_id", v.InstanceID);
  json::Get(j, "source", v.Source);
  json::Get(j, "created_at", v.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const GroupLink& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "kind", v.Kind, false);
  json::Put(j, "value", v.Value, false);
}

void from_json(const nlohmann::ordered_json& j, GroupLink& v) {
  json::Get(j, "kind", v.Kind);
  json::Get(j, "value", v.Value);
}

void to_json(nlohmann::ordered_json& j, const Group& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "description", v.Description, false);
  json::Put(j, "provider_id", v.ProviderID, true);
  json::Put(j, "role_id", v.RoleID, false);
  json::Put(j, "gives_admin", v.GivesAdmin, false);
  json::Put(j, "priority", v.Priority, false);
  json::Put(j, "links", v.Links, false);
  json::Put(j, "directory_id", v.DirectoryID, true);
  json::Put(j, "directory_name", v.DirectoryName, true);
  json::Put(j, "directory_state", v.DirectoryState, true);
  json::Put(j, "created_by", v.CreatedBy, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, Group& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "name", v.Name);
  json::Get(j, "description", v.Description);
  json::Get(j, "provider_id", v.ProviderID);
  json::Get(j, "role_id", v.RoleID);
  json::Get(j, "gives_admin", v.GivesAdmin);
  json::Get(j, "priority", v.Priority);
  json::Get(j, "links", v.Links);
  json::Get(j, "directory_id", v.DirectoryID);
  json::Get(j, "directory_name", v.DirectoryName);
  json::Get(j, "directory_state", v.DirectoryState);
  json::Get(j, "created_by", v.CreatedBy);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const GroupMember& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "group_id", v.GroupID, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "source", v.Source, false);
  json::Put(j, "added_at", v.AddedAt, false);
}

void from_json(const nlohmann::ordered_json& j, GroupMember& v) {
  json::Get(j, "group_id", v.GroupID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "source", v.Source);
  json::Get(j, "added_at", v.AddedAt);
}

void to_json(nlohmann::ordered_json& j, const PermRuleConditions& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "storage_ids", v.StorageIDs, true);
  json::Put(j, "paths", v.Paths, true);
}

void from_json(const nlohmann::ordered_json& j, PermRuleConditions& v) {
  json::Get(j, "storage_ids", v.StorageIDs);
  json::Get(j, "paths", v.Paths);
}

void to_json(nlohmann::ordered_json& j, const PermRuleSettings& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "share_link_max_days", v.ShareLinkMaxDays, true);
  json::Put(j, "share_link_password_required", v.ShareLinkPasswordRequired, true);
  json::Put(j, "blocked_extensions", v.BlockedExtensions, true);
  json::Put(j, "max_upload_bytes", v.MaxUploadBytes, true);
  json::Put(j, "require_2fa", v.Require2FA, true);
  json::Put(j, "apps", v.Apps, true);
}

void from_json(const nlohmann::ordered_json& j, PermRuleSettings& v) {
  json::Get(j, "share_link_max_days", v.ShareLinkMaxDays);
  json::Get(j, "share_link_password_required", v.ShareLinkPasswordRequired);
  json::Get(j, "blocked_extensions", v.BlockedExtensions);
  json::Get(j, "max_upload_bytes", v.MaxUploadBytes);
  json::Get(j, "require_2fa", v.Require2FA);
  json::Get(j, "apps", v.Apps);
}

void to_json(nlohmann::ordered_json& j, const PermRuleTarget& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "kind", v.Kind, false);
  json::Put(j, "value", v.Value, true);
}

void from_json(const nlohmann::ordered_json& j, PermRuleTarget& v) {
  json::Get(j, "kind", v.Kind);
  json::Get(j, "value", v.Value);
}

void to_json(nlohmann::ordered_json& j, const PermissionRule& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "description", v.Description, false);
  json::Put(j, "names", v.Names, true);
  json::Put(j, "descriptions", v.Descriptions, true);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "permissions", v.Permissions, false);
  json::Put(j, "provider_id", v.ProviderID, true);
  json::Put(j, "targets", v.Targets, false);
  json::Put(j, "effects", v.Effects, false);
  json::Put(j, "settings", v.Settings, false);
  json::Put(j, "conditions", v.Conditions, false);
  json::Put(j, "created_by", v.CreatedBy, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, PermissionRule& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "name", v.Name);
  json::Get(j, "description", v.Description);
  json::Get(j, "names", v.Names);
  json::Get(j, "descriptions", v.Descriptions);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "permissions", v.Permissions);
  json::Get(j, "provider_id", v.ProviderID);
  json::Get(j, "targets", v.Targets);
  json::Get(j, "effects", v.Effects);
  json::Get(j, "settings", v.Settings);
  json::Get(j, "conditions", v.Conditions);
  json::Get(j, "created_by", v.CreatedBy);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const FileGrant& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "path_prefix", v.PathPrefix, false);
  json::Put(j, "is_dir", v.IsDir, false);
  json::Put(j, "user_id", v.UserID, true);
  json::Put(j, "group_id", v.GroupID, true);
  json::Put(j, "level", v.Level, false);
  json::Put(j, "created_by", v.CreatedBy, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "user_email", v.UserEmail, true);
  json::Put(j, "user_display_name", v.UserDisplayName, true);
  json::Put(j, "user_name", v.UserName, true);
  json::Put(j, "group_name", v.GroupName, true);
  json::Put(j, "inherited", v.Inherited, true);
}

void from_json(const nlohmann::ordered_json& j, FileGrant& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "path_prefix", v.PathPrefix);
  json::Get(j, "is_dir", v.IsDir);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "group_id", v.GroupID);
  json::Get(j, "level", v.Level);
  json::Get(j, "created_by", v.CreatedBy);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "user_email", v.UserEmail);
  json::Get(j, "user_display_name", v.UserDisplayName);
  json::Get(j, "user_name", v.UserName);
  json::Get(j, "group_name", v.GroupName);
  json::Get(j, "inherited", v.Inherited);
}

void to_json(nlohmann::ordered_json& j, const LoginThrottle& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "scope", v.Scope, false);
  json::Put(j, "subject", v.Subject, false);
  json::Put(j, "fails", v.Fails, false);
  json::Put(j, "lock_level", v.LockLevel, false);
  json::Put(j, "window_start", v.WindowStart, false);
  json::Put(j, "locked_until", v.LockedUntil, true);
  json::Put(j, "last_fail_at", v.LastFailAt, false);
  json::Put(j, "last_ip", v.LastIP, true);
  json::Put(j, "last_protocol", v.LastProtocol, true);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, LoginThrottle& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "scope", v.Scope);
  json::Get(j, "subject", v.Subject);
  json::Get(j, "fails", v.Fails);
  json::Get(j, "lock_level", v.LockLevel);
  json::Get(j, "window_start", v.WindowStart);
  json::Get(j, "locked_until", v.LockedUntil);
  json::Get(j, "last_fail_at", v.LastFailAt);
  json::Get(j, "last_ip", v.LastIP);
  json::Get(j, "last_protocol", v.LastProtocol);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const CustomTheme& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "key", v.Key, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "light", v.TokensLight, false);
  json::Put(j, "dark", v.TokensDark, false);
}

void from_json(const nlohmann::ordered_json& j, CustomTheme& v) {
  json::Get(j, "key", v.Key);
  json::Get(j, "name", v.Name);
  json::Get(j, "light", v.TokensLight);
  json::Get(j, "dark", v.TokensDark);
}

void to_json(nlohmann::ordered_json& j, const Share& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "node_id", v.NodeID, false);
  json::Put(j, "token", v.Token, false);
  json::Put(j, "has_pin", v.HasPin, false);
  json::Put(j, "pin_recoverable", v.PinRecoverable, false);
  json::Put(j, "expires_at", v.ExpiresAt, true);
  json::Put(j, "max_downloads", v.MaxDownloads, true);
  json::Put(j, "download_count", v.DownloadCount, false);
  json::Put(j, "visit_count", v.VisitCount, false);
  json::Put(j, "created_by", v.CreatedBy, true);
  json::Put(j, "created_via", v.CreatedVia, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "kind", v.Kind, false);
  json::Put(j, "max_uploads", v.MaxUploads, true);
  json::Put(j, "upload_count", v.UploadCount, false);
  json::Put(j, "drop_settings", v.DropSettings, true);
  json::Put(j, "plugin_id", v.PluginID, true);
  json::Put(j, "page_id", v.PageID, true);
  json::Put(j, "subject", v.Subject, true);
  json::Put(j, "revoked_at", v.RevokedAt, true);
  json::Put(j, "state", v.State, true);
}

void from_json(const nlohmann::ordered_json& j, Share& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "node_id", v.NodeID);
  json::Get(j, "token", v.Token);
  json::Get(j, "has_pin", v.HasPin);
  json::Get(j, "pin_recoverable", v.PinRecoverable);
  json::Get(j, "expires_at", v.ExpiresAt);
  json::Get(j, "max_downloads", v.MaxDownloads);
  json::Get(j, "download_count", v.DownloadCount);
  json::Get(j, "visit_count", v.VisitCount);
  json::Get(j, "created_by", v.CreatedBy);
  json::Get(j, "created_via", v.CreatedVia);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "kind", v.Kind);
  json::Get(j, "max_uploads", v.MaxUploads);
  json::Get(j, "upload_count", v.UploadCount);
  json::Get(j, "drop_settings", v.DropSettings);
  json::Get(j, "plugin_id", v.PluginID);
  json::Get(j, "page_id", v.PageID);
  json::Get(j, "subject", v.Subject);
  json::Get(j, "revoked_at", v.RevokedAt);
  json::Get(j, "state", v.State);
}

void to_json(nlohmann::ordered_json& j, const Uploader& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "folder", v.Folder, false);
  json::Put(j, "visibility", v.Visibility, false);
  json::Put(j, "link_days", v.LinkDays, false);
  json::Put(j, "short_link", v.ShortLink, false);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "key_set_at", v.KeySetAt, false);
  json::Put(j, "last_used_at", v.LastUsedAt, true);
}

void from_json(const nlohmann::ordered_json& j, Uploader& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "name", v.Name);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "folder", v.Folder);
  json::Get(j, "visibility", v.Visibility);
  json::Get(j, "link_days", v.LinkDays);
  json::Get(j, "short_link", v.ShortLink);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "key_set_at", v.KeySetAt);
  json::Get(j, "last_used_at", v.LastUsedAt);
}

void to_json(nlohmann::ordered_json& j, const UploadDeletion& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "uploader_id", v.UploaderID, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "node_id", v.NodeID, false);
  json::Put(j, "share_id", v.ShareID, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "created_at", v.CreatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, UploadDeletion& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "uploader_id", v.UploaderID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "node_id", v.NodeID);
  json::Get(j, "share_id", v.ShareID);
  json::Get(j, "name", v.Name);
  json::Get(j, "created_at", v.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const NotificationE2EName& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "wire", v.Wire, false);
  json::Put(j, "root", v.Root, false);
  json::Put(j, "part", v.Part, false);
  json::Put(j, "locked", v.Locked, false);
}

void from_json(const nlohmann::ordered_json& j, NotificationE2EName& v) {
  json::Get(j, "wire", v.Wire);
  json::Get(j, "root", v.Root);
  json::Get(j, "part", v.Part);
  json::Get(j, "locked", v.Locked);
}

void to_json(nlohmann::ordered_json& j, const NotificationTextPart& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "text", v.Text, true);
  json::Put(j, "name", v.Name, true);
}

void from_json(const nlohmann::ordered_json& j, NotificationTextPart& v) {
  json::Get(j, "text", v.Text);
  json::Get(j, "name", v.Name);
}

void to_json(nlohmann::ordered_json& j, const NotificationE2E& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "title", v.Title, false);
  json::Put(j, "body", v.Body, false);
  json::Put(j, "names", v.Names, false);
}

void from_json(const nlohmann::ordered_json& j, NotificationE2E& v) {
  json::Get(j, "title", v.Title);
  json::Get(j, "body", v.Body);
  json::Get(j, "names", v.Names);
}

void to_json(nlohmann::ordered_json& j, const NotificationOpen& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "plugin", v.Plugin, false);
  json::Put(j, "action", v.Action, true);
  json::Put(j, "view", v.View, true);
  json::Put(j, "section", v.Section, true);
}

void from_json(const nlohmann::ordered_json& j, NotificationOpen& v) {
  json::Get(j, "plugin", v.Plugin);
  json::Get(j, "action", v.Action);
  json::Get(j, "view", v.View);
  json::Get(j, "section", v.Section);
}

void to_json(nlohmann::ordered_json& j, const NotificationTarget& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "kind", v.Kind, false);
  json::Put(j, "storage", v.Storage, true);
  json::Put(j, "path", v.Path, true);
  json::Put(j, "id", v.ID, true);
  json::Put(j, "open", v.Open, true);
}

void from_json(const nlohmann::ordered_json& j, NotificationTarget& v) {
  json::Get(j, "kind", v.Kind);
  json::Get(j, "storage", v.Storage);
  json::Get(j, "path", v.Path);
  json::Get(j, "id", v.ID);
  json::Get(j, "open", v.Open);
}

void to_json(nlohmann::ordered_json& j, const Notification& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "event", v.Event, false);
  json::Put(j, "severity", v.Severity, false);
  json::Put(j, "title", v.Title, false);
  json::Put(j, "body", v.Body, false);
  json::PutRaw(j, "meta", v.MetaJSON, false);
  json::Put(j, "user_id", v.UserID, true);
  json::Put(j, "read_at", v.ReadAt, true);
  json::Put(j, "webhook_status", v.WebhookStatus, false);
  json::Put(j, "webhook_error", v.WebhookError, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "webhook_reason", v.WebhookReason, true);
  json::Put(j, "target", v.Target, true);
  json::Put(j, "user_name", v.UserName, true);
  json::Put(j, "admins_only", v.AdminsOnly, true);
  json::Put(j, "audience", v.Audience, true);
  json::Put(j, "e2e", v.E2E, true);
  json::Put(j, "opens", v.Opens, true);
}

void from_json(const nlohmann::ordered_json& j, Notification& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "event", v.Event);
  json::Get(j, "severity", v.Severity);
  json::Get(j, "title", v.Title);
  json::Get(j, "body", v.Body);
  json::GetRaw(j, "meta", v.MetaJSON);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "read_at", v.ReadAt);
  json::Get(j, "webhook_status", v.WebhookStatus);
  json::Get(j, "webhook_error", v.WebhookError);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "webhook_reason", v.WebhookReason);
  json::Get(j, "target", v.Target);
  json::Get(j, "user_name", v.UserName);
  json::Get(j, "admins_only", v.AdminsOnly);
  json::Get(j, "audience", v.Audience);
  json::Get(j, "e2e", v.E2E);
  json::Get(j, "opens", v.Opens);
}

void to_json(nlohmann::ordered_json& j, const NotificationSettings& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "in_app_enabled", v.InAppEnabled, false);
  json::PutRaw(j, "muted_events", v.MutedEventsRaw, false);
  json::PutRaw(j, "urgent_overrides", v.UrgentOverridesRaw, true);
}

void from_json(const nlohmann::ordered_json& j, NotificationSettings& v) {
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "in_app_enabled", v.InAppEnabled);
  json::GetRaw(j, "muted_events", v.MutedEventsRaw);
  json::GetRaw(j, "urgent_overrides", v.UrgentOverridesRaw);
}

void to_json(nlohmann::ordered_json& j, const DigestPolicy& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "window_minutes", v.WindowMinutes, false);
  json::Put(j, "urgent_events", v.Urgent, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, DigestPolicy& v) {
  json::Get(j, "window_minutes", v.WindowMinutes);
  json::Get(j, "urgent_events", v.Urgent);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const WebhookTarget& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "url", v.URL, false);
  json::Put(j, "events", v.Events, false);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "lang", v.Lang, false);
  json::Put(j, "last_status", v.LastStatus, true);
  json::Put(j, "last_error", v.LastError, true);
  json::Put(j, "last_delivery_at", v.LastDeliveryAt, true);
}

void from_json(const nlohmann::ordered_json& j, WebhookTarget& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "name", v.Name);
  json::Get(j, "url", v.URL);
  json::Get(j, "events", v.Events);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "lang", v.Lang);
  json::Get(j, "last_status", v.LastStatus);
  json::Get(j, "last_error", v.LastError);
  json::Get(j, "last_delivery_at", v.LastDeliveryAt);
}

void to_json(nlohmann::ordered_json& j, const PushSubscription& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "endpoint_hash", v.EndpointHash, false);
  json::Put(j, "label", v.Label, false);
  json::Put(j, "service", v.Service, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "last_ok_at", v.LastOKAt, true);
}

void from_json(const nlohmann::ordered_json& j, PushSubscription& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "endpoint_hash", v.EndpointHash);
  json::Get(j, "label", v.Label);
  json::Get(j, "service", v.Service);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "last_ok_at", v.LastOKAt);
}

void to_json(nlohmann::ordered_json& j, const NodeComment& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "node_id", v.NodeID, false);
  json::Put(j, "user_id", v.UserID, false);
  json::Put(j, "body", v.Body, false);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
  json::Put(j, "deleted_at", v.DeletedAt, true);
  json::Put(j, "author_name", v.AuthorName, true);
  json::Put(j, "can_delete", v.CanDelete, true);
}

void from_json(const nlohmann::ordered_json& j, NodeComment& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "node_id", v.NodeID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "body", v.Body);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
  json::Get(j, "deleted_at", v.DeletedAt);
  json::Get(j, "author_name", v.AuthorName);
  json::Get(j, "can_delete", v.CanDelete);
}

void to_json(nlohmann::ordered_json& j, const OfficeSession& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "doc_key", v.DocKey, false);
  json::Put(j, "node_id", v.NodeID, false);
  json::Put(j, "size", v.Size, false);
  json::Put(j, "mtime_ns", v.MtimeNs, false);
  json::Put(j, "etag", v.Etag, true);
  json::Put(j, "unknown", v.Unknown, true);
  json::Put(j, "dropped", v.Dropped, true);
  json::Put(j, "expires_unix", v.ExpiresUnix, false);
}

void from_json(const nlohmann::ordered_json& j, OfficeSession& v) {
  json::Get(j, "doc_key", v.DocKey);
  json::Get(j, "node_id", v.NodeID);
  json::Get(j, "size", v.Size);
  json::Get(j, "mtime_ns", v.MtimeNs);
  json::Get(j, "etag", v.Etag);
  json::Get(j, "unknown", v.Unknown);
  json::Get(j, "dropped", v.Dropped);
  json::Get(j, "expires_unix", v.ExpiresUnix);
}

void to_json(nlohmann::ordered_json& j, const AppPlugin& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "version", v.Version, false);
  json::Put(j, "sha256", v.SHA256, false);
  json::Put(j, "ui_sha256", v.UISHA256, true);
  json::Put(j, "source", v.Source, false);
  json::Put(j, "source_url", v.SourceURL, true);
  json::Put(j, "signed", v.Signed, false);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "last_error", v.LastError, true);
  json::Put(j, "manifest_url", v.ManifestURL, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, AppPlugin& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "name", v.Name);
  json::Get(j, "version", v.Version);
  json::Get(j, "sha256", v.SHA256);
  json::Get(j, "ui_sha256", v.UISHA256);
  json::Get(j, "source", v.Source);
  json::Get(j, "source_url", v.SourceURL);
  json::Get(j, "signed", v.Signed);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "last_error", v.LastError);
  json::Get(j, "manifest_url", v.ManifestURL);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const AppPluginVersion& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "plugin_id", v.PluginID, false);
  json::Put(j, "version", v.Version, false);
  json::Put(j, "sha256", v.SHA256, false);
  json::Put(j, "ui_sha256", v.UISHA256, true);
  json::Put(j, "source", v.Source, false);
  json::Put(j, "source_url", v.SourceURL, true);
  json::Put(j, "manifest_url", v.ManifestURL, true);
  json::Put(j, "signed", v.Signed, false);
  json::Put(j, "replaced_by", v.ReplacedBy, true);
  json::Put(j, "replaced_at", v.ReplacedAt, false);
}

void from_json(const nlohmann::ordered_json& j, AppPluginVersion& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "plugin_id", v.PluginID);
  json::Get(j, "version", v.Version);
  json::Get(j, "sha256", v.SHA256);
  json::Get(j, "ui_sha256", v.UISHA256);
  json::Get(j, "source", v.Source);
  json::Get(j, "source_url", v.SourceURL);
  json::Get(j, "manifest_url", v.ManifestURL);
  json::Get(j, "signed", v.Signed);
  json::Get(j, "replaced_by", v.ReplacedBy);
  json::Get(j, "replaced_at", v.ReplacedAt);
}

void to_json(nlohmann::ordered_json& j, const AppPluginJob& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "op_id", v.OpID, true);
  json::Put(j, "plugin_id", v.PluginID, false);
  json::Put(j, "plugin", v.PluginName, false);
  json::Put(j, "action", v.ActionID, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "actor_id", v.ActorID, true);
  json::Put(j, "locale", v.Locale, true);
  json::Put(j, "label", v.Label, false);
  json::Put(j, "status", v.Status, false);
  json::Put(j, "message", v.Message, true);
  json::Put(j, "error", v.Error, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "finished_at", v.FinishedAt, true);
}

void from_json(const nlohmann::ordered_json& j, AppPluginJob& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "op_id", v.OpID);
  json::Get(j, "plugin_id", v.PluginID);
  json::Get(j, "plugin", v.PluginName);
  json::Get(j, "action", v.ActionID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "actor_id", v.ActorID);
  json::Get(j, "locale", v.Locale);
  json::Get(j, "label", v.Label);
  json::Get(j, "status", v.Status);
  json::Get(j, "message", v.Message);
  json::Get(j, "error", v.Error);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "finished_at", v.FinishedAt);
}

void to_json(nlohmann::ordered_json& j, const AppPluginLock& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "path", v.Rel, false);
  json::Put(j, "plugin_id", v.PluginID, false);
  json::Put(j, "plugin", v.PluginName, false);
  json::Put(j, "reason", v.Reason, true);
  json::Put(j, "until", v.Until, true);
  json::Put(j, "created_by", v.CreatedBy, true);
  json::Put(j, "created_at", v.CreatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, AppPluginLock& v) {
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "path", v.Rel);
  json::Get(j, "plugin_id", v.PluginID);
  json::Get(j, "plugin", v.PluginName);
  json::Get(j, "reason", v.Reason);
  json::Get(j, "until", v.Until);
  json::Get(j, "created_by", v.CreatedBy);
  json::Get(j, "created_at", v.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const AppPluginOverride& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ActionID, false);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "admin_only", v.AdminOnly, false);
}

void from_json(const nlohmann::ordered_json& j, AppPluginOverride& v) {
  json::Get(j, "id", v.ActionID);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "admin_only", v.AdminOnly);
}

void to_json(nlohmann::ordered_json& j, const AppPluginScheduleItem& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "plugin_id", v.PluginID, false);
  json::Put(j, "key", v.Key, false);
  json::Put(j, "due_at", v.DueAt, false);
  json::Put(j, "action_id", v.ActionID, true);
  json::Put(j, "storage_id", v.StorageID, true);
  json::Put(j, "status", v.Status, false);
  json::Put(j, "attempts", v.Attempts, false);
  json::Put(j, "claimed_by", v.ClaimedBy, true);
  json::Put(j, "claimed_at", v.ClaimedAt, true);
  json::Put(j, "job_id", v.JobID, true);
  json::Put(j, "error", v.Error, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, AppPluginScheduleItem& v) {
  json::Get(j, "plugin_id", v.PluginID);
  json::Get(j, "key", v.Key);
  json::Get(j, "due_at", v.DueAt);
  json::Get(j, "action_id", v.ActionID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "status", v.Status);
  json::Get(j, "attempts", v.Attempts);
  json::Get(j, "claimed_by", v.ClaimedBy);
  json::Get(j, "claimed_at", v.ClaimedAt);
  json::Get(j, "job_id", v.JobID);
  json::Get(j, "error", v.Error);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const AppPluginSigningKey& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "tenant_id", v.TenantID, false);
  json::Put(j, "plugin_id", v.PluginID, false);
  json::Put(j, "purpose", v.Purpose, false);
  json::Put(j, "subject", v.Subject, false);
  json::Put(j, "cert_pem", v.CertPEM, false);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "expires_at", v.ExpiresAt, true);
  json::Put(j, "destroyed_at", v.DestroyedAt, true);
  json::Put(j, "retired_at", v.RetiredAt, true);
}

void from_json(const nlohmann::ordered_json& j, AppPluginSigningKey& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "tenant_id", v.TenantID);
  json::Get(j, "plugin_id", v.PluginID);
  json::Get(j, "purpose", v.Purpose);
  json::Get(j, "subject", v.Subject);
  json::Get(j, "cert_pem", v.CertPEM);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "expires_at", v.ExpiresAt);
  json::Get(j, "destroyed_at", v.DestroyedAt);
  json::Get(j, "retired_at", v.RetiredAt);
}

void to_json(nlohmann::ordered_json& j, const AppPluginStateFile& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "storage", v.StorageName, false);
  json::Put(j, "path", v.Path, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "key", v.Key, false);
  json::Put(j, "value", v.Value, false);
}

void from_json(const nlohmann::ordered_json& j, AppPluginStateFile& v) {
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "storage", v.StorageName);
  json::Get(j, "path", v.Path);
  json::Get(j, "name", v.Name);
  json::Get(j, "key", v.Key);
  json::Get(j, "value", v.Value);
}

void to_json(nlohmann::ordered_json& j, const AppThumbLimits& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "plugin_id", v.PluginID, false);
  json::Put(j, "max_input_mb", v.MaxInputMB, false);
  json::Put(j, "timeout_s", v.TimeoutS, false);
  json::Put(j, "memory_mb", v.MemoryMB, false);
  json::Put(j, "concurrency", v.Concurrency, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, AppThumbLimits& v) {
  json::Get(j, "plugin_id", v.PluginID);
  json::Get(j, "max_input_mb", v.MaxInputMB);
  json::Get(j, "timeout_s", v.TimeoutS);
  json::Get(j, "memory_mb", v.MemoryMB);
  json::Get(j, "concurrency", v.Concurrency);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const Plugin& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "kind", v.Kind, false);
  json::Put(j, "binary", v.Binary, true);
  json::Put(j, "sha256", v.SHA256, true);
  json::Put(j, "address", v.Address, true);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "version", v.Version, true);
  json::Put(j, "driver", v.Driver, true);
  json::Put(j, "last_error", v.LastError, true);
  json::Put(j, "source", v.Source, true);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, Plugin& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "name", v.Name);
  json::Get(j, "kind", v.Kind);
  json::Get(j, "binary", v.Binary);
  json::Get(j, "sha256", v.SHA256);
  json::Get(j, "address", v.Address);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "version", v.Version);
  json::Get(j, "driver", v.Driver);
  json::Get(j, "last_error", v.LastError);
  json::Get(j, "source", v.Source);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const FileAssociation& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "capability", v.Capability, false);
  json::Put(j, "ext", v.Ext, false);
  json::Put(j, "handlers", v.Handlers, false);
  json::Put(j, "off", v.Off, false);
  json::Put(j, "updated_by", v.UpdatedBy, true);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, FileAssociation& v) {
  json::Get(j, "capability", v.Capability);
  json::Get(j, "ext", v.Ext);
  json::Get(j, "handlers", v.Handlers);
  json::Get(j, "off", v.Off);
  json::Get(j, "updated_by", v.UpdatedBy);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const Template& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "tenant_id", v.TenantID, false);
  json::Put(j, "key", v.Key, false);
  json::Put(j, "subject", v.Subject, false);
  json::Put(j, "body", v.Body, false);
  json::Put(j, "text_body", v.TextBody, false);
  json::Put(j, "revision", v.Revision, false);
  json::Put(j, "updated_by", v.UpdatedBy, true);
  json::Put(j, "updated_at", v.UpdatedAt, false);
  json::Put(j, "last_error", v.LastError, true);
  json::Put(j, "last_error_at", v.LastErrorAt, true);
}

void from_json(const nlohmann::ordered_json& j, Template& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "tenant_id", v.TenantID);
  json::Get(j, "key", v.Key);
  json::Get(j, "subject", v.Subject);
  json::Get(j, "body", v.Body);
  json::Get(j, "text_body", v.TextBody);
  json::Get(j, "revision", v.Revision);
  json::Get(j, "updated_by", v.UpdatedBy);
  json::Get(j, "updated_at", v.UpdatedAt);
  json::Get(j, "last_error", v.LastError);
  json::Get(j, "last_error_at", v.LastErrorAt);
}

void to_json(nlohmann::ordered_json& j, const AssistantConversation& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "title", v.Title, false);
  json::Put(j, "created_ms", v.CreatedMs, false);
  json::Put(j, "updated_ms", v.UpdatedMs, false);
}

void from_json(const nlohmann::ordered_json& j, AssistantConversation& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "title", v.Title);
  json::Get(j, "created_ms", v.CreatedMs);
  json::Get(j, "updated_ms", v.UpdatedMs);
}

void to_json(nlohmann::ordered_json& j, const RecentSearch& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "query", v.Query, false);
  json::Put(j, "searched_at", v.SearchedAt, false);
}

void from_json(const nlohmann::ordered_json& j, RecentSearch& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "query", v.Query);
  json::Get(j, "searched_at", v.SearchedAt);
}

void to_json(nlohmann::ordered_json& j, const AuditEntry& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "user_id", v.UserID, true);
  json::Put(j, "action", v.Action, false);
  json::Put(j, "target_type", v.TargetType, true);
  json::Put(j, "target_id", v.TargetID, true);
  json::PutRaw(j, "metadata", v.Metadata, true);
  json::Put(j, "ip", v.IP, true);
  json::Put(j, "created_at", v.CreatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, AuditEntry& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "user_id", v.UserID);
  json::Get(j, "action", v.Action);
  json::Get(j, "target_type", v.TargetType);
  json::Get(j, "target_id", v.TargetID);
  json::GetRaw(j, "metadata", v.Metadata);
  json::Get(j, "ip", v.IP);
  json::Get(j, "created_at", v.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const AppPluginsCapabilities& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "engines", v.Engines, true);
}

void from_json(const nlohmann::ordered_json& j, AppPluginsCapabilities& v) {
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "engines", v.Engines);
}

void to_json(nlohmann::ordered_json& j, const ExternalServiceState& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "url", v.URL, true);
  json::Put(j, "state", v.State, false);
  json::Put(j, "last_check", v.LastCheck, true);
  json::Put(j, "detail", v.Detail, true);
}

void from_json(const nlohmann::ordered_json& j, ExternalServiceState& v) {
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "url", v.URL);
  json::Get(j, "state", v.State);
  json::Get(j, "last_check", v.LastCheck);
  json::Get(j, "detail", v.Detail);
}

void to_json(nlohmann::ordered_json& j, const StorageCapabilities& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "read", v.Read, false);
  json::Put(j, "range", v.Range, false);
  json::Put(j, "write", v.Write, false);
  json::Put(j, "move", v.Move, false);
  json::Put(j, "copy", v.Copy, false);
  json::Put(j, "delete", v.Delete, false);
  json::Put(j, "mkdir", v.Mkdir, false);
  json::Put(j, "presign", v.Presign, false);
  json::Put(j, "multipart", v.Multipart, false);
  json::Put(j, "events", v.Events, false);
}

void from_json(const nlohmann::ordered_json& j, StorageCapabilities& v) {
  json::Get(j, "read", v.Read);
  json::Get(j, "range", v.Range);
  json::Get(j, "write", v.Write);
  json::Get(j, "move", v.Move);
  json::Get(j, "copy", v.Copy);
  json::Get(j, "delete", v.Delete);
  json::Get(j, "mkdir", v.Mkdir);
  json::Get(j, "presign", v.Presign);
  json::Get(j, "multipart", v.Multipart);
  json::Get(j, "events", v.Events);
}

void to_json(nlohmann::ordered_json& j, const ThumbCapabilities& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "image", v.Image, false);
  json::Put(j, "imagemagick", v.ImageMagick, false);
  json::Put(j, "heic", v.HEIC, false);
  json::Put(j, "video", v.Video, false);
  json::Put(j, "audio", v.Audio, false);
  json::Put(j, "pdf", v.PDF, false);
  json::Put(j, "office", v.Office, false);
  json::Put(j, "svg", v.SVG, false);
}

void from_json(const nlohmann::ordered_json& j, ThumbCapabilities& v) {
  json::Get(j, "image", v.Image);
  json::Get(j, "imagemagick", v.ImageMagick);
  json::Get(j, "heic", v.HEIC);
  json::Get(j, "video", v.Video);
  json::Get(j, "audio", v.Audio);
  json::Get(j, "pdf", v.PDF);
  json::Get(j, "office", v.Office);
  json::Get(j, "svg", v.SVG);
}

void to_json(nlohmann::ordered_json& j, const Capabilities& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "upload", v.Upload, false);
  json::Put(j, "move", v.Move, false);
  json::Put(j, "copy", v.Copy, false);
  json::Put(j, "delete", v.Delete, false);
  json::Put(j, "mkdir", v.Mkdir, false);
  json::Put(j, "presign", v.Presign, false);
  json::Put(j, "search", v.Search, false);
  json::Put(j, "versions", v.Versions, false);
  json::Put(j, "thumbs", v.Thumbs, false);
  json::Put(j, "ocr", v.OCR, false);
  json::Put(j, "antivirus", v.Antivirus, false);
  json::Put(j, "antivirus_mode", v.AntivirusMode, true);
  json::Put(j, "storage", v.Storage, true);
  json::Put(j, "external", v.External, false);
  json::Put(j, "max_upload_size", v.MaxUploadSize, false);
  json::Put(j, "chunk_size", v.ChunkSize, false);
  json::Put(j, "auth_drivers", v.AuthDrivers, false);
  json::Put(j, "storage_drivers", v.StorageDrivers, false);
  json::Put(j, "db_driver", v.DBDriver, false);
  json::Put(j, "search_enabled", v.SearchEnabled, false);
  json::Put(j, "oidc_auto_redirect", v.OIDCAutoRedirect, false);
  json::Put(j, "auth_recovery_login", v.AuthRecoveryLogin, false);
  json::Put(j, "version", v.Version, false);
  json::Put(j, "build", v.Build, false);
  json::Put(j, "demo_mode", v.DemoMode, false);
  json::Put(j, "demo_user", v.DemoUser, true);
  json::Put(j, "demo_pass", v.DemoPass, true);
  json::Put(j, "default_locale", v.DefaultLocale, true);
  json::Put(j, "app_plugins", v.AppPlugins, false);
}

void from_json(const nlohmann::ordered_json& j, Capabilities& v) {
  json::Get(j, "upload", v.Upload);
  json::Get(j, "move", v.Move);
  json::Get(j, "copy", v.Copy);
  json::Get(j, "delete", v.Delete);
  json::Get(j, "mkdir", v.Mkdir);
  json::Get(j, "presign", v.Presign);
  json::Get(j, "search", v.Search);
  json::Get(j, "versions", v.Versions);
  json::Get(j, "thumbs", v.Thumbs);
  json::Get(j, "ocr", v.OCR);
  json::Get(j, "antivirus", v.Antivirus);
  json::Get(j, "antivirus_mode", v.AntivirusMode);
  json::Get(j, "storage", v.Storage);
  json::Get(j, "external", v.External);
  json::Get(j, "max_upload_size", v.MaxUploadSize);
  json::Get(j, "chunk_size", v.ChunkSize);
  json::Get(j, "auth_drivers", v.AuthDrivers);
  json::Get(j, "storage_drivers", v.StorageDrivers);
  json::Get(j, "db_driver", v.DBDriver);
  json::Get(j, "search_enabled", v.SearchEnabled);
  json::Get(j, "oidc_auto_redirect", v.OIDCAutoRedirect);
  json::Get(j, "auth_recovery_login", v.AuthRecoveryLogin);
  json::Get(j, "version", v.Version);
  json::Get(j, "build", v.Build);
  json::Get(j, "demo_mode", v.DemoMode);
  json::Get(j, "demo_user", v.DemoUser);
  json::Get(j, "demo_pass", v.DemoPass);
  json::Get(j, "default_locale", v.DefaultLocale);
  json::Get(j, "app_plugins", v.AppPlugins);
}

void to_json(nlohmann::ordered_json& j, const ReplicationTarget& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "name", v.Name, false);
  json::Put(j, "driver", v.Driver, false);
  json::PutRaw(j, "config", v.ConfigJSON, false);
  json::Put(j, "mode", v.Mode, false);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, ReplicationTarget& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "name", v.Name);
  json::Get(j, "driver", v.Driver);
  json::GetRaw(j, "config", v.ConfigJSON);
  json::Get(j, "mode", v.Mode);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const ReplicaRule& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "path_pattern", v.PathPattern, false);
  json::Put(j, "mode", v.Mode, false);
  json::Put(j, "priority", v.Priority, false);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "description", v.Description, false);
  json::Put(j, "created_at", v.CreatedAt, false);
  json::Put(j, "updated_at", v.UpdatedAt, false);
}

void from_json(const nlohmann::ordered_json& j, ReplicaRule& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "path_pattern", v.PathPattern);
  json::Get(j, "mode", v.Mode);
  json::Get(j, "priority", v.Priority);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "description", v.Description);
  json::Get(j, "created_at", v.CreatedAt);
  json::Get(j, "updated_at", v.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const ReplicaRuleInput& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "path_pattern", v.PathPattern, false);
  json::Put(j, "mode", v.Mode, false);
  json::Put(j, "priority", v.Priority, false);
  json::Put(j, "enabled", v.Enabled, false);
  json::Put(j, "description", v.Description, false);
}

void from_json(const nlohmann::ordered_json& j, ReplicaRuleInput& v) {
  json::Get(j, "path_pattern", v.PathPattern);
  json::Get(j, "mode", v.Mode);
  json::Get(j, "priority", v.Priority);
  json::Get(j, "enabled", v.Enabled);
  json::Get(j, "description", v.Description);
}

void to_json(nlohmann::ordered_json& j, const ReplicaSettings& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "report_cron", v.ReportCron, false);
  json::Put(j, "report_enabled", v.ReportEnabled, false);
  json::Put(j, "default_mode", v.DefaultMode, false);
}

void from_json(const nlohmann::ordered_json& j, ReplicaSettings& v) {
  json::Get(j, "report_cron", v.ReportCron);
  json::Get(j, "report_enabled", v.ReportEnabled);
  json::Get(j, "default_mode", v.DefaultMode);
}

void to_json(nlohmann::ordered_json& j, const ReplicaStatusReport& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "generated_at", v.GeneratedAt, false);
  json::Put(j, "total_files", v.TotalFiles, false);
  json::Put(j, "failed_count", v.FailedCount, false);
  json::Put(j, "repaired_count", v.RepairedCount, false);
  json::PutRaw(j, "summary", v.SummaryJSON, false);
}

void from_json(const nlohmann::ordered_json& j, ReplicaStatusReport& v) {
  json::Get(j, "generated_at", v.GeneratedAt);
  json::Get(j, "total_files", v.TotalFiles);
  json::Get(j, "failed_count", v.FailedCount);
  json::Get(j, "repaired_count", v.RepairedCount);
  json::GetRaw(j, "summary", v.SummaryJSON);
}

void to_json(nlohmann::ordered_json& j, const ReplicaFailure& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "path", v.Path, false);
  json::Put(j, "op", v.Op, false);
  json::Put(j, "error_code", v.ErrorCode, false);
  json::Put(j, "error_msg", v.ErrorMsg, false);
  json::Put(j, "attempts", v.Attempts, false);
  json::Put(j, "last_attempt_at", v.LastAttemptAt, false);
  json::Put(j, "resolved_at", v.ResolvedAt, true);
}

void from_json(const nlohmann::ordered_json& j, ReplicaFailure& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "path", v.Path);
  json::Get(j, "op", v.Op);
  json::Get(j, "error_code", v.ErrorCode);
  json::Get(j, "error_msg", v.ErrorMsg);
  json::Get(j, "attempts", v.Attempts);
  json::Get(j, "last_attempt_at", v.LastAttemptAt);
  json::Get(j, "resolved_at", v.ResolvedAt);
}

void to_json(nlohmann::ordered_json& j, const ReplicaInitialCopy& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "target_id", v.TargetID, false);
  json::Put(j, "phase", v.Phase, false);
  json::Put(j, "counted", v.Counted, false);
  json::Put(j, "total", v.Total, false);
  json::Put(j, "copied", v.Copied, false);
  json::Put(j, "present", v.Present, false);
  json::Put(j, "excluded", v.Excluded, false);
  json::Put(j, "failed", v.Failed, false);
  json::Put(j, "copied_bytes", v.CopiedBytes, false);
  json::Put(j, "last_error", v.LastError, true);
  json::Put(j, "started_unix", v.StartedUnix, false);
  json::Put(j, "updated_unix", v.UpdatedUnix, false);
  json::Put(j, "finished_unix", v.FinishedUnix, false);
}

void from_json(const nlohmann::ordered_json& j, ReplicaInitialCopy& v) {
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "target_id", v.TargetID);
  json::Get(j, "phase", v.Phase);
  json::Get(j, "counted", v.Counted);
  json::Get(j, "total", v.Total);
  json::Get(j, "copied", v.Copied);
  json::Get(j, "present", v.Present);
  json::Get(j, "excluded", v.Excluded);
  json::Get(j, "failed", v.Failed);
  json::Get(j, "copied_bytes", v.CopiedBytes);
  json::Get(j, "last_error", v.LastError);
  json::Get(j, "started_unix", v.StartedUnix);
  json::Get(j, "updated_unix", v.UpdatedUnix);
  json::Get(j, "finished_unix", v.FinishedUnix);
}

void to_json(nlohmann::ordered_json& j, const ReplicaLink& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "storage_id", v.StorageID, false);
  json::Put(j, "target_id", v.TargetID, false);
  json::Put(j, "folder", v.Folder, false);
  json::Put(j, "created_unix", v.CreatedUnix, false);
}

void from_json(const nlohmann::ordered_json& j, ReplicaLink& v) {
  json::Get(j, "storage_id", v.StorageID);
  json::Get(j, "target_id", v.TargetID);
  json::Get(j, "folder", v.Folder);
  json::Get(j, "created_unix", v.CreatedUnix);
}

void to_json(nlohmann::ordered_json& j, const Tag& v) {
  j = nlohmann::ordered_json::object();
  json::Put(j, "id", v.ID, false);
  json::Put(j, "kind", v.Kind, false);
  json::Put(j, "name", v.Name, false);
}

void from_json(const nlohmann::ordered_json& j, Tag& v) {
  json::Get(j, "id", v.ID);
  json::Get(j, "kind", v.Kind);
  json::Get(j, "name", v.Name);
}

}  // namespace tavmo::model
