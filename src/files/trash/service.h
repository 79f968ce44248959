// The trash service: works on the catalogue's trashed rows (nodes whose
// deleted time is set, whose path is their trash key and whose storage key
// is where they were before). It lists them a page at a time, restores one
// to its former place, purges one for good (content, row, comments, kept
// versions) and, once a day, purges every row older than the retention
// setting "trash.retention_days".
//
// One Service per process, safe for concurrent use. Sweeps (the expiry
// purge and the emptying of whole trashes) exclude each other through the
// sweep lock; purges of single rows do not take it.
#pragma once

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_types.h"
#include "catalogue/model/files.h"
#include "backends/storage/storage.h"
#include "files/trash/empty.h"

namespace tavmo::trash {

inline const base::Sentinel ErrNotInitialised{"trash: service not initialised"};
inline const base::Sentinel ErrNotInTrash{"trash: the item is not in the trash"};
inline const base::Sentinel ErrLiveRows{"trash: live rows are still under the folder"};
inline const base::Sentinel ErrRestoreMove{"trash: the item could not be moved back and stays in the trash"};

inline constexpr int64_t kDefaultRetentionDays = 30;
inline constexpr int64_t kPageSize = 500;
// Trashed files purged in one catalogue transaction: each commit waits for
// the disk, so a page's files go in one.
inline constexpr int64_t kPurgeBatch = 5000;
// Expired rows read at a time by a purge.
inline constexpr int64_t kExpiredPage = 5000;

// The target of a restore is occupied. The error built by conflict()
// carries it as payload and matches storage::ErrExist.
struct ConflictError {
  std::string Path;
  std::string Error() const;
};
base::Error conflict(std::string path);

struct TrashEntry {
  int64_t ID = 0;
  int64_t StorageID = 0;
  std::string StorageName;
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  std::string Mime;
  std::optional<base::Time> DeletedAt;
  std::optional<int64_t> TTLDays;
  std::optional<int64_t> DeletedByID;
  std::string DeletedByName;
  bool DeletedBySelf = false;
  bool Draft = false;
  std::string E2eRoot;    // "<storage>://<root>" of the encrypted folder it was in
  std::string Encrypted;  // its encrypted kind (content/e2e)
  bool IsDir = false;     // never serialised
  bool Vanished = false;  // never serialised
};
void to_json(nlohmann::ordered_json& j, const TrashEntry& e);

struct PurgeResult {
  int64_t Scanned = 0;
  int64_t Deleted = 0;
  int64_t Failed = 0;
  int64_t Bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const PurgeResult& r);

using StorageResolver = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;
// Called for every row about to be purged.
using ReclaimFunc = std::function<void(const base::Context& ctx, int64_t node_id)>;
// After each row of a sweep: scanned, deleted, failed, bytes.
using ProgressFunc = std::function<void(int64_t, int64_t, int64_t, int64_t)>;

// The former path of a trashed row (its storage key, else its path) and
// whether that lies outside the trash tree.
std::pair<std::string, bool> OriginalPath(const model::Node* node);
// t minus days whole days; for 0 (or less) days, everything deleted up
// to t's second.
base::Time EmptyCutoff(base::Time t, int64_t days);

class Service final : public Emptier {
 public:
  Service(std::shared_ptr<db::Store> store, StorageResolver resolver, base::Logger log = base::DefaultLogger());

  std::shared_ptr<db::Store> Store;
  StorageResolver Resolver;
  ReclaimFunc Reclaim;

  int64_t RetentionDays(const base::Context& ctx);
  // One page of trashed rows, newest deletion first, and the total.
  base::Result<std::pair<std::vector<TrashEntry>, int64_t>> List(const base::Context& ctx,
                                                                 std::optional<int64_t> storage_id, int64_t limit,
                                                                 int64_t offset);
  // Moves the item back and then its row; an occupied target fails with
  // conflict(), a failed move with ErrRestoreMove and leaves both alone.
  base::Status Restore(const base::Context& ctx, int64_t node_id);
  // Paths the restore of a trashed folder fences on the row gate.
  std::vector<std::string> RestoreFence(const base::Context& ctx, int64_t storage_id, int64_t node_id);
  base::Status PurgeOne(const base::Context& ctx, int64_t node_id);
  base::Result<PurgeResult> PurgeExpired(const base::Context& ctx);
  // Expiry purge once per interval (24 hours when <= 0) until ctx ends.
  void RunDailyLoop(const base::Context& ctx, base::Duration interval);

  // Emptying: the count of what it would purge, the run under the sweep
  // lock, and the run at once for rows older than days in the context's
  // reach.
  base::Result<std::pair<int64_t, int64_t>> Tally(const base::Context& ctx, const EmptyJob& job) override;
  base::Result<PurgeResult> RunEmpty(const base::Context& ctx, const EmptyJob& job, const EmptyBegin& begin,
                                     const EmptyProgress& progress) override;
  base::Result<PurgeResult> EmptyOlderThan(const base::Context& ctx, int64_t days, int64_t storage_id);

  // Purges rows deleted before cutoff, in ascending id order, limited to
  // the reach when one is given (an empty reach purges nothing). The
  // caller holds the sweep lock. out holds the counts so far, also when
  // it fails.
  base::Status purgeOlderThan(const base::Context& ctx, base::Time cutoff, const db::OptIDs& reach,
                              const ProgressFunc& progress, PurgeResult& out);

  // The single-slot sweep lock.
  base::Status acquireSweep(const base::Context& ctx);
  void releaseSweep();

 private:
  base::Status purgeOne(const base::Context& ctx, const model::Node& row);
  // Trashed file rows purged together; a failed batch falls back to
  // purgeOne row by row.
  void purgeFiles(const base::Context& ctx, const std::vector<model::Node>& rows, const ProgressFunc& progress,
                  PurgeResult& out);
  void purgeDirDescendants(const base::Context& ctx, const model::Node& folder);
  void forgetHistory(const base::Context& ctx, storage::Driver* drv, int64_t node_id,
                     const std::vector<std::string>& keys);
  bool occupied(const base::Context& ctx, storage::Driver* drv, const model::Node& node, const std::string& target);
  db::IDMap<std::string> deleterNames(const base::Context& ctx, const std::vector<model::Node>& rows);
  storage::DriverPtr driverOf(int64_t storage_id);

  base::Logger log_;
  std::mutex sweepMu_;
  std::condition_variable sweepCv_;
  bool sweeping_ = false;
};

// Both spellings of a folder's prefix ("/a/b/" and "a/b/"), none for the root.
std::vector<std::string> prefixVariants(std::string_view path);

}  // namespace tavmo::trash
