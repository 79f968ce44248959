// The replicated driver: a storage driver that serves every read from the
// storage's own driver (the primary), with the replica as a fallback when
// the primary fails, and repeats every successful change on the replica
// (the driver of the storage's replication target) below the storage's
// folder there, in the background.
//
// The caller only ever sees the primary's outcome. A change is repeated by
// a job on the target's fan-out pool (jobpool::Ordered): a fixed number of
// threads per target, a bounded backlog, and each replica path's changes
// in the order the primary made them. A replica that fails, or a backlog
// that is full, leaves one failure row per storage, path and operation
// (FailureRecorder), one warning line and one notification; the retries
// of the replication service repair them later.
//
// Which paths are repeated, and how, is the replication mode the rules
// engine gives: "mirror", "append_only" (deletes are not repeated) or
// "skip". The server's own folders (trash, versions, thumbnails, drafts,
// work copies) are never replicated.
//
// Shaped() hands the driver out in one of eight forms, so that it offers
// setting modification times, presigning and multipart uploads exactly
// when its primary does. All forms share one driver. Safe for concurrent
// use once built.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/jobpool/ordered.h"
#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/wake.h"

namespace tavmo::storage {

class ReplicatedDriver;

class ReplicatedView {
 public:
  virtual ~ReplicatedView() = default;
  virtual Driver& Primary() = 0;
  // True for the plain wrapper, false for a shaped variant.
  virtual bool Plain() const = 0;
  // Halts new fan-outs and waits for those in flight.
  virtual void Stop() = 0;
};

// The wrapper behind d in any of its forms, or nullptr.
inline ReplicatedView* AsReplicated(Driver& d) { return dynamic_cast<ReplicatedView*>(&d); }
// The replicated driver behind d in any of its forms, or nullptr.
ReplicatedDriver* AsReplicatedDriver(Driver& d);

// A driver whose every operation fails with err (a replica that could not
// be opened). Name answers name.
DriverPtr UnavailableDriver(std::string name, base::Error err);
// Whether d is such a driver.
bool IsUnavailable(const Driver* d);
// The error such a driver fails with.
base::Error UnavailableError(const Driver& d);

// A replication mode.
using ReplicaMode = std::string;
inline constexpr std::string_view kModeMirror = "mirror";
inline constexpr std::string_view kModeAppendOnly = "append_only";
inline constexpr std::string_view kModeSkip = "skip";

// Operation names of failure rows and retries.
inline constexpr std::string_view kOpWrite = "write";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpMove = "move";
inline constexpr std::string_view kOpCopy = "copy";

// Failure codes.
inline constexpr std::string_view kCodeNone = "REPLICA_NONE";
inline constexpr std::string_view kCodeUnavailable = "REPLICA_UNAVAILABLE";
inline constexpr std::string_view kCodeReplaced = "REPLICA_DRIVER_REPLACED";
inline constexpr std::string_view kCodeBacklog = "REPLICA_BACKLOG";
inline constexpr std::string_view kCodePath = "REPLICA_PATH_REFUSED";
inline constexpr std::string_view kCodeStat = "PRIMARY_STAT_FAIL";
inline constexpr std::string_view kCodeReadback = "PRIMARY_READBACK_FAIL";
inline constexpr std::string_view kCodeList = "PRIMARY_LIST_FAIL";
inline constexpr std::string_view kCodeNoWriter = "REPLICA_NO_WRITER";
inline constexpr std::string_view kCodeKind = "REPLICA_KIND_CONFLICT";
inline constexpr std::string_view kCodeWrite = "REPLICA_WRITE_FAIL";
inline constexpr std::string_view kCodeDelete = "REPLICA_DELETE_FAIL";
inline constexpr std::string_view kCodeNoDeleter = "REPLICA_NO_DELETER";
inline constexpr std::string_view kCodeMove = "REPLICA_MOVE_FAIL";
inline constexpr std::string_view kCodeMoveCopy = "REPLICA_MOVE_COPY_FAIL";
inline constexpr std::string_view kCodeMoveDelete = "REPLICA_MOVE_DELETE_FAIL";
inline constexpr std::string_view kCodeNoMover = "REPLICA_NO_MOVER";
inline constexpr std::string_view kCodeCopy = "REPLICA_COPY_FAIL";
inline constexpr std::string_view kCodeCopyRead = "REPLICA_COPY_READ_FAIL";
inline constexpr std::string_view kCodeCopyStat = "REPLICA_COPY_STAT_FAIL";
inline constexpr std::string_view kCodeCopyWrite = "REPLICA_COPY_WRITE_FAIL";
inline constexpr std::string_view kCodeNoCopier = "REPLICA_NO_COPIER";

inline const base::Sentinel kErrNoReplica{"replica: no replica configured"};
inline const base::Sentinel kErrReplaced{
    "replica: the storage's replication was reconfigured while this change was in flight"};
inline const base::Sentinel kErrBacklog{"replica: the target's replication backlog is full"};
inline const base::Sentinel kErrPathRefused{"replica: the path leaves the storage's folder on the target"};

// The replication mode of a path (given without its leading slash).
class RuleEngine {
 public:
  virtual ~RuleEngine() = default;
  virtual ReplicaMode Match(std::string_view path) const = 0;
};

// A storage's failure rows: Record creates or reopens the row of (path,
// operation), Resolve closes it.
class FailureRecorder {
 public:
  virtual ~FailureRecorder() = default;
  virtual base::Status Record(const base::Context& ctx, std::string_view path, std::string_view op,
                              std::string_view code, std::string_view message) = 0;
  virtual base::Status Resolve(const base::Context& ctx, std::string_view path, std::string_view op) = 0;
};

// Announces replication and primary read failures.
class EventNotifier {
 public:
  virtual ~EventNotifier() = default;
  virtual void NotifyPrimaryReadFail(const base::Context& ctx, std::string_view path, const base::Error& err) = 0;
  virtual void NotifyReplicaFail(const base::Context& ctx, std::string_view path, std::string_view op,
                                 const base::Error& err, int attempt) = 0;
};

// One rule as the engine holds it.
struct RuleSpec {
  int64_t ID = 0;
  std::string Pattern;
  ReplicaMode Mode;
  int64_t Priority = 0;
  bool Enabled = false;
};

// The rules engine: a sorted copy of the rules, matched without locks.
class RulesEngine final : public RuleEngine, public Reloader {
 public:
  // Where Reload reads rules and the default mode from.
  using Fetch = std::function<std::pair<std::vector<RuleSpec>, ReplicaMode>()>;

