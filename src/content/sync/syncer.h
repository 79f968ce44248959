// The sync state of one started storage and the steps of a pass: the run
// record, the catalogue walk, the judgement of listed entries and the
// removal of rows whose objects are gone. Internal to the sync package.
//
// A syncer's pass runs on one task at a time (the run lock); its hooks and
// records are fixed when the syncer is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "backends/rowgate/rowgate.h"
#include "content/scanrule/scanrule.h"
#include "content/search/index.h"
#include "backends/storage/storage.h"
#include "content/sync/worker.h"

namespace tavmo::sync {

inline const base::Sentinel kErrDirGone{"sync: the directory is not on the storage any more"};
inline const base::Sentinel kErrDirFenced{
    "sync: the directory is being moved or trashed object by object; the next pass lists it"};
inline const base::Sentinel kErrMarkerFailed{"sync: the folder's encrypted-folder marker could not be catalogued"};
inline const base::Sentinel kErrTxWrite{"sync: a catalogue write failed inside the directory's transaction"};
inline const base::Sentinel kErrTreeTooLarge{"sync: tree too large to prefetch"};

// The availability reason of a live row whose object one pass confirmed
// gone; a later pass that confirms it again drops the row.
inline constexpr std::string_view kVanishedReason =
    "vanished: the storage no longer has this entry; the next scan removes it unless it returns";

// Objects per listing chunk (one catalogue transaction each).
inline constexpr size_t kListingChunk = 1000;
inline constexpr size_t kPrefetchMax = 2'000'000;
// Folders listed ahead of the walk when it lists folder by folder, by so
// many threads, while the listings waiting hold fewer objects than this.
inline constexpr size_t kListAhead = 4;
inline constexpr size_t kListAheadThreads = 2;
inline constexpr size_t kListAheadObjects = 200'000;
// Listings up to this size read their folder's rows in one query.
inline constexpr size_t kKnownRowsMax = 100'000;
inline constexpr size_t kSeenFlush = 20'000;
inline constexpr base::Duration kJudgeWait = base::seconds(30);
inline constexpr int kMaxDepth = 64;
inline constexpr size_t kTombstoneChunk = 64;
inline constexpr int64_t kVanishedPage = 500;
inline constexpr int kDropLogLines = 50;

// Change events wait so long before the pass they start (not sliding).
inline constexpr base::Duration kDebounce = base::seconds(2);

inline constexpr std::string_view kTrashFolder = ".tavmo-trash";
inline constexpr std::string_view kE2EMarker = ".tavmo-e2e.json";

struct walkCounts {
  int64_t added = 0;
  int64_t updated = 0;
  int64_t reconciled = 0;
  bool partial = false;
  std::vector<std::string> unlisted;
};

struct listedEntry {
  storage::Object obj;
  std::optional<model::Node> node;
  bool descend = false;
};

struct droppedHistory {
  int64_t node = 0;
  std::vector<std::string> keys;
};

// What a chunk wants done outside the catalogue once it commits.
struct entryBatch {
  bool inTx = false;
  std::vector<model::Node> index;
  std::vector<model::Node> scan;
  std::vector<int64_t> unindex;
  std::vector<int64_t> reclaim;
  std::vector<droppedHistory> history;
  std::vector<EntryState> states;
  std::vector<model::Node> thumbs;

  // Appends what other wants done.
  void take(entryBatch&& other);
};

// A context under which the hand-offs of applied listings are kept in
// held instead of going out: the caller's transaction spans several
// listings and hands them off once it has committed.
base::Context holdingHandOffs(const base::Context& ctx, entryBatch* held);
// A context under which the seen marks of applied listings gather in
// marks, for the caller to write, instead of in the syncer's list.
base::Context gatheringSeen(const base::Context& ctx, std::vector<int64_t>* marks);

// The live rows below a folder, read in one query before its listing is
// judged, by path hash.
using folderRows = std::unordered_map<std::string, model::Node>;

// Entries of a folder and the error that ended its application, if any.
struct listing {
  std::vector<listedEntry> entries;
  base::Status err;
};

struct walked {
  int64_t seen = 0;
  base::Status err;
};

using Lister = std::function<base::Result<std::vector<storage::Object>>(const base::Context&, std::string_view)>;
using AfterListing =
    std::function<base::Status(const base::Context&, const std::vector<listedEntry>&, entryBatch&)>;

// The process's peak memory while a run lasts, sampled every second.
class memPeak {
 public:
  memPeak();
  ~memPeak();
  memPeak(const memPeak&) = delete;
  memPeak& operator=(const memPeak&) = delete;
  // Stops sampling once, takes a last sample; every call gives the peak.
  uint64_t end();

