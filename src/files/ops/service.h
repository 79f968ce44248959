// The operations service: the persistent queue of long file operations
// (the pending_ops table) and its runner.
//
// Requests submit operations and get the queued row back at once; three
// lanes (main, archive, finishing) claim rows in submission order, one at a
// time each, run them against the storage drivers, mirror every change into
// the catalogue through DBSync and end every row with a final status. Rows
// survive restarts: Migrate requeues what a restart interrupted.
//
// The service takes submissions and cancels and runs its own background
// runs; its parts do the rest: Queries reads rows, Leases keeps this
// server's claims, Lanes claims rows and Executor runs them, the last two
// sharing one RunState (what is known in memory of the rows running here).
//
// One Service per server. Every public method is safe for concurrent use;
// the setters are called once while the server is assembled, before Run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "files/callerfs/freename.h"
#include "files/ops/leases.h"
#include "files/ops/op.h"
#include "files/ops/progress.h"
#include "files/ops/queries.h"
#include "files/ops/runstate.h"
#include "backends/rowgate/rowgate.h"
#include "backends/storage/storage.h"
#include "content/writepath/writepath.h"
#include "files/trash/empty.h"
#include "files/trash/finishing.h"
#include "files/trash/pool.h"
#include "access/writegate/writegate.h"

