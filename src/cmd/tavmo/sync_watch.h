// The local side of live sync: every selected pair's folder tree watched
// through the kernel's file-system events, each event turned into a change
// note for one folder of one pair; and the sync store's folder, so that a
// change of pairs.json (another tavmo, the desktop app) reloads the pairs.
//
// A tree with more items than the watch budget, or one that cannot be
// watched, is reported once: its changes are then found by the live
// loop's interval walks. A missed event cannot lose anything (the walks
// and the local fingerprint catch it); it only delays a pass.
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
#include "cmd/filesync/store.h"
#include "kit/fswatch/fswatch.h"

namespace tavmo::cmd {

// How many items (folders and files, the root included) a pair's tree may
// hold to be watched, and whether trees are counted at all. Set once,
// before a watcher is made.
struct watchBudget {
  int64_t items = 4000;
  bool counting = true;
};
watchBudget& watchBudgetSetting();
// TAVMO_SYNC_WATCH_BUDGET, a whole number above 0, becomes the budget
// (and switches counting on); anything else changes nothing.
void applyWatchBudgetEnv(const std::function<std::optional<std::string>(std::string_view)>& lookup);
// The budget a tree is held to: the setting, but never more than the
// kernel lets one user watch (fs.inotify.max_user_watches) when that is
// known.
int64_t effectiveWatchBudget();

// One watched pair: the folder watched (the parent of a single-file pair)
// and, for a single-file pair, the file's name.
struct watchedPair {
  std::string id, root, file;
  bool operator==(const watchedPair&) const = default;
};

class localWatcher {
 public:
  // (pair id, folder relative to the pair's root; "" the root or, for a
  // single-file pair, the pair as a whole)
  using changeFn = std::function<void(const std::string& id, const std::string& folder)>;
  // (pair id, why its tree cannot be watched; none: watched again)
  using reportFn = std::function<void(const std::string& id, const std::optional<base::Error>& err)>;

  // The event watcher, and the store folder (made 0700 when missing)
  // watched for pairs.json; a store folder that cannot be watched only
  // means pairs.json changes are not seen.
  static base::Result<std::unique_ptr<localWatcher>> New(std::string storeDir, changeFn onChange,
                                                         std::function<void()> onPairs, reportFn report);

  // Watches exactly these pairs' trees (paused ones left out); retries the
  // trees whose watch failed before.
  void Sync(const std::vector<filesync::Pair>& pairs);
  // The event loop, until ctx ends or the watcher closes; closes it.
  void Run(const base::Context& ctx);

  // For tests: how many folders are watched.
  size_t watchCount() const { return w_->Count(); }

 private:
  localWatcher(std::unique_ptr<fswatch::Watcher> w, std::string storeDir, changeFn onChange,
               std::function<void()> onPairs, reportFn report);
  // Success, or the failure and whether it is the root missing.
  base::Status watchTree(const watchedPair& p, bool& missing);
  // Adds watches on dir and the folders below it (links and never-synced
  // names not entered); an error on dir itself, or a watch refused, ends it.
  base::Status addDirs(const std::string& dir, bool isRoot);
  void unwatchTree(const watchedPair& p);
  void handle(const fswatch::Event& ev);

  std::unique_ptr<fswatch::Watcher> w_;
  std::string storeDir_;
  changeFn onChange_;
  std::function<void()> onPairs_;
  reportFn report_;

  std::mutex mu_;
  std::map<std::string, watchedPair> pairs_;
  std::map<std::string, std::string> failed_;
  std::map<std::string, bool> told_;
};

}  // namespace tavmo::cmd
