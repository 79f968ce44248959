// Parameter and result types of the catalogue store's operations.
//
// The aliases keep the single operation list (store_ops.def) free of commas
// inside types; the small records are the results that are not catalogue
// records of model. Catalogue records are only forward-declared here:
// callers include the model headers they use. All values are plain data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/fwd.h"

namespace tavmo::listorder {
struct Order;
}  // namespace tavmo::listorder

namespace tavmo::db {

using base::Time;
using IDs = std::vector<int64_t>;
using OptID = std::optional<int64_t>;
// An optional id list: none means "no filter", an empty list matches nothing.
using OptIDs = std::optional<IDs>;
using Strings = std::vector<std::string>;
using OptStrings = std::optional<Strings>;
using OptString = std::optional<std::string>;
using OptTime = std::optional<Time>;
using StringMap = std::map<std::string, std::string>;
template <class T>
using IDMap = std::map<int64_t, T>;
template <class T>
using NameMap = std::map<std::string, T>;
// The work WithTx runs in one transaction; its error rolls the work back.
using TxFunc = std::function<base::Status(const base::Context&)>;

// One page of a paged listing and the number of rows of all pages.
template <class T>
struct Page {
  std::vector<T> Items;
  int64_t Total = 0;
};

// One live node reduced to what size aggregation needs.
struct NodeAgg {
  int64_t ID = 0;
  OptID ParentID;
  bool IsDir = false;
  int64_t Size = 0;
  OptTime Mtime;
};

// A live file that shares size and entity tag with another.
// A file that shares size and ETag with another; a page of them continues
// after the last one of the previous page (an ID of 0 starts at the top).
struct DuplicateNode {
  int64_t ID = 0;
  int64_t StorageID = 0;
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  std::string Etag;
};

// Trashed entries of one storage and the bytes of their files.
struct TrashTally {
  int64_t Count = 0;
  int64_t Bytes = 0;
};

// The unavailable mark of one node.
struct UnavailableEntry {
  int64_t NodeID = 0;
  std::string Path;
  std::string Reason;
  OptTime Since;
};

// A path change noted before a storage renamed the path, kept until the
// catalogue rows follow: which server noted it and when (Unix seconds).
struct PendingMove {
  int64_t ID = 0;
  int64_t StorageID = 0;
  std::string From;
  std::string To;
  std::string ServerID;
  int64_t NotedAt = 0;
};

// A node carrying a per-user mark, and when the mark was set.
struct UserMetaEntry {
  int64_t NodeID = 0;
  Time At{};
};

// One stored preference document of a user.
struct UserPrefsDoc {
  std::string Surface;
  std::string Doc;
  Time UpdatedAt{};
};

// The tenant an account lookup is confined to. With Main (the platform's
// own tenant) accounts without a tenant match too.
struct UserTenant {
  int64_t ProviderID = 0;
  bool Main = false;
};

// A configured outside service (antivirus daemon, office server, ...).
struct ExternalService {
  std::string Name;
  bool Enabled = false;
  std::string URL;
  std::string SecretEnc;  // sealed with the secret box
  std::string OptionsJSON;
  OptTime LastCheck;
  std::string LastState;
};

// StorageStats: live files outside the drafts folder and their bytes.
struct StorageTotals {
  int64_t Files = 0;
  int64_t Bytes = 0;
};

// GetUserUsage: the account's usage figure and quota (0: no limit).
struct UserUsage {
  int64_t UsageBytes = 0;
  int64_t QuotaBytes = 0;
};

// GetProviderPlan: the plan columns of a tenant, empty when unset.
struct ProviderPlan {
  std::string Plan;
  std::string Limits;
  std::string BillingRef;
};

// SetUserLinkedGroups: the memberships the call added and removed.
struct LinkedGroupsChange {
  IDs Added;
  IDs Removed;
};

// DigestState: the last notification id a user's digest covered and when
// the next digest is due.
struct DigestMark {
  int64_t ThroughID = 0;
  OptTime DueAt;
};

// AppPluginKept: rows an app plug-in leaves behind.
struct KeptCounts {
  int64_t StateRows = 0;
  int64_t LockRows = 0;
};

// ---- the file operations queue (pending_ops) ----------------------------------
//
// A row's status is "pending" (queued), "running" (claimed by a server,
// which renews its lease), "cancelling", or one of the ends the queue
// records. Leases and "now" are Unix seconds.
//
// InsertPendingOp queues a row (every field of model::PendingOp but the id,
// the counts past Total, the times, the error and the cursor) and gives its
// id, or none when another row holds its claim key. GetPendingOp and
// GetPendingOpByClaimKey fail with ErrNotFound for no row.
// LatestPendingOpID is the newest row of a kind with that dest (only_active:
// pending or running); ListPendingOpIDs the rows of a kind and status,
// oldest first. ClearPendingOpClaimKey frees the claim key of a row that
// has ended; RenewPendingOpLeases extends the leases of a server's pending,
// running and cancelling rows.

// ListPendingOps: the rows a listing shows, newest first, at most 200.
struct PendingOpFilter {
  std::string Status;  // empty: any
  OptID Actor;         // only rows this account queued
  // Every row, or only those touching one of Storages (as source or
  // destination), or those of TenantKinds whose dest is Tenant.
  bool All = false;
  IDs Storages;
  std::string Tenant;
  Strings TenantKinds;
};

// ClaimPendingOp: the oldest pending row that matches, taken in one
// transaction for ServerID with a lease until LeaseUntil.
struct PendingOpClaim {
  Strings Kinds;        // only these (empty: any kind)
  Strings ExceptKinds;  // never these
  IDs SkipStorages;     // never rows touching these storages
  // Only rows queued by ServerID or whose lease ran out before Now.
  bool OwnOrLapsed = false;
  std::string ServerID;
  int64_t Now = 0;
  int64_t LeaseUntil = 0;
};

// A claimed row: its id and whether it had been started before.
struct PendingOpClaimed {
  int64_t ID = 0;
  bool Resumed = false;
};

// UpdatePendingOp: the columns to set (each when present), on the row
// with the id, only while its status is IfStatus when that is set.
struct PendingOpUpdate {
  std::optional<std::string> Status;
  std::optional<std::string> Error;
  std::optional<int64_t> Total;
  std::optional<int64_t> Done;
  bool DoneAll = false;  // done set to the row's total
  std::optional<int64_t> Failed;
  bool FailedAll = false;  // failed set to the row's total
  std::optional<int64_t> Skipped;
  std::optional<std::string> SourcesJSON;
  // cursor_json: the text, or cleared when the inner value is empty.
  std::optional<OptString> CursorJSON;
  bool Started = false;    // started_at set to now
  bool Unstarted = false;  // started_at cleared
  bool Finished = false;   // finished_at set to now
  std::optional<std::string> ServerID;
  std::optional<int64_t> LeaseUntil;
  std::optional<std::string> IfStatus;
};

// RequeuePendingOps, EndCancellingPendingOps: the rows whose server is
// gone. Own: this server's rows, those of no server and those whose lease
// ran out (a start); otherwise other servers' rows whose lease ran out.
struct PendingOpLapse {
  std::string ServerID;
  int64_t Now = 0;
  bool Own = false;
  // Running kinds that keep their start when requeued (they finish once
  // started).
  Strings KeepStarted;
};

// PendingOpsDataVersion: the data version of the catalogue on one
// connection; two versions tell a change only when read on the same
// connection.
struct DataVersion {
  uint64_t Connection = 0;
  uint64_t Version = 0;
};

// Records defined in store_records.h (they hold catalogue records).
struct StartedCopy;
struct AppLink;
struct ShareWithMeta;
struct AuditEntryWithUser;
struct SessionAccount;
struct TokenAccount;
struct ListedNode;
// A session's account as the store keeps it: shared and read-only, so a
// kept answer is handed to every request without a copy.
using SharedSessionAccount = std::shared_ptr<const SessionAccount>;
// An API token's answer, kept and handed out the same way.
using SharedTokenAccount = std::shared_ptr<const TokenAccount>;

}  // namespace tavmo::db
