// The sync engine of one pair: the record a caller fills (the pair, the
// server, the store, limits, callbacks) and the records its passes share:
// the result of a pass, the progress event and the report of a name that
// could not be synced as it is.
//
// One engine runs one pass at a time; within a pass the transfers run on
// several threads, which only read the engine's fields.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cmd/filesync/plan.h"
#include "cmd/filesync/remote.h"
#include "cmd/filesync/snapshot.h"
#include "cmd/filesync/store.h"
#include "cmd/localname/localname.h"

namespace tavmo::filesync {

class PairLock;
struct nameMap;

// A name that could not be synced as it is.
struct NameReport {
  std::string Rel;
  std::string Reason;  // "synced_as", "taken", "image" or "server_refuses"
  std::string Other;
  std::string Why;

  bool operator==(const NameReport&) const = default;
};
// JSON: "rel", "reason", and "other" and "why" when not empty.
void to_json(nlohmann::json& j, const NameReport& r);
void to_json(nlohmann::ordered_json& j, const NameReport& r);
void from_json(const nlohmann::json& j, NameReport& r);
void from_json(const nlohmann::ordered_json& j, NameReport& r);

// The outcome of a pass.
struct Result {
  int Planned = 0;   // actions handed to the apply step
  int Applied = 0;   // actions that succeeded (held and same-bytes conflicts included)
  int Uploaded = 0;  // files uploaded (a conflict kept as both adds up to two)
  int Downloaded = 0;
  int DeletedLocal = 0;
  int DeletedRemot = 0;  // (spelled so)
  int Conflicts = 0;     // conflicts resolved by keeping both versions
  std::vector<std::string> Skipped;  // local items the walk left out
  std::vector<std::string> Errors;   // "<kind> <rel>: <error>", and pass-level lines
  std::vector<std::string> Raced;    // actions dropped because their item changed meanwhile
  bool FirstRun = false;
  bool Full = false;
  base::Duration Duration{0};
  int Identical = 0;  // conflicts whose two versions had the same bytes
  int Held = 0;
  std::vector<std::string> Retry;  // folders worth another pass, sorted
  std::vector<NameReport> Names;
  std::string LocalFingerprint;
};

struct ProgressEvent {
  std::string Phase;  // "inventory", "plan", "transfer", "settling" or "hold"
  int Here = 0;
  bool Listing = false;
  int Listed = 0;
  int ListedFolders = 0;
  int Done = 0;
  int Total = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  base::Duration ETA{0};
  bool HasETA = false;
  int Held = 0;

  bool operator==(const ProgressEvent&) const = default;
};

// The halt of one pass: the first error that stops it, and the cancel of
// its context.
struct passHalt {
  std::mutex mu;
  std::optional<base::Error> err;
  base::CancelFunc cancel;
};

// What the actions of one apply step share.
struct passCtx {
  const Snapshot* remote = nullptr;  // read only while actions run
  std::set<std::string> madeRemote;  // folders made on the server in this step
};

// The server's copy a conflict placed beside the local file.
struct sideOutcome {
  std::string rel;
  std::string localSig;
  bool uploaded = false;
  std::optional<BaselineEntry> row;
};

// What one applied action means for the baseline.
struct outcome {
  std::optional<BaselineEntry> row;  // the path's new row
  bool drop = false;                 // the path's row goes
  std::string pending;               // an upload's local signature whose server side is still unknown
  bool identical = false;
  bool held = false;
  std::optional<sideOutcome> side;
  std::optional<BaselineEntry> onError;  // the row to keep if the action fails after placing the side copy
};

struct Engine {
  // ---- filled by the caller (Pair, API and Store are required) ----
  filesync::Pair Pair;
  RemoteFS* API = nullptr;
  const filesync::Store* Store = nullptr;
  int Transfers = 0;        // transfers in flight at once; 0 or less: 4
  int CheckpointEvery = 0;  // baseline changes between checkpoints; 0 or less: 50
  std::function<void(const std::string&)> Log;
  std::function<void(const std::string&)> Progress;
  std::function<void(const ProgressEvent&)> OnProgress;
  std::function<bool(const base::Error&)> StopOn;
  std::function<base::Time()> Now;
  std::string GOOS;  // whose naming rules names are fitted to; "" for this machine's file system
  std::shared_ptr<PairLock> Lock;

  // For tests: called with the action and the moment ("install",
  // "upload", "delete") just before a step that changes a side.
  std::function<void(const Action&, std::string_view)> beforeStep;

  // ---- set by the engine ----
  std::shared_ptr<passHalt> halt;
  std::shared_ptr<nameMap> names;
  int here = 0;

  base::Time now() const { return Now ? Now() : base::Now(); }

  // ---- the pass (pass.cpp) ----