namespace tavmo::ops {

class Executor;
class Lanes;

// A copy or move of a folder into itself or one of its own subfolders.
inline const base::Sentinel ErrIntoItself{
    "ops: a folder cannot be moved or copied into itself or into one of its own subfolders"};
// A cross-storage move found its source storage judged; the runner waits or
// puts the operation back.
inline const base::Sentinel ErrSourceJudged{
    "ops: the source storage is being judged; the move waits for its turn"};
// A file source that was not checked against the end-to-end policy at
// submission and would newly be encrypted by the relocation.
inline const base::Sentinel ErrUnsettledEncryption{
    "the source could not be confirmed as checked against the end-to-end encryption policy when it was queued, "
    "and a file under this name is a new encryption; queue it again"};

// The catalogue mirror of driver changes (the file manager implements it).
class DBSync {
 public:
  virtual ~DBSync() = default;
  virtual void SyncCopy(const base::Context& ctx, int64_t storage, std::string_view src, std::string_view dst) = 0;
  virtual void SyncCopyAcross(const base::Context& ctx, int64_t storage, std::string_view src, int64_t destStorage,
                              std::string_view dst) = 0;
  // Several copies across storages, folders before what they hold: by
  // default one SyncCopyAcross each; a mirror may write them together.
  struct Copied {
    std::string src, dst;
  };
  virtual void SyncCopiesAcross(const base::Context& ctx, int64_t storage, int64_t destStorage,
                                const std::vector<Copied>& items) {
    for (const auto& c : items) SyncCopyAcross(ctx, storage, c.src, destStorage, c.dst);
  }
  virtual void SyncHardDelete(const base::Context& ctx, int64_t storage, std::string_view path) = 0;
  virtual void SyncSoftDelete(const base::Context& ctx, int64_t storage, std::string_view path,
                              std::string_view trashKey) = 0;
};


class UploadCommitter {
 public:
  virtual ~UploadCommitter() = default;
  virtual base::Status CommitUpload(const base::Context& ctx, std::string_view uploadID) = 0;
};

using PluginProgress = std::function<void(int64_t done, int64_t total)>;
class PluginRunner {
 public:
  virtual ~PluginRunner() = default;
  virtual base::Status RunPluginAction(const base::Context& ctx, const Op& op, const PluginProgress& progress) = 0;
};

// The payload of a job error that finished with items skipped by rule.
struct JobSkips {
  int64_t Skips = 0;
};

using StorageResolver = std::function<base::Result<storage::DriverPtr>(const base::Context&, int64_t)>;
using LocksFunc = std::function<std::shared_ptr<const writegate::Locks>(const base::Context&, int64_t)>;
using ReachesFunc = std::function<bool(const base::Context&, int64_t user, int64_t storage)>;
// The end-to-end policy: whether relocating source to target newly
// encrypts (no stat source: the service passes none).
using RelocationPolicy =
    std::function<bool(const base::Context&, std::string_view src, std::string_view target, bool sameStorage)>;


// Entries a cross-storage copy left out, with the move flag.
struct Skipped {
  std::string Path;
  std::string Reason;
};
struct SkipsError {
  std::vector<::tavmo::ops::Skipped> Skipped;
  bool SourceKept = false;
  std::string Message() const;
  base::Error AsError() const;
};

// ---- trash emptying ----
using TrashEmptier = trash::Emptier;
// Another emptying of the same tenant is pending or running; the error
// carries that operation (base::As<Op>).
inline const base::Sentinel ErrTrashBusy{"ops: the trash is already being emptied"};
struct TrashEmptyRequest {
  int64_t StorageID = 0;       // 0: every storage in reach
  int64_t OlderThanDays = 0;   // 0: everything in the trash
  db::OptIDs Reach;            // none: every storage
  std::string Tenant;          // TenantKey of the caller
};
// "tenant:<id>" of the context's tenant scope; "" without one or for the
// platform's own tenant.
std::string TenantKey(const base::Context& ctx);
// The stored parameters of a trash-empty row ("days=N", then "reach=1,2"
// when a reach is given) and back.
struct TrashParams {
  int64_t Days = 0;
  db::OptIDs Reach;
};
std::vector<std::string> encodeTrashParams(const TrashParams& p);
base::Result<TrashParams> decodeTrashParams(const std::vector<std::string>& raw);
// The parameters of a trash-empty operation; ok false for other kinds.
struct TrashEmptyArgs {
  int64_t Days = 0;
  int64_t StorageID = 0;
  std::string Tenant;
  bool ok = false;
};
TrashEmptyArgs TrashEmptyOf(const Op& op);

// ---- thumbnail repair ----
// What the thumbnail repairer is asked to do.
struct ThumbRepairJob {
  int64_t StorageID = 0;  // 0: every storage in reach
  std::string Path;       // empty: everything
  std::string Mode;       // "fix" or "rebuild"
  db::OptIDs Reach;       // none: every storage; empty: none at all
};
// A storage the repairer declined, with its short reason code.
struct ThumbRefusal {
  int64_t StorageID = 0;
  std::string Code;
  bool operator==(const ThumbRefusal&) const = default;
};
struct ThumbRepairCounts {
  int64_t Processed = 0, OK = 0, Failed = 0, Skipped = 0;
  std::vector<ThumbRefusal> Refused;
};
// The repairer's final counts and its failure, when it had one.
struct ThumbRepairOutcome {
  ThumbRepairCounts Counts;
  std::optional<base::Error> Err;
};
// The thumbnail subsystem's repairer; cancelling RunRepair's context asks
// it to stop early.
class ThumbRepairer {
 public:
  virtual ~ThumbRepairer() = default;
  virtual base::Result<int64_t> CountRepair(const base::Context& ctx, const ThumbRepairJob& job) = 0;
  virtual ThumbRepairOutcome RunRepair(const base::Context& ctx, const ThumbRepairJob& job,
                                       const std::function<void(const ThumbRepairCounts&)>& progress) = 0;
};
// Another repair of the same tenant is pending or running; the error
// carries that operation (base::As<Op>).
inline const base::Sentinel ErrThumbBusy{"ops: thumbnails are already being repaired"};
// The stored parameters of a thumb-repair row ("mode=", "path=", then
// "reach=1,2" when a reach is given and "refused=5:code,..." when any).
struct ThumbParams {
  std::string Mode = "fix";
  std::string Path;
  db::OptIDs Reach;
  std::vector<ThumbRefusal> Refused;
};
std::vector<std::string> encodeThumbParams(const ThumbParams& p);
base::Result<ThumbParams> decodeThumbParams(const std::vector<std::string>& raw);
// The job, refusals and tenant of a thumb-repair operation; ok false for
// other kinds.
struct ThumbRepairArgs {
  ThumbRepairJob Job;
  std::vector<ThumbRefusal> Refused;
  std::string Tenant;
  bool ok = false;
};
ThumbRepairArgs ThumbRepairOf(const Op& op);

class Service {
 public:
  struct Options {
    // The catalogue, whose queue table holds the rows.
    std::shared_ptr<db::Store> Store;
    StorageResolver Resolver;
    int DeleteWorkers = 4;
    // This server among those sharing the catalogue: the rows it claims
    // carry it with a lease it renews, and recovery takes only its own rows
    // or those whose lease ran out.
    std::string ServerID;
  };
  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- wiring ----
  void SetSync(std::shared_ptr<DBSync> s);
  // The write path renames and moves bring the rows after them through
  // (origin "ops"); none: one over the store alone.
  void SetRows(writepath::Syncer rows);
  void SetLocks(LocksFunc f);
  void SetTenantGuard(ReachesFunc f);
  void SetUploadCommitter(std::shared_ptr<UploadCommitter> c);
  void SetPluginRunner(std::shared_ptr<PluginRunner> r);
  void SetDecorator(Decorator d);
  void SetRelocationPolicy(RelocationPolicy p, callerfs::EncryptedNameTest looksEncrypted);
  void SetAdminTest(AdminTest t);
  // Trash restore and purge of the finishing lane.
  void SetRestorer(std::shared_ptr<trash::Restorer> r);
  void SetPurger(std::shared_ptr<trash::Purger> p);
  void SetFinishGrace(base::Duration d);
  // The trash service's emptying; Run resumes interrupted emptyings.
  void SetTrashEmptier(std::shared_ptr<TrashEmptier> e);
  // The thumbnail repairer; without one submissions fail and Run resumes
  // no repair.
  void SetThumbRepairer(std::shared_ptr<ThumbRepairer> r);

