// JSON forms of the storage, node, thumbnail and upload records of
// model/files.h: one field table per record, in the records' field order;
// fields kept on the server are left out of the tables.
#include "catalogue/model/json.h"

#include "catalogue/model/json_tables.h"

namespace tavmo::model {

namespace {

using ::tavmo::json::F;
using ::tavmo::json::Fields;
using ::tavmo::json::kOmitEmpty;

constexpr auto kThumbnailFields = Fields(
    F("node_id", &Thumbnail::NodeID),
    F("state", &Thumbnail::State),
    F("storage_key", &Thumbnail::StorageKey, kOmitEmpty),
    F("width", &Thumbnail::Width, kOmitEmpty),
    F("height", &Thumbnail::Height, kOmitEmpty),
    F("error", &Thumbnail::Error, kOmitEmpty),
    F("generated_at", &Thumbnail::GeneratedAt, kOmitEmpty),
    F("source_sig", &Thumbnail::SourceSig, kOmitEmpty),
    F("attempted_at", &Thumbnail::AttemptedAt, kOmitEmpty),
    F("generator", &Thumbnail::Generator, kOmitEmpty),
    F("attempts", &Thumbnail::Attempts, kOmitEmpty));

constexpr auto kNodeFields = Fields(
    F("id", &Node::ID),
    F("storage_id", &Node::StorageID),
    F("parent_id", &Node::ParentID, kOmitEmpty),
    F("name", &Node::Name),
    F("path", &Node::Path),
    F("path_hash", &Node::PathHash),
    F("storage_key", &Node::StorageKey, kOmitEmpty),
    F("type", &Node::Type),
    F("size", &Node::Size),
    F("mime", &Node::Mime, kOmitEmpty),
    F("etag", &Node::Etag, kOmitEmpty),
    F("backend_mtime", &Node::BackendMtime, kOmitEmpty),
    F("db_mtime", &Node::DBMtime),
    F("sync_state", &Node::SyncState),
    F("transfer_state", &Node::TransferState, kOmitEmpty),
    F("seen_at", &Node::SeenAt),
    F("deleted_at", &Node::DeletedAt, kOmitEmpty),
    F("created_at", &Node::CreatedAt),
    F("updated_at", &Node::UpdatedAt),
    F("owner_id", &Node::OwnerID, kOmitEmpty),
    F("last_actor_id", &Node::LastActorID, kOmitEmpty),
    F("external_upload", &Node::ExternalUpload, kOmitEmpty),
    F("deleted_by", &Node::DeletedBy, kOmitEmpty),
    F("unavailable_reason", &Node::UnavailableReason, kOmitEmpty),
    F("unavailable_at", &Node::UnavailableAt, kOmitEmpty),
    F("unavailable", &Node::Unavailable, kOmitEmpty),
    F("link_state", &Node::LinkState, kOmitEmpty),
    F("owner_name", &Node::OwnerName, kOmitEmpty),
    F("last_actor_name", &Node::LastActorName, kOmitEmpty),
    F("thumb", &Node::Thumb, kOmitEmpty),
    F("meta", &Node::Meta, kOmitEmpty),
    F("storage", &Node::Storage, kOmitEmpty));

constexpr auto kNodeVersionFields = Fields(
    F("id", &NodeVersion::ID),
    F("node_id", &NodeVersion::NodeID),
    F("version_n", &NodeVersion::VersionN),
    F("storage_key", &NodeVersion::StorageKey, kOmitEmpty),
    F("size", &NodeVersion::Size),
    F("etag", &NodeVersion::Etag, kOmitEmpty),
    F("created_at", &NodeVersion::CreatedAt),
    F("author_id", &NodeVersion::AuthorID, kOmitEmpty),
    F("author_name", &NodeVersion::AuthorName, kOmitEmpty));

constexpr auto kThumbnailProblemFields = Fields(
    F("node_id", &ThumbnailProblem::NodeID),
    F("storage_id", &ThumbnailProblem::StorageID),
    F("path", &ThumbnailProblem::Path),
    F("name", &ThumbnailProblem::Name),
    F("size", &ThumbnailProblem::Size),
    F("state", &ThumbnailProblem::State),
    F("error", &ThumbnailProblem::Error, kOmitEmpty),
    F("attempted_at", &ThumbnailProblem::AttemptedAt, kOmitEmpty),
    F("attempts", &ThumbnailProblem::Attempts, kOmitEmpty));

constexpr auto kStorageFields = Fields(
    F("id", &Storage::ID),
    F("uid", &Storage::UID, kOmitEmpty),
    F("name", &Storage::Name),
    F("driver", &Storage::Driver),
    F("mount_path", &Storage::MountPath),
    F("config", &Storage::ConfigJSON),
    F("sync_mode", &Storage::SyncMode),
    F("sync_interval_s", &Storage::SyncIntervalS),
    F("last_sync_at", &Storage::LastSyncAt, kOmitEmpty),
    F("last_sync_token", &Storage::LastSyncToken, kOmitEmpty),
    F("enabled", &Storage::Enabled),
    F("read_only", &Storage::ReadOnly),
    F("rbac_enabled", &Storage::RBACEnabled),
    F("created_at", &Storage::CreatedAt),
    F("role", &Storage::Role, kOmitEmpty),
    F("replica_of_id", &Storage::ReplicaOfID, kOmitEmpty),
    F("replica_mode", &Storage::ReplicaMode, kOmitEmpty),
    F("replica_target_id", &Storage::ReplicaTargetID, kOmitEmpty),
    F("sort_order", &Storage::SortOrder));

constexpr auto kSyncRunFields = Fields(
    F("id", &SyncRun::ID),
    F("storage_id", &SyncRun::StorageID),
    F("started_at", &SyncRun::StartedAt),
    F("finished_at", &SyncRun::FinishedAt, kOmitEmpty),
    F("cursor_before", &SyncRun::CursorBefore, kOmitEmpty),
    F("cursor_after", &SyncRun::CursorAfter, kOmitEmpty),
    F("seen_count", &SyncRun::SeenCount),
    F("added", &SyncRun::Added),
    F("updated", &SyncRun::Updated),
    F("deleted", &SyncRun::Deleted),
    F("status", &SyncRun::Status),
    F("error", &SyncRun::Error, kOmitEmpty),
    F("peak_mem_bytes", &SyncRun::PeakMemBytes, kOmitEmpty));

constexpr auto kSyncConflictFields = Fields(
    F("id", &SyncConflict::ID),
    F("node_id", &SyncConflict::NodeID, kOmitEmpty),
    F("storage_id", &SyncConflict::StorageID),
    F("storage_key", &SyncConflict::StorageKey, kOmitEmpty),
    F("db_etag", &SyncConflict::DBEtag, kOmitEmpty),
    F("backend_etag", &SyncConflict::BackendEtag, kOmitEmpty),
    F("db_mtime", &SyncConflict::DBMtime, kOmitEmpty),
    F("backend_mtime", &SyncConflict::BackendMtime, kOmitEmpty),
    F("detected_at", &SyncConflict::DetectedAt),
    F("resolved_at", &SyncConflict::ResolvedAt, kOmitEmpty),
    F("resolution", &SyncConflict::Resolution, kOmitEmpty));

constexpr auto kCatalogueCountsFields = Fields(
    F("uncatalogued", &CatalogueCounts::Uncatalogued),
    F("catalogued", &CatalogueCounts::Catalogued),
    F("watched", &CatalogueCounts::Watched),
    F("held_back", &CatalogueCounts::HeldBack),
    F("root_catalogued", &CatalogueCounts::RootCatalogued));

constexpr auto kStagedUploadFields = Fields(
    F("id", &StagedUpload::ID),
    F("storage_id", &StagedUpload::StorageID),
    F("storage_key", &StagedUpload::StorageKey),
    F("user_id", &StagedUpload::UserID),
    F("total_size", &StagedUpload::TotalSize),
    F("chunk_size", &StagedUpload::ChunkSize),
    F("mime", &StagedUpload::Mime, kOmitEmpty),
    F("hash", &StagedUpload::Hash, kOmitEmpty),
    F("received_bytes", &StagedUpload::ReceivedBytes),
    F("state", &StagedUpload::State),
    F("error", &StagedUpload::Error, kOmitEmpty),
    F("node_id", &StagedUpload::NodeID, kOmitEmpty),
    F("op_id", &StagedUpload::OpID, kOmitEmpty),
    F("created_at", &StagedUpload::CreatedAt),
    F("updated_at", &StagedUpload::UpdatedAt),
    F("expires_at", &StagedUpload::ExpiresAt));

constexpr auto kUploadPartFields = Fields(
    F("part_number", &UploadPart::PartNumber),
    F("etag", &UploadPart::Etag),
    F("size", &UploadPart::Size),
    F("url", &UploadPart::URL, kOmitEmpty));

constexpr auto kChunkedUploadFields = Fields(
    F("id", &ChunkedUpload::ID),
    F("storage_id", &ChunkedUpload::StorageID),
    F("storage_key", &ChunkedUpload::StorageKey),
    F("upload_id", &ChunkedUpload::UploadID),
    F("total_size", &ChunkedUpload::TotalSize),
    F("parts", &ChunkedUpload::Parts),
    F("expires_at", &ChunkedUpload::ExpiresAt));

}  // namespace

TAVMO_MODEL_JSON(Thumbnail, kThumbnailFields)
TAVMO_MODEL_JSON(Node, kNodeFields)
TAVMO_MODEL_JSON(NodeVersion, kNodeVersionFields)
TAVMO_MODEL_JSON(ThumbnailProblem, kThumbnailProblemFields)
TAVMO_MODEL_JSON(Storage, kStorageFields)
TAVMO_MODEL_JSON(SyncRun, kSyncRunFields)
TAVMO_MODEL_JSON(SyncConflict, kSyncConflictFields)
TAVMO_MODEL_JSON(CatalogueCounts, kCatalogueCountsFields)
TAVMO_MODEL_JSON(StagedUpload, kStagedUploadFields)
TAVMO_MODEL_JSON(UploadPart, kUploadPartFields)
TAVMO_MODEL_JSON(ChunkedUpload, kChunkedUploadFields)

}  // namespace tavmo::model
