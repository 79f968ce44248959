// Kept versions of files: byte-for-byte snapshots in the file's history
// folder on its own storage (".versions/<node id>/<n>"), one catalogue row
// each, numbered 1, 2, 3 ... per file, pruned to the "versions.keep_n"
// setting on every snapshot and by a daily pass.
//
// One Service per process, safe for concurrent use once built; the
// settings are read on every use. Snapshots of one node are serialised by
// a per-node lock in this process; servers sharing one catalogue take
// numbers by the catalogue's unique key, the loser taking the next one.
//
// A writer replacing a file holds it from the snapshot until its new
// content has landed (GuardOverwrite's Hold): writers of this server take
// turns in memory, and each then takes the file's hold in the catalogue,
// so a writer on another server snapshots the content that landed before
// it rather than the one both saw. A catalogue hold carries this server's
// id and a lease that RunHoldLeases renews; a hold left by a server that
// died is taken over once its lease ran out, and a server starting again
// drops the holds it left (ForgetLeftHolds).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_types.h"
#include "content/filebody/filebody.h"
#include "content/writehook/writehook.h"
#include "catalogue/model/files.h"
#include "backends/storage/storage.h"

namespace tavmo::versioning {

inline const base::Sentinel ErrNotInitialised{"versioning: service not initialised"};
inline const base::Sentinel ErrOtherNode{"versioning: version belongs to a different node"};
inline const base::Sentinel ErrNoLivePath{"versioning: node has no live path"};
// Another writer held the file for longer than a writer waits.
inline const base::Sentinel ErrHeld{"versioning: the file is being replaced by another writer"};

// How long a catalogue hold lasts unless renewed, how often this server
// renews its holds, and how long a writer waits for a file another writer
// holds before it gives up.
inline constexpr base::Duration kHoldLease = base::seconds(30);
inline constexpr base::Duration kHoldRenewEvery = base::seconds(10);
inline constexpr base::Duration kHoldWait = base::seconds(300);

// Set to true on a request context, the overwrite guard takes no snapshot.
inline const base::ValueKey<bool> skipKey{"versioning.skip"};
base::Context WithoutHistory(const base::Context& ctx);
// Set to true on a request context, the overwrite guard keeps the live
// content even when the newest version is younger than the interval: the
// caller replaces it on purpose (a restore) and nothing else would keep it.
inline const base::ValueKey<bool> wholeKey{"versioning.whole"};
base::Context KeepingEvenThrottled(const base::Context& ctx);

// Snapshots kept per file when "versions.keep_n" is 0.
inline constexpr int64_t kDefaultKeep = 20;
// Settings that bound what the overwrite guard keeps: files larger than
// "versions.max_bytes" get no automatic snapshot, and, when an
// administrator sets "versions.min_interval_seconds", a file whose newest
// snapshot is younger than that gets none either (a restore still keeps
// the content it replaces). Absent or unreadable
// values give these defaults; 0 turns a bound off, so by default every
// replacement keeps the file it replaces.
inline constexpr std::string_view kMaxBytesSetting = "versions.max_bytes";
inline constexpr int64_t kDefaultMaxBytes = int64_t{1} << 30;
inline constexpr std::string_view kMinIntervalSetting = "versions.min_interval_seconds";
inline constexpr int64_t kDefaultMinIntervalSeconds = 0;

using StorageResolver = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;

// History folder of a node and the key of its snapshot n.
std::string nodeDir(int64_t node_id);
std::string versionKey(int64_t node_id, int64_t n);
// The storage root, or a path inside a reserved system folder.
bool isInternalPath(std::string_view path);

struct RetentionResult {
  int64_t KeepN = 0;
  int64_t Nodes = 0;
  int64_t Deleted = 0;
  int64_t Failed = 0;
};

class Service {
 public:
  Service(std::shared_ptr<db::Store> store, StorageResolver resolver, base::Logger log = base::DefaultLogger());

  std::shared_ptr<db::Store> Store;
  StorageResolver Resolver;
  std::shared_ptr<filebody::Resolver> Body;