  // ---- thumbnail repair ----
  // Queues a repair and starts it as an own run; with another one of the
  // tenant active, fails with ErrThumbBusy carrying it.
  base::Result<Op> SubmitThumbRepair(const base::Context& ctx, int64_t storage, std::string_view path,
                                     std::string_view mode, const db::OptIDs& reach, std::string_view tenant);
  // The newest thumb-repair row of the tenant key, whatever its status.
  base::Result<std::optional<Op>> LatestThumbRepair(const base::Context& ctx, std::string_view tenant);

  // ---- trash emptying ----
  // Queues an emptying and starts it as an own run; with another one of the
  // tenant active, fails with ErrTrashBusy carrying it.
  base::Result<Op> SubmitTrashEmpty(const base::Context& ctx, const TrashEmptyRequest& req);
  // The newest trash-empty row of the tenant key, whatever its status.
  base::Result<std::optional<Op>> LatestTrashEmpty(const base::Context& ctx, std::string_view tenant);
  // Fires when that run ends; none when no such run is active.
  struct Completion;
  std::shared_ptr<Completion> TrashEmptyDone(int64_t id);
  std::shared_ptr<Completion> ThumbRepairDone(int64_t id);

  // ---- the queue ----
  base::Result<Op> Submit(const base::Context& ctx, std::string_view kind, int64_t storage,
                          const std::vector<std::string>& sources, std::string_view dest);
  base::Result<Op> SubmitTo(const base::Context& ctx, std::string_view kind, int64_t storage, int64_t destStorage,
                            const std::vector<std::string>& sources, std::string_view dest);
  base::Result<Op> SubmitJob(const base::Context& ctx, std::string_view kind, int64_t storage,
                             const std::vector<std::string>& sources, std::string_view dest, int64_t total, Job run);
  base::Result<Op> SubmitJobWithCleanup(const base::Context& ctx, std::string_view kind, int64_t storage,
                                        const std::vector<std::string>& sources, std::string_view dest,
                                        int64_t total, Job run, std::function<void()> cleanup);
  // An id no row has fails with db::ErrNotFound.
  base::Result<Op> Get(const base::Context& ctx, int64_t id);
  base::Result<std::vector<Op>> List(const base::Context& ctx, std::string_view status);
  // storages: none means every row; a list (even empty) restricts.
  base::Result<std::vector<Op>> ListIn(const base::Context& ctx, std::string_view status,
                                       const std::optional<std::vector<int64_t>>& storages);
  base::Result<std::vector<Op>> ListFor(const base::Context& ctx, std::string_view status, const Viewer& v);
  // Whether the request was accepted.
  base::Result<bool> Cancel(const base::Context& ctx, int64_t id);

