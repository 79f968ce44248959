// The sync worker: keeps the catalogue of every enabled storage in step
// with the storage, which is the truth.
//
// One Worker per server owns one syncer per started storage; each syncer
// runs a loop task in the storage's sync mode and can run manual scans
// besides. A run (one full pass from the storage root) walks every folder
// under the storage's row gate, brings the listed entries' rows up to
// date, drops the rows of objects confirmed gone on two passes, recomputes
// folder sizes and is recorded in a "sync_runs" row.
//
// All members are safe to call from any thread. Hooks attached after a
// storage's loop started reach only loops started later.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/realtime/emitter.h"
#include "content/search/index.h"
#include "backends/storage/storage.h"

namespace tavmo::sync {

// Announces folder changes to the change log and realtime clients (storage
// id, folder path without its leading "/", change).
using ChangeEmitter = realtime::Emitter;

inline const base::Sentinel kErrRunInProgress{"sync: a run is already in progress for this storage"};
inline const base::Sentinel kErrNoSyncer{"sync: no syncer for storage"};
inline const base::Sentinel kErrNotAFolder{"sync: not a folder that can be rescanned"};
inline const base::Sentinel kErrFolderNotCatalogued{"sync: the folder is not in the catalogue"};
inline const base::Sentinel kErrPathIsFile{"sync: the path is a file, not a folder"};

// The outcome of one folder rescan.
struct FolderRescan {
  std::string Path;  // with a leading "/"
  int64_t Scanned = 0;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Removed = 0;
  int64_t Reconciled = 0;
  std::string RemovalSkipped;  // why nothing was removed, when so
};
void to_json(nlohmann::json& j, const FolderRescan& r);

// A folder path given from outside, checked and cleaned: "" for the
// storage root, else the cleaned path with a leading "/". Refuses NUL
// bytes, ".." segments and the server's own bookkeeping folders
// (kErrNotAFolder).
base::Result<std::string> ScopePath(std::string_view path);

// Folders handed back because a run holds the storage, and the failure.
struct ExternalOutcome {
  std::vector<std::string> LeftOver;
  base::Status Err;
};

// Text the worker closes runs with that a previous process left open.
inline constexpr std::string_view kInterruptedByStop = "interrupted: the server stopped during the scan";

// An availability answer for one catalogue entry: Reason is the storage's
// failure text, empty when the entry answers again.
struct EntryState {
  model::Storage Storage;
  int64_t NodeID = 0;
  std::string Path;
  std::string Kind;
  std::string Reason;
  bool Changed = false;
};

using AVScanHook = std::function<void(const base::Context&, const model::Node&)>;
using ReclaimHook = std::function<void(const base::Context&, int64_t node_id)>;
using EntryStateHook = std::function<void(const base::Context&, const EntryState&)>;
using ThumbsHook = std::function<void(const base::Context&, const std::vector<model::Node>&)>;

class storageSyncer;
class lazyCatalogue;

// Where the lazy catalogue's figures go; each hook is optional. storage is
// the storage id in decimal.
struct LazyMetrics {
  // Gauge "lazy_folders" (storage, state).
  std::function<void(std::string_view storage, std::string_view state, double n)> Folders;
  // Gauge "lazy_watches" (storage).
  std::function<void(std::string_view storage, double n)> Watches;
  // Counter "lazy_reconciles_total" (storage, reason).
  std::function<void(std::string_view storage, std::string_view reason)> Reconciled;
  // Counter "lazy_held_back_total" (storage).
  std::function<void(std::string_view storage, double n)> HeldBack;
};

// How much of a storage the catalogue covers.
struct CatalogueCoverage {
  bool Complete = false;
  std::string Reason;  // "lazy_on_open", "lazy_filling", "first_scan"
  std::string Mode;
  std::string Fill;
  int64_t CataloguedFolders = 0;
  int64_t PendingFolders = 0;
  int64_t WatchedFolders = 0;
  int64_t MaxWatches = 0;
  std::string Filler;
  int64_t HeldBackFolders = 0;
  int64_t Reconciles = 0;
  std::string WatchOff;
  std::string FSType;
};
void to_json(nlohmann::json& j, const CatalogueCoverage& c);

class Worker {
 public:
  // fallback is the default poll interval (900 seconds when not positive).
  Worker(std::shared_ptr<db::Store> store, base::Duration fallback, std::shared_ptr<search::Index> index = nullptr,
         base::Logger log = base::DefaultLogger());
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The server the runs are recorded for (before Start); empty by default.
  void SetServerID(std::string id);
  // Closes the runs this server (or a release that recorded no server)
  // left open and starts a loop for every enabled storage; fails only when
  // the storages cannot be listed.
  base::Status Start(const base::Context& ctx);
  // Stops every loop and waits for them; a second call does nothing.
  void Stop();
  // Starts the storage's loop (nothing for a disabled one).
  base::Status AddStorage(const base::Context& ctx, const model::Storage& storage);
  // Cancels the storage's loop without waiting for it.
  void RemoveStorage(int64_t storage_id);
  // Runs one pass now and waits for it.
  base::Status Trigger(const base::Context& ctx, int64_t storage_id);
  // Starts a manual pass on a task of its own: false without an error when
  // a run is already in flight.
  base::Result<bool> StartScan(int64_t storage_id, base::Duration limit);
  bool Known(int64_t storage_id) const;
  bool Running(int64_t storage_id) const;
  base::Duration DefaultInterval() const;

