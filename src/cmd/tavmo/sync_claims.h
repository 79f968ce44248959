// The pair locks a watching `sync run` holds for as long as it runs: one
// process per pair on this computer. A pair another process holds is left
// alone, retried in the background and taken over once that process lets
// go (the retries and their reports are the live loop's claim step).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "cmd/filesync/lock.h"
#include "cmd/filesync/store.h"

namespace tavmo::cmd {

// How the live loop holds pair locks.
class pairLocker {
 public:
  virtual ~pairLocker() = default;
  virtual void releaseAll() = 0;
  // Releases every held lock whose pair is not in keep.
  virtual void retain(const std::set<std::string>& keep) = 0;
  // Holds the pair's lock (already held: nothing to do).
  virtual base::Status take(const std::string& id) = 0;
};

// The locks of one process, over the store's lock files.
class pairLocks final : public pairLocker {
 public:
  explicit pairLocks(const filesync::Store& st) : st_(st) {}
  ~pairLocks() override { releaseAll(); }

  void releaseAll() override { retain({}); }
  void retain(const std::set<std::string>& keep) override;
  base::Status take(const std::string& id) override;
  // The held lock of a pair, for its passes' engines; none when not held.
  std::shared_ptr<filesync::PairLock> get(const std::string& id);

 private:
  const filesync::Store& st_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<filesync::PairLock>> held_;
};

// The held lock of pair id in locks, which may be absent.
std::shared_ptr<filesync::PairLock> heldLock(pairLocks* locks, const std::string& id);

}  // namespace tavmo::cmd
