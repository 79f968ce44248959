// The sync store: the folder on this computer in which the folder sync
// keeps what it must remember between runs. pairs.json lists the pairs;
// per pair there is a baseline (both sides as of the last pass), a hold
// file, a names file and a lock file.
//
// Every state file is JSON and replaced whole: written to a ".tmp-*" file
// in the same folder, flushed to the disk, renamed over the old one, and the
// folder flushed too, so a reader (or a process killed half-way) only ever
// meets the old or the new content. Folders are made 0700, files 0600.
//
// A Store keeps no state but its folder and caches nothing: every call reads
// the files it needs again, so several processes see each other's changes
// at their next call. It takes no lock of its own; the pass engine's writes
// to one pair's files come from the one process holding that pair's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::filesync {

class CopyFinder;
class PairLock;

// One entry of the list of pairs.
struct Pair {
  std::string ID;       // unique in the list; "pair-<n>" when the store makes it
  std::string Local;    // absolute path of the local folder (or file)
  std::string Remote;   // "<storage>://<path>"
  std::string Account;  // which signed-in server the pair belongs to
  bool Paused = false;  // runs skip the pair
  bool File = false;    // a single-file pair
  bool HoldNew = false; // holding new items; from the hold file, never in pairs.json
  int Held = 0;         // number of held items; from the hold file, never in pairs.json

  // The server folder to watch: the parent of Remote for a single-file
  // pair, Remote itself otherwise.
  std::string WatchRoot() const;
};

// "<storage>://" and the path without its last segment (slashes at either
// end of the path ignored); one segment or none gives "<storage>://".
std::string parentRemote(std::string_view remote);

// One row of a baseline: both sides' signatures as of the last pass.
struct BaselineEntry {
  std::string Local;
  std::string Remote;
  bool IsDir = false;

  bool operator==(const BaselineEntry&) const = default;
};

// Relative path (local names, "/" between segments) to its row.
using Baseline = std::map<std::string, BaselineEntry>;

// Relative path to the signature of a held local item.
using HeldItems = std::map<std::string, std::string>;

// Server relative path to the local relative path it is kept under.
using NamePairings = std::map<std::string, std::string>;

struct HoldState {
  bool Holding = false;
  HeldItems Items;
};

// One held file's fate in a discard.
struct DiscardItem {
  std::string Rel;
  std::string Where;   // a deleted file: where the server holds its copy
  std::string Reason;  // a kept file: "no_copy", "changed", "unchecked", "failed" or "synced"
  std::string Err;     // for "unchecked" and "failed"

  bool operator==(const DiscardItem&) const = default;
};

struct DiscardResult {
  std::vector<DiscardItem> Deleted;  // files deleted from this computer
  std::vector<DiscardItem> Kept;     // files left where they are
  int StillHeld = 0;                 // items (files and folders) left in the hold
};

struct Store {
  std::string Dir;

  // ---- pairs ----
  base::Result<std::vector<Pair>> LoadPairs() const;
  base::Status SavePairs(const std::vector<Pair>& pairs) const;
  // Checks the pair against the list and appends it; the stored pair.
  base::Result<Pair> AddPair(Pair p) const;
  // Rebinds a pair to the place the user moved its folder (or file) to.
  base::Result<Pair> MovePairLocal(std::string_view id, std::string_view local) const;
  // Forgets a pair and its baseline, hold and names files; the lock file,
  // any old trash and the pair's own files are left alone.
  base::Status RemovePair(std::string_view id) const;

  // ---- baselines and name pairings ----
  struct LoadedBaseline {
    Baseline Rows;
    bool Found = false;
  };
  // A damaged baseline counts as none (the next pass is then a first run,
  // which deletes nothing).
  base::Result<LoadedBaseline> LoadBaseline(std::string_view id) const;
  base::Status SaveBaseline(std::string_view id, const Baseline& b) const;
  // A damaged names file gives no pairings and no error; a read error gives
  // no pairings and the error (in Result's error).
  base::Result<NamePairings> LoadNames(std::string_view id) const;
  base::Status SaveNames(std::string_view id, const NamePairings& names) const;

  // ---- holds ----
  base::Result<HoldState> loadHold(std::string_view id) const;
  base::Status saveHold(std::string_view id, bool holding, const HeldItems& items) const;
  // Whether the pair holds; a hold file that cannot be read counts as
  // holding (the error comes beside it).
  struct HoldingAnswer {
    bool Holding = false;
    std::optional<base::Error> Err;
  };
  HoldingAnswer Holding(std::string_view id) const;
  base::Result<HeldItems> LoadHeld(std::string_view id) const;
  base::Status recordHold(std::string_view id, bool start, bool replace, const HeldItems& add) const;
  // Ends the hold; the number of items that were held.
  base::Result<int> ConfirmHeld(std::string_view id) const;
  // Deletes from this computer each held file of which finder names an
  // identical server copy, as long as the file is still exactly as it was
  // held; everything else stays held and says why. Empty folders the hold
  // kept go too. finder may be null (nothing is then deleted). An error
  // with no result when the hold or the baseline cannot be read; the
  // result and the error of writing the hold otherwise.
  std::pair<DiscardResult, base::Status> DiscardHeld(const base::Context& ctx, const Pair& p, CopyFinder* finder) const;

  // Takes the pair's lock (lock.h): at once, or a BusyError naming the
  // holder when another process (or another lock of this one) has it.
  base::Result<std::shared_ptr<PairLock>> LockPair(std::string_view id) const;

  // Removes the runs of trash/<id> (folders named YYYYMMDD-HHMMSS, UTC)
  // older than days calendar days before now; the number removed.
  base::Result<int> SweepLegacyTrash(std::string_view id, int days, base::Time now) const;

  // Paths of the store's files.
  std::string pairsPath() const;
  std::string pairFile(std::string_view folder, std::string_view id) const;
};

// TAVMO_SYNC_DIR when set and not empty, else ~/.tavmo/sync.
base::Result<std::string> DefaultStoreDir();

// Deletes one local item for the pass: a file or link at once; a folder
// only when it holds nothing but links and names the sync ignores (else an
// error wrapping ErrChangedHere naming the first entry in the way). A
// missing item is success.
base::Status RemoveLocal(const std::string& path);

// ---- building blocks (the package's own) ----

// Replaces path with data: a ".tmp-*" file in its folder (0600), written,
// flushed, renamed over path, the folder flushed. Makes the folder (0700).
base::Status writeAtomic(const std::string& path, std::string_view data);
// Whether two local paths are the same (ignoring letter case) or one lies
// inside the other.
bool overlaps(std::string_view a, std::string_view b);
// The first "pair-<n>" (n = 1, 2, ...) the list does not use.
std::string newPairID(const std::vector<Pair>& pairs);
// A file-system item that is removed with its folder: a link, or a non-folder
// whose name the sync ignores.
bool leftoverOnly(std::string_view name, bool isLink, bool isDir);
// Removes a file; a permission refusal is retried once after chmod 0600. A
// missing file is success.
base::Status removeFile(const std::string& path);

// The store's JSON texts (exposed for tests and the command layer).
std::string encodePairs(const std::vector<Pair>& pairs);
std::string encodeBaseline(const Baseline& b);

}  // namespace tavmo::filesync