  void AttachIndex(std::shared_ptr<search::Index> index);
  void AttachAntivirus(AVScanHook hook);
  void AttachReclaim(ReclaimHook hook);
  void AttachThumbs(ThumbsHook hook);
  void AttachEntryState(EntryStateHook hook);
  // The realtime emitter lazy catalogues announce to (none: nothing).
  void AttachEmitter(std::shared_ptr<ChangeEmitter> emitter);
  // The roots of sync pairs per storage (folders realtime clients keep
  // watched), walked to the bottom by lazy catalogues.
  void AttachPairRoots(std::function<std::vector<std::string>(int64_t storage_id)> roots);
  void AttachLazyMetrics(LazyMetrics metrics);
  // Opens a storage's driver for its loop, fresh and initialised (the
  // server opens sealed credentials and guards a tenant's connections
  // there). Without one the driver is built from the saved configuration
  // as it stands. Attach before Start.
  using DriverOpener = std::function<base::Result<storage::DriverPtr>(const base::Context&, const model::Storage&)>;
  void AttachDriverOpener(DriverOpener open);

  // ---- changes reported from outside ----
  // Rescans one folder now, in the caller's task (the caller bounds the
  // time through ctx). The result carries what was done even with an
  // error.
  std::pair<FolderRescan, base::Status> RescanFolder(const base::Context& ctx, int64_t storage_id,
                                                     std::string_view path);
  // Folders whose direct content changed.
  ExternalOutcome ExternalChanges(const base::Context& ctx, int64_t storage_id,
                                  const std::vector<std::string>& folders);
  // Subtrees whose whole content must be looked at again.
  ExternalOutcome ExternalResync(const base::Context& ctx, int64_t storage_id,
                                 const std::vector<std::string>& subtrees);

  // ---- lazily catalogued storages (all safe on a storage without one) ----
  // A user opened the folder: it is reconciled and watched in the background.
  void CatalogueOpened(int64_t storage_id, std::string_view folder);
  void NoteActivity(int64_t storage_id);
  // (the storage has a lazy catalogue, the folder is watched under a
  // confirmed watch and not held back).
  std::pair<bool, bool> CatalogueCurrent(int64_t storage_id, std::string_view folder);
  // Walks the folder to the bottom in the background (a sync pair's root).
  void CatalogueSubtree(int64_t storage_id, std::string_view folder);
  // None when the catalogue covers the storage.
  std::optional<sync::CatalogueCoverage> CatalogueCoverage(const base::Context& ctx, const model::Storage& storage);
  // (coverage, true) for a storage with a lazy catalogue, complete or not.
  std::pair<std::optional<sync::CatalogueCoverage>, bool> CatalogueStatus(const base::Context& ctx,
                                                                           int64_t storage_id);
  // Folder catalogue path to whether its size is still partial; none
  // without a lazy catalogue (no size is partial then).
  std::optional<std::map<std::string, bool>> CatalogueSizePartial(const base::Context& ctx, int64_t storage_id,
                                                                  const std::vector<std::string>& folders);

 private:
  struct Hooks {
    std::shared_ptr<search::Index> index;
    AVScanHook avScan;
    ReclaimHook reclaim;
    EntryStateHook entryState;
    ThumbsHook thumbs;
    std::shared_ptr<const LazyMetrics> metrics;
    DriverOpener open;
  };
  void startOne(const base::Context& ctx, const model::Storage& storage);
  std::shared_ptr<storageSyncer> find(int64_t storage_id) const;
  std::shared_ptr<lazyCatalogue> lazyOf(int64_t storage_id) const;
  ExternalOutcome external(const base::Context& ctx, int64_t storage_id, const std::vector<std::string>& folders,
                           bool subtrees);
  ExternalOutcome rescanEach(const base::Context& ctx, int64_t storage_id, const std::vector<std::string>& folders);
  base::Status rescanUp(const base::Context& ctx, int64_t storage_id, std::string folder);
  std::shared_ptr<ChangeEmitter> emitter() const;
  std::vector<std::string> currentPairRoots(int64_t storage_id) const;

  std::shared_ptr<db::Store> store_;
  std::string serverID_;
  base::Duration fallback_;
  base::Logger log_;

  mutable std::mutex mu_;
  Hooks hooks_;
  std::map<int64_t, base::CancelFunc> cancels_;
  std::map<int64_t, std::shared_ptr<storageSyncer>> syncers_;
  bool stopped_ = false;
  std::atomic<std::shared_ptr<ChangeEmitter>> emit_;
  std::atomic<std::shared_ptr<const std::function<std::vector<std::string>(int64_t)>>> pairRoots_;
  // Storage loops (Stop waits for them) and manual scans (the destructor
  // does; they end with their loop's context).
  base::TaskGroup loops_;
  base::TaskGroup scans_;
};

// The worker's DefaultInterval; 900 seconds without a worker.
base::Duration DefaultInterval(const Worker* w);

// Catalogues a folder tree a server-side copy just created, from folder
// (whose row is folder_id) downwards.
base::Status CatalogueTree(const base::Context& ctx, std::shared_ptr<db::Store> store,
                           std::shared_ptr<search::Index> index, AVScanHook avScan, const model::Storage& storage,
                           storage::DriverPtr driver, std::string_view folder, int64_t folder_id);

}  // namespace tavmo::sync