  // ---- the runner ----
  // Restart recovery; once at start, before Run: requeues the running rows
  // of this server, of no server, and those whose lease ran out.
  base::Status Migrate(const base::Context& ctx);
  // Renews the leases of this server's rows and requeues the running rows
  // of other servers whose lease ran out; Run does it every 15 seconds.
  base::Status RenewLeases(const base::Context& ctx);
  // The main lane (and the other lanes' tasks); returns when ctx ends or
  // Stop is called.
  void Run(const base::Context& ctx);
  void Stop();

  // Own background runs (trash emptying, thumbnail repair).
  struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void Wait();
    // False when d passed or ctx ended first.
    bool WaitFor(const base::Context& ctx, base::Duration d);
  };
  using CompletionPtr = std::shared_ptr<Completion>;
  struct CompletionMap {
    std::mutex mu;
    std::map<int64_t, CompletionPtr> m;
  };
  // The wait of one turn (10 seconds); tests shorten it.
  static void setTurnWait(base::Duration d);
  // The lanes' poll for rows another process queued (30 seconds) where
  // the catalogue tells no data version; work submitted through this
  // service wakes its lane at once, rows another process queued in a
  // SQLite catalogue within a quarter of a second.
  static void setIdlePoll(base::Duration d);
  // How often the lanes woke up (signals and polls).
  int64_t laneWakeups() const;

 private:
  // claim, when given, is the row's claim_key: unique in the catalogue, so
  // a second row with the same claim is refused (kErrClaimHeld).
  base::Result<int64_t> insertRow(const base::Context& ctx, std::string_view kind, int64_t storage, int64_t destStorage,
                                  const std::vector<std::string>& sources, std::string_view dest, int64_t total,
                                  std::optional<int64_t> actor, std::string_view claim = {});
  base::Result<bool> cancelQueued(const base::Context& ctx, int64_t id);
  base::Status refuseSelfDescendant(int64_t storage, int64_t destStorage, const std::vector<std::string>& sources,
                                    std::string_view dest) const;

  // Own background runs (trash emptying, thumbnail repair).
  using OwnRun = std::function<void(const base::Context& run, const base::Context& life, Op op, HandlePtr h)>;
  void startOwnRun(CompletionMap& done, const Op& op, OwnRun run);
  static CompletionPtr doneOf(CompletionMap& done, int64_t id);
  void runTrashEmpty(const base::Context& run, const base::Context& life, Op op, HandlePtr h);
  // Inserts the tenant's emptying row under its claim; ErrTrashBusy with
  // the holder while another server's or our own is pending or running.
  base::Result<int64_t> claimTrashEmpty(const base::Context& ctx, const TrashEmptyRequest& req,
                                        std::optional<int64_t> actor);
  void runThumbRepair(const base::Context& run, const base::Context& life, Op op, HandlePtr h);

  Options opts_;
  LocksFunc locks_;
  // What the lanes and the executor share; first, so that it outlives them.
  RunState state_;
  Queries queries_;
  Leases leases_;
  std::unique_ptr<Executor> exec_;
  std::unique_ptr<Lanes> lanes_;

  std::shared_ptr<TrashEmptier> emptier_;
  std::mutex trashMu_;
  CompletionMap trashDone_;
  std::shared_ptr<ThumbRepairer> repairer_;
  std::mutex thumbMu_;
  CompletionMap thumbDone_;
};

// Submission context: the sources the request handler already checked
// against the end-to-end policy.
base::Context WithEncryptionSettled(const base::Context& ctx, std::vector<std::string> sources);

}  // namespace tavmo::ops
