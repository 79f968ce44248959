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

// Records defined in store_records.h (they hold catalogue records).
struct StartedCopy;
struct AppLink;
struct ShareWithMeta;
struct AuditEntryWithUser;
struct SessionAccount;
struct TokenAccount;

}  // namespace tavmo::db