  void AttachBody(std::shared_ptr<filebody::Resolver> body) { Body = std::move(body); }

  // "versions.keep_n" when it is a whole number of 0 or more, else 0.
  int64_t KeepN(const base::Context& ctx);
  // Snapshots the live file at path before a write replaces it, and holds
  // the file until the Hold ends (none when nothing was snapshotted: no
  // file there, no history wanted, over the bounds). A file held longer
  // than kHoldWait by another writer answers ErrHeld.
  base::Result<writehook::Hold> GuardOverwrite(const base::Context& ctx, int64_t storage_id, std::string_view path);
  // The server the catalogue holds carry (set once at start, before any
  // write; "" until then).
  void SetServerID(std::string id);
  // Before a start serves: drops the holds this server left when it ended
  // without letting them go; the number dropped.
  base::Result<int64_t> ForgetLeftHolds(const base::Context& ctx);
  // Every every (kHoldRenewEvery when <= 0) until ctx ends: holds whose
  // letting go failed are let go again, and this server's live holds get a
  // new lease.
  void RunHoldLeases(const base::Context& ctx, base::Duration every = base::Duration::zero());
  // Catalogue holds this process holds now.
  int64_t LiveHolds();
  // No version when the node is not a file or its bytes are gone.
  base::Result<std::optional<model::NodeVersion>> Snapshot(const base::Context& ctx, int64_t node_id);
  // Highest number first.
  base::Result<std::vector<model::NodeVersion>> List(const base::Context& ctx, int64_t node_id);
  base::Status Restore(const base::Context& ctx, int64_t node_id, int64_t version_id, bool pre_snapshot);
  // Writes the bytes of version v of a file of storage storage_id over
  // the file at live, nothing else (the storing step of a restore whose
  // judgement, kept version and row are another's).
  base::Status PutBack(const base::Context& ctx, int64_t storage_id, const model::NodeVersion& v,
                       std::string_view live);
  // Keeps the keep newest (20 when keep <= 0); the number removed.
  base::Result<int64_t> Cleanup(const base::Context& ctx, int64_t node_id, int64_t keep);
  base::Status HardDeleteVersion(const base::Context& ctx, int64_t version_id);
  base::Result<RetentionResult> RunRetentionOnce(const base::Context& ctx);
  // One pass per interval (24 hours when <= 0) until ctx ends; none at start.
  void RunRetentionLoop(const base::Context& ctx, base::Duration interval);

 private:
  std::shared_ptr<std::mutex> lockNode(int64_t node_id);
  base::Result<std::optional<model::NodeVersion>> snapshotLocked(const base::Context& ctx, const model::Node& node);
  bool throttled(const base::Context& ctx, const model::Node& node);
  int64_t settingInt(const base::Context& ctx, std::string_view key, int64_t fallback);
  base::Status copyOrStream(const base::Context& ctx, const storage::DriverPtr& drv, int64_t storage_id,
                            std::string_view from, std::string_view to);

  struct holds;
  base::Result<writehook::Hold> holdFile(const base::Context& ctx, int64_t storage_id, const std::string& hash);

  base::Logger log_;
  std::shared_ptr<holds> holds_;
  std::shared_ptr<filebody::Resolver> plainBody_;
  std::mutex locksMu_;
  std::map<int64_t, std::weak_ptr<std::mutex>> locks_;
};

// The non-empty snapshot keys of a node, highest number first; empty on a
// store error or without a store. Take them before the node's rows go.
std::vector<std::string> Keys(const base::Context& ctx, db::Store* store, int64_t node_id);
// The same for many nodes in a few reads: nodes without snapshots are
// left out.
base::Result<db::IDMap<std::vector<std::string>>> KeysOf(const base::Context& ctx, db::Store& store,
                                                         const db::IDs& node_ids);
// Deletes those snapshots (only keys inside the node's history folder) and
// then the history folder when it is left empty.
void Forget(const base::Context& ctx, storage::Driver* drv, int64_t node_id, const std::vector<std::string>& keys,
            const base::Logger& log = base::DefaultLogger());

}  // namespace tavmo::versioning
