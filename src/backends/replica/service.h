// The replica service: the initial copy of a newly linked storage onto its
// target, the retries of recorded failures, reconciliation, the status
// report and the replica links.
//
// An initial copy walks the primary's tree in one fixed order (depth
// first, each folder's entries by name), first counting its files, then
// copying each file the replica does not hold yet, a few side by side
// (the replica's folders made first, in the walk's order); progress only
// ever moves past files that have all ended. The work runs as slices
// of the job queue ("replica_initial_copy"), each under a lease on the
// storage's progress row so that one worker at a time works on it; the
// lease is renewed while a slice runs, also while one long file is being
// copied. Progress (phase, cursor, counters) is saved at least every 10
// seconds and at the end of a slice, so a copy resumes at its cursor after
// a spent budget, a restart or an unreachable target, and never copies
// again a file the replica holds with the same size and time.
//
// Retries ("replica_retry") replay one failure through the storage's live
// replicated driver, queued behind the path's newer changes on the
// target's fan-out pool, so a retry never overtakes them.
//
// Announcements go to the Announcer the server gives (the notification
// service); without one nothing is announced. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/queue/driver.h"
#include "backends/replica/replica.h"
#include "backends/storage/replicated.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_records.h"

namespace tavmo::replica {

inline const base::Sentinel kErrNotLinked{"replica: storage is not linked to an enabled replication target"};
inline const base::Sentinel kErrClaimedElsewhere{"replica: initial copy claimed elsewhere"};
inline const base::Sentinel kErrSliceOver{"replica: slice over"};
inline const base::Sentinel kErrNoReplicaConfigured{"no replica configured"};
inline const base::Sentinel kErrFolderTaken{"replica: another storage on this target already uses that folder"};

// The payload of the error that ends a slice when the replica stopped
// answering ("replication target unreachable: <cause>").
struct TargetDown {};
base::Error TargetDownError(const base::Error& cause);
bool IsTargetDown(const base::Error& err);

inline constexpr std::string_view kJobInitialCopy = "replica_initial_copy";
inline constexpr std::string_view kJobRetry = "replica_retry";
inline constexpr std::string_view kJobReport = "replica_report";
inline constexpr std::string_view kJobReconcile = "reconcile";

// A storage's live replicated driver.
struct Link {
  int64_t StorageID = 0;
  int64_t TargetID = 0;
  storage::DriverPtr Driver;
};
// Answers the storage's live link, or fails with kErrNotLinked.
using Wrappers = std::function<base::Result<Link>(const base::Context&, int64_t storageID)>;

// Where the service's events go.
struct Announcer {
  // Sends one event (name, severity, metadata); its outcome is the
  // notification service's business.
  std::function<void(const base::Context&, std::string_view, std::string_view, const nlohmann::json&)> Send;
  // Whether a webhook address is configured.
  std::function<bool()> HasWebhook;
};

// One initial copy as administrators see it.
struct InitialCopyStatus {
  model::ReplicaInitialCopy Copy;
  std::string StorageName;
  std::string TargetName;
  int64_t Done = 0;
};
void to_json(nlohmann::ordered_json& j, const InitialCopyStatus& v);

// One replica link as administrators see it.
struct LinkStatus {
  model::ReplicaLink Link;
  std::string StorageName;
  std::string TargetName;
};
void to_json(nlohmann::ordered_json& j, const LinkStatus& v);

struct Reconciled {
  int64_t Queued = 0;
  int64_t AlreadyQueued = 0;
};

// A payload value as a 64-bit integer: numbers (floating point truncated),
// decimal texts; anything else 0.
int64_t PayloadInt(const nlohmann::json& v);

class Service {
 public:
  Service(std::shared_ptr<db::Store> store, Wrappers wrappers, std::shared_ptr<queue::Driver> queue,
          Announcer announce);

