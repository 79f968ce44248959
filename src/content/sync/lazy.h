// The lazy catalogue of one local storage: folders are catalogued one at a
// time as people open them (and, with background fill, by a throttled
// filler), each folder's bookkeeping kept in its "catalogue_folders" row.
// All of its work ends in the reconcile of one folder.
//
// One lazyCatalogue lives while its storage's loop runs. Its collections
// are guarded by mu, which is never held across a store, driver or watch
// set call; the counters are atomics read without a lock. Internal to the
// sync package.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "catalogue/model/files.h"
#include "content/writepath/writepath.h"
#include "content/sync/syncer.h"
#include "content/sync/watchset.h"

namespace tavmo::sync {

inline const base::Sentinel kErrFolderExcluded{"sync: the folder is excluded from the catalogue"};

inline constexpr std::string_view kFillBackground = "background";
inline constexpr std::string_view kFillOnOpen = "on_open";

inline constexpr std::string_view kReasonOpen = "open";
inline constexpr std::string_view kReasonWatch = "watch";
inline constexpr std::string_view kReasonFill = "fill";
inline constexpr std::string_view kReasonRefresh = "refresh";
inline constexpr std::string_view kReasonPair = "pair";

inline constexpr int64_t kDefaultMaxWatches = 1024;
inline constexpr base::Duration kDefaultWatchTTL = std::chrono::minutes(60);
inline constexpr base::Duration kServeIdle = base::seconds(1);
inline constexpr base::Duration kVisitEvery = base::seconds(60);
inline constexpr base::Duration kActiveWindow = base::seconds(15);
inline constexpr int kMaxPasses = 3;
inline constexpr int64_t kGuardMissing = 10;
inline constexpr double kGuardListedShare = 0.7;
inline constexpr size_t kFillBatch = 64;
inline constexpr int64_t kFillRead = 4 * kFillBatch;
inline constexpr base::Duration kFillCoolDown = base::seconds(600);
inline constexpr base::Duration kFillPause = std::chrono::milliseconds(2);
inline constexpr base::Duration kFillPauseActive = std::chrono::milliseconds(250);
inline constexpr base::Duration kQueuedPoll = std::chrono::milliseconds(20);
inline constexpr base::Duration kSizesEvery = base::seconds(30);
inline constexpr base::Duration kFillIdle = base::seconds(60);
// Bounds of the folders the filler reconciles in one transaction: other
// writers and judgements wait no longer than one such group.
inline constexpr int64_t kFillGroupEntries = 4000;
inline constexpr base::Duration kFillGroupTime = std::chrono::milliseconds(50);
inline constexpr base::Duration kPairFloor = base::seconds(30);
inline constexpr base::Duration kCountsFor = base::seconds(2);
inline constexpr size_t kPartialChecks = 500;

struct lazyConfig {
  std::string fill;
  int64_t maxWatches = kDefaultMaxWatches;
  base::Duration watchTTL = kDefaultWatchTTL;
  base::Duration refreshAge{};
};

// One integer of a storage config: a JSON number (cut toward zero) or a
// text holding a decimal integer once trimmed; absent otherwise.
std::optional<int64_t> configInt(const storage::Config& cfg, std::string_view key);
lazyConfig lazyConfigOf(const model::Storage& st, const storage::Config& cfg, base::Duration defaultInterval);
// "open" 3, "watch" 2, the rest 1.
int reasonPriority(std::string_view why);
// Catalogue form of a folder path: "/" separators, cleaned, one leading
// "/", the root "/".
std::string lazyPath(std::string_view path);

struct lazyItem {
  std::string dir;
  std::string why;
};

struct folderRun {
  bool dirty = false;
  bool opened = false;
};

struct folderResult {
  std::string Path;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Removed = 0;
  int64_t HeldBack = 0;
  int64_t Entries = 0;
  bool First = false;
  bool Gone = false;
  bool Deduped = false;
  std::vector<std::string> ChildDirs;
};

// Folders reconciled back to back in one transaction under one judgement
// of the row gate. What must not happen before the commit waits here: the
// hand-offs of the listings, change announcements and watch releases (the
// latter write on a context of their own, which would wait for this very
// transaction).
struct fillGroup {
  entryBatch handOffs;
  std::vector<std::function<void()>> afterCommit;
  int64_t entries = 0;
};

// A wake-up that holds at most one pending signal.
class wakeSignal {
 public:
  void notify();
  // Waits for a signal (consumed), the end of ctx or d; whether one came.
  bool wait(const base::Context& ctx, base::Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class lazyCatalogue {
 public:
  storageSyncer* s = nullptr;
  lazyConfig cfg;
  writepath::Syncer ps;
  // The watch set over opened folders; none watches nothing, so no
  // folder is ever current and every open reconciles.
  std::unique_ptr<watchSet> watch;
  std::function<std::shared_ptr<ChangeEmitter>()> emit;
  std::string label;

  std::mutex mu;
  std::map<std::string, folderRun> running;
  std::map<std::string, std::string> queued;
  std::deque<lazyItem> queue;
  std::set<std::string> heldBack;
  std::set<std::string> pairs;
  std::map<std::string, base::Time> failed;
  std::map<std::string, base::Time> visits;
  wakeSignal wake;
  std::atomic<int64_t> lastActivity{0};
  std::atomic<std::shared_ptr<const std::string>> filler;
  std::atomic<bool> converged{false};
  std::atomic<bool> converging{false};
  std::atomic<int64_t> reconciles{0};
  std::mutex countsMu;
  model::CatalogueCounts counts;
  std::optional<std::chrono::steady_clock::time_point> countsAt;
  base::TaskGroup wg;

  // Starts the tasks and blocks until ctx ends and they have stopped.
  void run(const base::Context& ctx);
  // The pair task and, for background fill, the filler.
  void startBackground(const base::Context& ctx);
  void opened(const base::Context& ctx, std::string_view path);
  bool current(std::string_view path);
  void request(std::string_view path, std::string_view why);
  std::optional<lazyItem> next();
  bool pending();
  void serve(const base::Context& ctx);
  void visit(const base::Context& ctx, const std::string& path, bool force);
  void noteActivity();
  bool active() const;
  std::string fillerState() const;
  void setFiller(std::string_view state);

  // The reconcile of one folder (absorbing requests that arrive meanwhile).
  base::Result<folderResult> reconcile(const base::Context& ctx, std::string_view path, std::string_view why);
  base::Result<folderResult> reconcileOnce(const base::Context& ctx, const std::string& path, std::string_view why);
  // (rows removed, entries held back).
  std::pair<int64_t, int64_t> deletePass(const base::Context& ctx, const std::string& path,
                                         std::optional<int64_t> parent, const std::set<std::string>& seen,
                                         base::Time listedAt, entryBatch* batch);
  void setHeldBack(const std::string& path, bool on);
  void setHeldBackUnder(const std::string& path);
  bool isHeldBack(const std::string& path);
  void announce(const std::string& path, bool first, int64_t changes, bool shown);

  // Background fill and sync-pair walks.
  void fillLoop(const base::Context& ctx);
  std::vector<lazyItem> nextFillBatch(const base::Context& ctx);
  std::vector<lazyItem> fillItems(const std::vector<model::CatalogueFolder>& rows, std::string_view why);
  bool handledSince(const base::Context& ctx, const std::string& path, std::string_view why);
  bool pace(const base::Context& ctx);
  bool checkConverged(const base::Context& ctx);
  void recomputeSizes(const base::Context& ctx);
  void pairLoop(const base::Context& ctx);
  void refreshPairs(const base::Context& ctx);
  void subtree(const base::Context& ctx, std::string_view root);
  std::pair<std::vector<std::string>, bool> freshChildren(const base::Context& ctx, const std::string& path);
  // Waits while any request is queued; false when ctx ended.
  bool yieldToRequests(const base::Context& ctx);
  // Reconciles one item of the filler's batch, or takes the refusal
  // given for it; false ends its group.
  using fillStep = std::function<bool(const base::Context&, const lazyItem&, const base::Error* refused)>;
  // Steps batch items from at on as one group (at least one item).
  void fillGroupOf(const base::Context& ctx, const std::vector<lazyItem>& batch, size_t& at, const fillStep& step);
  // Whether the group should end before its next folder.
  bool groupFull(const fillGroup& g, std::chrono::steady_clock::time_point began);

  // Coverage and partial sizes.
  model::CatalogueCounts countsNow(const base::Context& ctx);
  CatalogueCoverage coverage(const base::Context& ctx);
  std::map<std::string, bool> sizePartial(const base::Context& ctx, const std::vector<std::string>& folders,
                                          size_t limit);

  // The folder's bookkeeping row; none when there is none.
  base::Result<std::optional<model::CatalogueFolder>> folderRow(const base::Context& ctx, const std::string& path);
  std::string hashOf(const std::string& path) const;
};

// The fill group ctx reconciles in; none outside the filler's groups.
fillGroup* groupOf(const base::Context& ctx);

// A ready catalogue over syncer s, its watch set made by the syncer's
// makeWatch when it has one.
std::shared_ptr<lazyCatalogue> newLazyCatalogue(storageSyncer* s, std::function<std::shared_ptr<ChangeEmitter>()> emit,
                                                base::Duration defaultInterval);

}  // namespace tavmo::sync