 private:
  void sample();
  std::mutex mu_;
  uint64_t peak_ = 0;
  std::once_flag once_;
  struct Ticker;
  std::unique_ptr<Ticker> ticker_;
};

class listAhead;
class watchSet;
struct watchOwner;

class storageSyncer {
 public:
  std::shared_ptr<db::Store> store;
  std::shared_ptr<search::Index> index;
  AVScanHook avScan;
  ReclaimHook reclaim;
  EntryStateHook entryState;
  ThumbsHook thumbs;
  model::Storage storage;
  std::string serverID;  // recorded on its runs
  storage::DriverPtr driver;
  scanrule::Rule rule;
  base::Context ctx;
  base::Duration fallback{};
  // How long a folder or a tombstone chunk waits for its judgement.
  base::Duration judgeWait = kJudgeWait;
  // The wait between the first change event and its pass.
  base::Duration debounce = kDebounce;
  int failures = 0;
  std::mutex runMu;
  std::atomic<bool> inFlight{false};
  base::Logger log;
  // Lazy mode: the worker's emitter and pair roots, the metrics hooks, how
  // watch sets are made, and the running lazy catalogue (none outside it).
  std::function<std::shared_ptr<ChangeEmitter>()> emitter;
  std::function<std::vector<std::string>(int64_t)> pairRoots;
  std::shared_ptr<const LazyMetrics> metrics;
  std::function<std::unique_ptr<watchSet>(watchOwner, std::string root)> makeWatch;
  std::atomic<std::shared_ptr<lazyCatalogue>> lazy;
  // Set for sync mode "lazy": every folder a scan lists records its row.
  bool recordFolders = false;

  // Loop and runs.
  base::Status RunOnce(const base::Context& c);
  bool tryRun();
  void releaseRun();
  void noteRun(const base::Status& err);
  void Loop();
  void loopPoll();
  void loopFSNotify();
  // One folder's rescan: its walk, then its stale rows' tombstones under
  // the removal guard.
  std::pair<FolderRescan, base::Status> rescanFolder(const base::Context& c, const std::string& folder);
  // A context that ends with either c or the loop's context.
  std::pair<base::Context, base::CancelFunc> bound(const base::Context& c);
  void loopDriverWatch(storage::Watcher& watcher);
  void loopLazy();
  // A scan listed the folder (entries objects): its catalogue-folder row
  // when recordFolders is set.
  void dirListed(const base::Context& c, std::string_view folder, int64_t entries);
  base::Duration pollInterval() const;

  // One full pass and its record.
  base::Status run(const base::Context& c);
  void finishRun(const base::Context& c, int64_t run_id, int64_t seen, int64_t added, int64_t updated,
                 int64_t deleted, uint64_t peak, const base::Status& err);
  int64_t previousSeenCount(const base::Context& c);

  // The walk.
  // The folder links walkFrom set aside, each entered unless its folder
  // was entered already.
  walked walkLinks(const base::Context& c, walkCounts& counts, const Lister& lister,
                   std::unordered_set<std::string>* links);
  walked walk(const base::Context& c, std::string_view folder, std::optional<int64_t> parent, walkCounts& counts,
              const Lister& lister, std::unordered_set<std::string>* links, int depth);
  walked walkFrom(const base::Context& c, std::string_view folder, std::optional<int64_t> parent,
                  walkCounts& counts, const Lister& lister, std::unordered_set<std::string>* links, int depth);
  listing listDir(const base::Context& c, std::string_view folder, std::optional<int64_t> parent, walkCounts& counts,
                  const Lister& lister);
  Lister lister(const base::Context& c, std::string_view root);
  using Tree = std::unordered_map<std::string, std::vector<storage::Object>>;
  std::optional<Tree> prefetchTree(const base::Context& c, std::string_view root);
  // Lists ahead of a walk that lists folder by folder; set by lister, ended
  // when the walk ends.
  std::shared_ptr<listAhead> ahead;
  listing applyListing(const base::Context& c, std::string_view folder, std::optional<int64_t> parent,
                       std::vector<storage::Object> objects, walkCounts& counts, const AfterListing& hook);
  void handOff(const base::Context& c, entryBatch& batch);
  // handOff, or into the batch that c holds hand-offs in.
  void handOffOrHold(const base::Context& c, entryBatch& batch);

