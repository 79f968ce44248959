// Catalogue records of files, storages, sync runs and uploads.
//
// Plain values with public fields, passed between the catalogue store and
// the rest of the server. Methods answer questions about one record and
// never touch the database. JSON forms live in model/json.h. Records are
// not synchronised: share them between threads only as copies or const.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/raw_json.h"

namespace tavmo::model {

// Kinds of catalogued entries.
using NodeType = std::string;
inline constexpr std::string_view NodeTypeFile = "file";
inline constexpr std::string_view NodeTypeDir = "dir";
inline constexpr std::string_view NodeTypeSymlink = "symlink";

// A node's stored sync state; the catalogue writes only "synced".
using SyncState = std::string;
inline constexpr std::string_view SyncStateSynced = "synced";

// How the catalogue follows a storage; empty means none chosen.
using SyncMode = std::string;
inline constexpr std::string_view SyncModePoll = "poll";
inline constexpr std::string_view SyncModeFSNotify = "fsnotify";
inline constexpr std::string_view SyncModeOnDemand = "ondemand";
inline constexpr std::string_view SyncModeLazy = "lazy";
inline constexpr std::string_view SyncModePush = "push";

// Whether a sync mode is built (case-sensitive; "push" is not).
bool SyncModeImplemented(std::string_view mode);
// Refuses unknown modes and "push", each with its own message.
base::Status ValidateSyncMode(std::string_view mode);
// ValidateSyncMode, and "lazy" only for drivers that can be followed lazily.
base::Status ValidateSyncModeFor(std::string_view mode, std::string_view driver);

// Catalogue bookkeeping state of a lazily followed folder.
using CatalogueFolderState = std::string;
inline constexpr std::string_view CatalogueFolderUncatalogued = "uncatalogued";
inline constexpr std::string_view CatalogueFolderCatalogued = "catalogued";
inline constexpr std::string_view CatalogueFolderWatched = "watched";

struct Node;
// Whether the bytes of a staged transfer of node (size, object time) are on
// the storage: same size, and the object not older than the node's time
// less 2 seconds. False for a null node.
bool TransferLanded(const Node* node, int64_t size, base::Time object_time);

// Thumbnail state of one node.
struct Thumbnail {
  int64_t NodeID = 0;
  std::string State;
  std::string StorageKey;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Error;
  std::optional<base::Time> GeneratedAt;
  std::string SourceSig;
  std::optional<base::Time> AttemptedAt;
  std::string Generator;
  std::string Attempts;
};

// One catalogued file or folder.
struct Node {
  int64_t ID = 0;
  int64_t StorageID = 0;
  std::optional<int64_t> ParentID;
  std::string Name;
  std::string Path;
  std::string PathHash;
  std::string StorageKey;
  ::tavmo::model::NodeType Type;
  int64_t Size = 0;
  std::string Mime;
  std::string Etag;
  std::optional<base::Time> BackendMtime;
  base::Time DBMtime;
  ::tavmo::model::SyncState SyncState;
  std::string TransferState;
  base::Time SeenAt;
  std::optional<base::Time> DeletedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<int64_t> OwnerID;
  std::optional<int64_t> LastActorID;
  bool ExternalUpload = false;
  std::optional<int64_t> DeletedBy;
  std::string UnavailableReason;
  std::optional<base::Time> UnavailableAt;
  bool Unavailable = false;
  std::string LinkState;
  std::string OwnerName;
  std::string LastActorName;
  std::optional<Thumbnail> Thumb;
  std::map<std::string, std::string> Meta;
  std::string Storage;