  // Tuning before use (tests): a positive slice replaces the 45 s budget,
  // files always replaces the per-slice file limit (0: none).
  void SetSlice(base::Duration slice, int64_t files);
  void SetClock(std::function<base::Time()> now);
  // How long a lease outlives its slice (10 minutes) and how often a
  // running slice renews it (a third of slice plus that).
  void SetLease(base::Duration extra);
  void SetRetryAfter(base::Duration d) { retryAfter_ = d; }
  // How many files an initial copy copies side by side (4).
  void SetCopyWorkers(size_t n) { copyWorkers_ = n == 0 ? 1 : n; }
  // Leases this server takes carry its id, so that the start after a crash
  // releases the leases its dead workers left (never another server's).
  void SetServerID(std::string id) { serverID_ = std::move(id); }
  // Called once a slice is queued, so that an idle worker takes it at once.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // Initial copies.
  base::Result<model::ReplicaInitialCopy> StartInitialCopy(const base::Context& ctx, int64_t storageID,
                                                           int64_t targetID, bool restart);
  base::Status LinkChanged(const base::Context& ctx, int64_t storageID);
  base::Status RestartInitialCopy(const base::Context& ctx, int64_t storageID);
  base::Status SyncInitialCopy(const base::Context& ctx, int64_t storageID, bool restart);
  base::Status ResumeInitialCopies(const base::Context& ctx);
  // Releases the leases a dead worker of this server left; only before
  // this process runs any slice (the server calls it before its job
  // workers start).
  base::Status ReleaseOwnLeases(const base::Context& ctx);
  base::Result<std::vector<InitialCopyStatus>> InitialCopies(const base::Context& ctx);
  base::Result<std::vector<model::Storage>> Linked(const base::Context& ctx);
  base::Result<bool> HasLinked(const base::Context& ctx);
  base::Status HandleInitialCopy(const base::Context& ctx, const queue::Op& job);
  void Stop() { stopped_ = true; }

  // Retries, reconciliation, report.
  base::Result<Reconciled> ReconcileAll(const base::Context& ctx);
  base::Result<bool> FixOne(const base::Context& ctx, int64_t storageID, std::string_view path, std::string_view op);
  base::Status HandleRetry(const base::Context& ctx, const queue::Op& job);
  base::Status GenerateReport(const base::Context& ctx);

  // Links.
  base::Result<std::vector<LinkStatus>> Links(const base::Context& ctx);
  base::Result<model::ReplicaLink> SetFolder(const base::Context& ctx, int64_t storageID, std::string_view folder);

 private:
  struct Names {
    std::map<int64_t, std::string> storages, targets;
  };
  struct LinkOf {
    std::optional<model::Storage> storage;
    int64_t targetID = 0;
    bool enabled = false;
  };
  Names pageNames(const base::Context& ctx);
  base::Result<LinkOf> linkOf(const base::Context& ctx, int64_t storageID);
  base::Status enqueueSlice(const base::Context& ctx, int64_t storageID, int64_t targetID, base::Time notBefore);
  base::Status comeBack(const base::Context& ctx, int64_t storageID);
  base::Status runSlice(const base::Context& ctx, storage::ReplicatedDriver& drv, model::ReplicaInitialCopy row,
                        const std::string& owner);
  // listedAt: the tick at which a reconcile pass listed the failure (the
  // largest value outside a pass).
  base::Result<bool> enqueueRetry(const base::Context& ctx, int64_t storageID, std::string_view path,
                                  std::string_view op, uint64_t listedAt);
  base::Result<std::vector<model::ReplicaFailure>> unresolved(const base::Context& ctx);
  // One retry's replay through the storage's live replicated driver.
  base::Status retry(const base::Context& ctx, int64_t storageID, const std::string& path, const std::string& op);
  void tellWaiting(const base::Context& ctx, const model::ReplicaInitialCopy& row, const base::Error& err);
  void announce(const base::Context& ctx, std::string_view event, std::string_view severity,
                const nlohmann::json& meta);
  base::Time now() const { return now_(); }

  std::shared_ptr<db::Store> store_;
  Wrappers wrappers_;
  std::shared_ptr<queue::Driver> queue_;
  Announcer announce_;
  std::atomic<bool> stopped_{false};
  std::function<base::Time()> now_;
  base::Duration slice_;
  int64_t sliceFiles_ = 0;
  size_t copyWorkers_ = 4;
  base::Duration leaseExtra_;
  base::Duration retryAfter_;
  std::string serverID_;
  std::function<void()> wake_;
  // The retries running in this process, by their queue key; while a
  // reconcile pass runs, also the tick at which each retry ended.
  std::mutex retryMu_;
  std::map<std::string, int> retrying_;
  // The retries this process queued that have not started here yet.
  std::set<std::string> waiting_;
  std::map<std::string, uint64_t> settled_;
  uint64_t retryTick_ = 0;
  int passes_ = 0;
};

// The order of the initial copy's walk: whether path a comes before path
// b (segment by segment in byte order, a prefix first).
bool WalkBefore(std::string_view a, std::string_view b);
// Whether path lies strictly inside folder.
bool IsAncestor(std::string_view folder, std::string_view path);
// Visits every file below folder of d in the walk's order, each strictly
// after cursor (empty: all), leaving out the server's own folders.
using Visit = std::function<base::Status(const std::string& path, const storage::Object& obj)>;
base::Status WalkFiles(const base::Context& ctx, storage::Driver& d, std::string_view cursor, const Visit& visit);

}  // namespace tavmo::replica