  // One whole pass: the lock, both sides listed, names fitted, the plan
  // applied with the baseline checkpointed, the baseline saved. The result
  // is filled as far as the pass got, also beside an error; a halting
  // error (StopOn) comes after the baseline was saved; a cancel from
  // outside is "stopped: ..." in Errors and no error.
  std::pair<filesync::Result, base::Status> Run(const base::Context& ctx);
  // Takes the pair lock unless Lock already covers the pair; the release
  // to call when the pass ends.
  base::Result<std::function<void()>> holdLock();
  // The pass of a single-file pair (Run calls it with the lock held).
  std::pair<filesync::Result, base::Status> runFile(const base::Context& ctx);
  // The context of a new pass and its cancel, with a fresh halt installed.
  std::pair<base::Context, base::CancelFunc> newPass(const base::Context& ctx);
  // The server walk of a pass: the root made once when it is missing.
  base::Result<Snapshot> walkRemoteRoot(const base::Context& ctx, const std::string& phase);
  // Applies actions into the ledger and the result (callable more than
  // once against one ledger).
  void applyPlan(const base::Context& ctx, struct ledger& l, const std::vector<Action>& actions, const Snapshot& local,
                 const Snapshot& remote, const Baseline& base, filesync::Result& res, localView* view, bool holding);
  // Resolves pending uploads and saves the baseline and the pairings.
  base::Status finish(const base::Context& ctx, struct ledger& l, filesync::Result& res);
  // The full pass once the lock is held (Run, and RunDirs falling back).
  std::pair<filesync::Result, base::Status> runFull(const base::Context& ctx);
  // Whether err halts the pass (and then halts it).
  bool stopOn(const base::Error& err);
  std::optional<base::Error> halted() const;
  void logf(const std::string& line) const;

  // ---- one action (apply.cpp) ----
  std::pair<outcome, base::Status> apply(const base::Context& ctx, passCtx& pc, std::mutex& mu, filesync::Result& counts,
                                         const Action& a);
  std::pair<outcome, base::Status> resolveConflict(const base::Context& ctx, passCtx& pc, const std::string& local,
                                                   const std::string& remote, filesync::Result& counts,
                                                   const Action& a);

  // ---- targeted passes (targeted.cpp) ----

  // A pass over the given folders only (relative paths in any spelling:
  // backslashes, outer "/", "." and ".." segments): each folder's direct
  // children on both sides planned against its baseline rows, widened to
  // the folder's subtree where a folder is made, deleted or meets a file.
  // Falls back to the full pass without a baseline, without folders, for a
  // single-file pair and when the local root is not a folder.
  std::pair<filesync::Result, base::Status> RunDirs(const base::Context& ctx, const std::vector<std::string>& folders);
  // Whether the local folder differs from what the baseline recorded for
  // its children; true whenever that cannot be told (no server call).
  std::pair<bool, base::Status> LocalDirChanged(std::string_view folder) const;
  // One asked folder (climbing to a parent that can be trusted): the
  // subtree folder it passed when it had to widen.
  base::Result<std::optional<std::string>> passFolder(const base::Context& ctx, struct ledger& l,
                                                      const std::string& folder, filesync::Result& res);
  base::Status passSubtree(const base::Context& ctx, struct ledger& l, const std::string& folder,
                           filesync::Result& res);

  // ---- holds (hold.cpp) ----

  struct HeldPlan {
    std::vector<Action> actions;  // what to carry out
    bool holding = false;
  };
  // Takes the local-only items out of the plan when the pair holds, or
  // starts holding (a first full run that would upload more than 100 items
  // into a server folder that holds files).
  base::Result<HeldPlan> holdPass(std::vector<Action> actions, const Baseline& base, const Snapshot& local,
                                  const Snapshot& remote, bool firstRun, bool full, filesync::Result& res);
  // Adds the conflicts an apply step held to the hold.
  void recordHeldConflicts(const HeldItems& held, filesync::Result& res) const;

  // ---- progress (progress.cpp) ----

  // The line to Progress and the event to OnProgress, each when set.
  void progress(const ProgressEvent& ev, const std::string& line) const;
  // The callback of a server walk in phase: a listing report at the first
  // folder and then about every 25; none when nobody listens.
  WalkProgress remoteProgress(const std::string& phase) const;

  // ---- fitting server names to the local file system (names.cpp) ----

  // The rules names are fitted to: GOOS's, or those of the file system the
  // pair's folder lies on.
  localname::Rules nameRules() const;
  // Loads the pair's pairings (a names file that cannot be read gives none).
  void loadNames();
  // Saves the pairings when they changed.
  base::Status saveNames();
  // The server location of a local relative path, through the pairings.
  std::string remotePath(std::string_view rel) const;
  struct MappedNames {
    Snapshot local;
    Snapshot remote;  // keyed by local relative paths
    Baseline base;
    std::vector<NameReport> reports;
  };
  // Decides the local path of every server entry; what cannot be synced
  // as it is becomes a report and is left out.
  MappedNames mapNames(const Snapshot& local, const Snapshot& remote, const Baseline& base, bool full);
  // Drops the actions that would send the server a name it refuses.
  std::vector<Action> serverRefused(std::vector<Action> actions, std::vector<NameReport>& reports) const;
  int transfers() const { return Transfers > 0 ? Transfers : 4; }
  int checkpointEvery() const { return CheckpointEvery > 0 ? CheckpointEvery : 50; }
};

}  // namespace tavmo::filesync