  // Judgement of one listed object.
  struct judged {
    std::optional<model::Node> node;
    bool descend = false;
  };
  // One object on its own: its row looked up by path (live, then trashed)
  // and created at once when there is none.
  base::Result<judged> catalogueEntry(const base::Context& c, std::string_view folder, std::optional<int64_t> parent,
                                      walkCounts& counts, entryBatch& batch, const storage::Object& obj);
  // A chunk of objects inside its transaction: known holds the folder's rows
  // read beforehand (a matched row is taken out of it), the others are looked
  // up in one call and the new rows created in one call. Appends one entry
  // per object to out, in order.
  base::Status judgeChunk(const base::Context& tx, std::optional<int64_t> parent, walkCounts& counts,
                          entryBatch& batch, const std::vector<const storage::Object*>& objs, folderRows* known,
                          std::vector<listedEntry>& out);
  model::Node newRow(std::optional<int64_t> parent, const storage::Object& obj, std::string hash) const;
  judged refreshed(const base::Context& c, model::Node row, walkCounts& counts, entryBatch& batch,
                   const storage::Object& obj);
  void noteTrashed(const model::Node& old, const storage::Object& obj);
  // A live row whose object is now of another kind (a file where a folder
  // was, or the reverse) goes, with the rows below it, so that the object
  // is catalogued anew; false when the row could not be dropped.
  base::Status dropChangedKind(const base::Context& c, const model::Node& row, const storage::Object& obj,
                               entryBatch& batch);
  void created(const base::Context& c, walkCounts& counts, entryBatch& batch, const model::Node& row,
               const storage::Object& obj, bool repaired);
  // Seen marks of unchanged rows, written in one call once kSeenFlush of
  // them wait and when a walk ends (before anything reads seen times). A
  // lazy reconcile gathers its own (gatheringSeen) and writes them itself.
  std::mutex seenMu;
  std::vector<int64_t> seenPending;  // guarded by seenMu
  void noteSeen(const base::Context& c, int64_t id);
  size_t seenWaiting();
  // Folder links met by the walk, entered once the real tree is walked.
  struct laterLink {
    std::string path;
    int64_t node = 0;
    int depth = 0;
    std::string key;
  };
  std::vector<laterLink> laterLinks;
  base::Status flushSeen(const base::Context& c);
  // Writes the marks, even when c has ended: the rows were seen.
  base::Status writeSeen(const base::Context& c, std::vector<int64_t> ids);
  void refreshEntry(const base::Context& c, model::Node& row, walkCounts& counts, entryBatch& batch,
                    const storage::Object& obj);
  void recordLinkState(const base::Context& c, const model::Node& row, const storage::Object& obj);
  bool settleTransfer(const base::Context& c, const model::Node& row, const storage::Object& obj);
  std::optional<model::Node> repairStalePath(const base::Context& c, std::optional<int64_t> parent,
                                             std::string_view path_hash, const storage::Object& obj);
  void answered(const base::Context& c, model::Node& row, entryBatch& batch);
  void unanswered(const base::Context& c, const model::Node& row, const base::Error& failure, entryBatch& batch);

  // Rows of objects gone and clean-ups. since: the start of the pass;
  // rows marked vanished before it are dropped when confirmed again.
  int64_t tombstone(const base::Context& c, const std::vector<model::Node>& candidates, base::Time since);
  int64_t tombstoneRows(const base::Context& c, const std::vector<model::Node>& chunk, entryBatch& batch,
                        base::Time since, int64_t& marked);
  std::optional<model::Node> stillAsListed(const base::Context& c, const model::Node& row);
  bool confirmGone(const base::Context& c, const model::Node& row, entryBatch& batch);
  int64_t dropRows(const base::Context& c, const std::vector<model::Node>& rows, entryBatch& batch);
  void dropVanished(const base::Context& c);
  void reconcileTrash(const base::Context& c);
  void reconcileInternalTrees(const base::Context& c);
};

// The folders left once those inside another are dropped, sorted; just
// "/" when it is among them.
std::vector<std::string> outermostFolders(std::vector<std::string> folders);
// Asks a lazy catalogue to refresh folders reported changed from outside:
// each folder, or for subtrees every watched folder within them (each
// once).
void refreshExternal(lazyCatalogue& lc, const std::vector<std::string>& folders, bool subtrees);
// The parent of a catalogue folder path ("/" for a top-level folder).
std::string parentFolder(std::string_view folder);

// The root folder of a local driver, links in it resolved; "" for other
// drivers.
std::string localRoot(const storage::DriverPtr& driver);
// Whether a change of path (absolute) inside the local root matters to the
// catalogue: the root itself does, paths outside it and paths the rule
// skips do not.
bool watched(const std::string& root, const std::string& path, const scanrule::Rule& rule);

// Drift between a row and its listed object.
bool etagDrift(std::string_view a, std::string_view b);
bool objectDrift(const model::Node* row, const storage::Object& obj);
// Whether path lies strictly below one of the folders ("/" holds all).
bool belowAny(std::string_view path, const std::vector<std::string>& folders);
// The number of "/" separators once slashes at both ends are removed.
int pathDepth(std::string_view path);
// The objects of a listing of folder less the fenced ones directly in it.
std::vector<storage::Object> fencedOut(const rowgate::FenceSet& fences, std::string_view folder,
                                       std::vector<storage::Object> objects, walkCounts* counts);
bool fencedKid(const std::vector<std::string>& kids, std::string_view path);
// The storage's compiled scan rule; a rule that does not compile is
// logged and replaced by the empty rule.
scanrule::Rule ruleFor(const model::Storage& storage, const storage::Config* config, const base::Logger& log);
// The storage's configuration object; empty when it does not decode.
storage::Config decodeConfig(const model::Storage& storage);

}  // namespace tavmo::sync