  // What identifies the current content: the entity tag, else "size:mtime_ms".
  std::string ContentFingerprint() const;
};

struct NodeVersion {
  int64_t ID = 0;
  int64_t NodeID = 0;
  int64_t VersionN = 0;
  std::string StorageKey;
  int64_t Size = 0;
  std::string Etag;
  base::Time CreatedAt;
  // Who wrote the version's bytes; none for bytes that came without a
  // person (found by a sync) or kept before authors were recorded.
  std::optional<int64_t> AuthorID;
  // The author's display label, filled by the versions listing.
  std::string AuthorName;
};

struct ThumbnailProblem {
  int64_t NodeID = 0;
  int64_t StorageID = 0;
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  std::string State;
  std::string Error;
  std::optional<base::Time> AttemptedAt;
  std::string Attempts;
};

// One configured storage.
struct Storage {
  int64_t ID = 0;
  std::string UID;
  std::string Name;
  std::string Driver;
  std::string MountPath;
  RawJSON ConfigJSON;
  ::tavmo::model::SyncMode SyncMode;
  int64_t SyncIntervalS = 0;
  std::optional<base::Time> LastSyncAt;
  std::string LastSyncToken;
  bool Enabled = false;
  bool ReadOnly = false;
  bool RBACEnabled = false;
  base::Time CreatedAt;
  std::string Role;
  std::optional<int64_t> ReplicaOfID;
  std::string ReplicaMode;
  std::optional<int64_t> ReplicaTargetID;
  std::optional<int64_t> SortOrder;
};

// One sync run of a storage.
struct SyncRun {
  int64_t ID = 0;
  int64_t StorageID = 0;
  base::Time StartedAt;
  std::optional<base::Time> FinishedAt;
  std::string CursorBefore;
  std::string CursorAfter;
  int64_t SeenCount = 0;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Deleted = 0;
  std::string Status;
  std::string Error;
  int64_t PeakMemBytes = 0;
};

// A difference between catalogue and storage found by a sync.
struct SyncConflict {
  int64_t ID = 0;
  std::optional<int64_t> NodeID;
  int64_t StorageID = 0;
  std::string StorageKey;
  std::string DBEtag;
  std::string BackendEtag;
  std::optional<base::Time> DBMtime;
  std::optional<base::Time> BackendMtime;
  base::Time DetectedAt;
  std::optional<base::Time> ResolvedAt;
  std::string Resolution;
};

// Bookkeeping of one lazily followed folder (internal: no JSON).
struct CatalogueFolder {
  int64_t StorageID = 0;
  std::string PathHash;
  std::string Path;
  int64_t Depth = 0;
  ::tavmo::model::CatalogueFolderState State;
  std::optional<base::Time> ReconciledAt;
  std::optional<base::Time> VisitedAt;
  std::optional<base::Time> WatchedAt;
  bool ReconcileOnOpen = false;
  int64_t Entries = 0;
  int64_t HeldBack = 0;

  // Entries recorded (catalogued or watched) and reconciled at least once.
  bool Catalogued() const;
};

struct CatalogueFolderFilter {
  std::string State;
  std::optional<base::Time> ReconciledBefore;
  std::string Under;
  int64_t Limit = 0;
};

struct CatalogueCounts {
  int64_t Uncatalogued = 0;
  int64_t Catalogued = 0;
  int64_t Watched = 0;
  int64_t HeldBack = 0;
  bool RootCatalogued = false;
};

// An upload received in chunks into the staging area.
struct StagedUpload {
  std::string ID;
  int64_t StorageID = 0;
  std::string StorageKey;
  int64_t UserID = 0;
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::string Mime;
  std::string Hash;
  int64_t ReceivedBytes = 0;
  std::string State;
  std::string Error;
  std::optional<int64_t> NodeID;
  std::optional<int64_t> OpID;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  base::Time ExpiresAt;
};

// One row of the file operations queue as stored (internal: no JSON): its
// sources and its resumption cursor as the JSON texts the queue wrote.
struct PendingOp {
  int64_t ID = 0;
  std::string Kind;
  int64_t StorageID = 0;
  int64_t DestStorageID = 0;  // 0: the source storage
  std::string SourcesJSON;
  std::string Dest;
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  std::string Status;
  std::string Error;
  base::Time CreatedAt{};
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  std::optional<int64_t> ActorID;
  std::string CursorJSON;  // empty: none
  // Written when the row is queued, never read back.
  std::string ServerID;
  int64_t LeaseUntil = 0;
  std::optional<std::string> ClaimKey;
};

struct UploadPart {
  int64_t PartNumber = 0;
  std::string Etag;
  int64_t Size = 0;
  std::string URL;
};

// A multipart upload in progress directly against a storage backend.
struct ChunkedUpload {
  std::string ID;
  int64_t StorageID = 0;
  std::string StorageKey;
  std::string UploadID;
  int64_t TotalSize = 0;
  std::optional<std::vector<UploadPart>> Parts;
  base::Time ExpiresAt;
};

}  // namespace tavmo::model