  explicit RulesEngine(Fetch fetch);
  ReplicaMode Match(std::string_view path) const override;
  // Replaces the rules (sorted by priority, then id) and the default mode
  // ("mirror" when empty).
  void SetRules(std::vector<RuleSpec> rules, std::string_view defaultMode);
  // Fetches and sets the rules; always succeeds.
  base::Status Reload() override;

 private:
  std::atomic<std::shared_ptr<const std::vector<RuleSpec>>> rules_;
  std::atomic<std::shared_ptr<const ReplicaMode>> defaultMode_;
  Fetch fetch_;
  std::mutex reloadMu_;
};

// An engine with fetch (may be empty: no rules, everything mirrored); a
// given fetch runs once before the engine is returned.
std::shared_ptr<RulesEngine> NewRulesEngine(RulesEngine::Fetch fetch);

// Whether a rule pattern matches path: a glob over the whole path without
// "**" ("*", "?", "[...]", "\" escapes; a malformed pattern matches
// nothing), or with "**" its parts found in order.
bool MatchPattern(std::string_view pattern, std::string_view path);

// Where a path lands on the replica: "/<folder>/<path>" cleaned. A path that
// leaves the folder (".." past it), holds a backslash or a NUL is refused
// with kErrPathRefused.
base::Result<std::string> ReplicaPath(std::string_view folder, std::string_view path);

// What a replicated driver is built from; primary must be set.
struct ReplicaParts {
  DriverPtr Primary;
  // Absent: nothing is replicated.
  DriverPtr Replica;
  // Absent: every path is mirrored.
  std::shared_ptr<const RuleEngine> Rules;
  std::shared_ptr<FailureRecorder> Failures;
  std::shared_ptr<EventNotifier> Notifier;
  base::Logger Logger = base::DefaultLogger();
  // The target's fan-out pool, shared by every storage on that target.
  // Absent: a small pool of the driver's own.
  std::shared_ptr<jobpool::Ordered> FanOut;
  // The storage's folder on the target.
  std::string Folder;
};

// The plain form. Build with Make; hand out with Shaped.
class ReplicatedDriver final : public Driver,
                               public Writer,
                               public RangeReader,
                               public Mover,
                               public Copier,
                               public Deleter,
                               public Mkdirer,
                               public Closer,
                               public ReplicatedView,
                               public std::enable_shared_from_this<ReplicatedDriver> {
 public:
  static std::shared_ptr<ReplicatedDriver> Make(ReplicaParts parts);
  ~ReplicatedDriver() override;

  // The driver in the form that matches the primary's optional abilities.
  DriverPtr Shaped();

  // Backslashes become slashes, slashes are trimmed from both ends.
  ReplicatedDriver& WithFolder(std::string_view folder);
  const std::string& Folder() const { return folder_; }
  Driver& Primary() override { return *primary_; }
  const DriverPtr& PrimaryPtr() const { return primary_; }
  const DriverPtr& Replica() const { return replica_; }
  bool HasReplica() const { return replica_ != nullptr; }
  bool Plain() const override { return true; }
  ReplicaMode Mode(std::string_view path) const;

  // Driver.
  storage::Capabilities Capabilities() const override;
  base::Status Init(const base::Context& ctx, const Config& config) override;
  base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view folder) override;
  std::string Name() const override;
  base::Result<Reader> Read(const base::Context& ctx, std::string_view path) override;
  base::Result<Object> Stat(const base::Context& ctx, std::string_view path) override;
  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) override;
  base::Result<Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                 int64_t length) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Delete(const base::Context& ctx, std::string_view path) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;

  // The optional abilities the shaped forms pass on.
  base::Status SetMtime(const base::Context& ctx, std::string_view path, base::Time t);
  base::Result<std::string> PresignDownload(const base::Context& ctx, std::string_view path, base::Duration lifetime);
  base::Result<PresignedUpload> PresignUpload(const base::Context& ctx, std::string_view path, int64_t size);
  base::Status AbortMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID);
  base::Status CompleteMultipart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                 const std::vector<PartCompletion>& parts);
  base::Result<MultipartInit> InitMultipart(const base::Context& ctx, std::string_view path, int64_t totalSize,
                                            int partCount);
  base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view path, std::string_view uploadID,
                                       int partNumber, base::Reader& r, int64_t size);

  // Lifecycle. Close halts, returns at once and releases both inner
  // drivers in the background once the fan-outs in flight have ended;
  // Done is set after that. Stop halts and waits for the fan-outs.
  base::Status Close() override;
  void Stop() override;
  bool Halted() const;
  base::Wake Done() const { return closed_; }

  // Copies one file from primary to replica in the caller's task; on
  // success the path's "write" failure is resolved. The failure code and
  // error; nothing is recorded on failure.
  std::pair<std::string, base::Status> CopyNow(const base::Context& ctx, std::string_view path);
  // Whether the replica already holds the file the primary describes.
  bool ReplicaHolds(const base::Context& ctx, const Object& primaryObject);
  // Makes the replica's folder for path (its parent must be there
  // already); nothing when the replica has no folders to make.
  base::Status MakeReplicaFolder(const base::Context& ctx, std::string_view path);
  // Whether the replica answers (a missing folder counts as answering).
  base::Status ProbeReplica(const base::Context& ctx);
  // Replays one recorded failure.
  base::Status Repair(const base::Context& ctx, std::string_view path, std::string_view op);
  // Writes one failure row through the recorder.
  void RecordFailure(const base::Context& ctx, std::string_view path, std::string_view op, std::string_view code,
                     const base::Error& err);
  // Runs fn on the fan-out pool behind every earlier change of path, as a
  // fan-out of this driver (counted by Stop and Close); a halted driver or
  // a full backlog records op's failure instead. For retries that must not
  // overtake newer changes. False when fn was not queued.
  bool Queue(std::string_view path, std::string_view op, std::function<void()> fn);

 private:
  explicit ReplicatedDriver(ReplicaParts parts);

  base::Result<std::string> rp(std::string_view path) const;
  bool fallsBack(const base::Context& ctx, const base::Error& primaryErr) const;
  void afterWrite(std::string_view path);
  bool dispatch(std::vector<std::string> paths, std::string_view op, std::function<void()> task);
  void replicateWrite(const std::string& path);
  std::pair<std::string, base::Status> copyOne(const base::Context& ctx, std::string_view path);
  void replicateDelete(const std::string& path);
  void replicateMove(const std::string& from, const std::string& to);
  void replicateCopy(const std::string& from, const std::string& to);
  void replicateTree(const std::string& path);
  void copyTree(const base::Context& ctx, const std::string& folder, int depth);
  void fanOutMtime(std::string_view path, base::Time t);
  void recordFail(const base::Context& ctx, std::string_view path, std::string_view op, std::string_view code,
                  const base::Error& err);
  void markResolved(const base::Context& ctx, std::string_view path, std::string_view op);
  void halt();
  void taskEnded();

  DriverPtr primary_;
  DriverPtr replica_;
  std::shared_ptr<const RuleEngine> rules_;
  std::shared_ptr<FailureRecorder> failures_;
  std::shared_ptr<EventNotifier> notifier_;
  base::Logger logger_;
  std::shared_ptr<jobpool::Ordered> fanout_;
  std::string folder_;

  // stopMu_ orders the start of fan-outs against halting; inFlight_ counts
  // this driver's fan-outs queued or running.
  mutable std::mutex stopMu_;
  std::condition_variable idle_;
  size_t inFlight_ = 0;
  bool stop_ = false;
  std::once_flag closeOnce_;
  base::Wake closed_;
};

// The primary's outcome of a ranged read through driver d: its own ranged
// read when it has one, else the whole file with offset bytes skipped.
base::Result<Reader> RangeOf(const base::Context& ctx, Driver& d, std::string_view path, int64_t offset,
                             int64_t length);

}  // namespace tavmo::storage
