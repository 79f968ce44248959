// What the operations service knows in memory of the rows it runs, shared
// by the lanes that claim them and the executor that carries them out:
// cancel handles, rows claimed but not begun (with a cancel asked for
// meanwhile), in-memory jobs waiting for their lane, sources settled against
// the end-to-end policy at submission, live progress, and the turns of rows
// waiting for a storage's row gate. It also owns the service's life context
// and the background tasks started under it.
//
// One per Service, which hands it by reference to its parts. Every method
// is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "files/ops/op.h"
#include "files/ops/progress.h"

namespace tavmo::ops {

// An in-memory archive job: (context, progress of items done) -> error.
using Job = std::function<base::Status(const base::Context&, const std::function<void(int64_t)>&)>;

// The cancel handle of a running operation or own background run.
struct cancelHandle {
  std::function<void()> cancel;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};
using HandlePtr = std::shared_ptr<cancelHandle>;
// A handle whose cancel marks it cancelled, then calls cancel.
HandlePtr newCancelHandle(base::CancelFunc cancel);

// A waiting turn of one operation on its storage's row gate.
struct turn {
  std::function<void()> release;  // the want's release, then the wait's cancel
  std::atomic<bool> ended{false};
  int64_t storageID = 0;
  bool finishing = false;

  void end() {
    if (!ended.exchange(true) && release) release();
  }
};
using TurnPtr = std::shared_ptr<turn>;

class RunState {
 public:
  // A job queued in memory with what to do when it is dropped unrun.
  struct QueuedJob {
    Job run;
    std::function<void()> cleanup;
  };
  using Insert = std::function<base::Result<int64_t>()>;

  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // ---- cancel handles and claims ----
  void addCancel(int64_t id, HandlePtr h);
  void dropCancel(int64_t id);
  // Cancels the row's handle, when it has one.
  void cancelHandleOf(int64_t id);
  // A cancel of a row that left "pending": its handle is cancelled, or a
  // claimed row not begun yet is marked; false when neither is known here.
  bool requestCancel(int64_t id);
  void markClaimed(int64_t id);
  void unclaim(int64_t id);
  // Ends the claim of a row and runs then with whether a cancel was asked
  // for meanwhile, before any cancel can look again; returns what then did.
  bool takeClaim(int64_t id, const std::function<bool(bool requested)>& then);
  // takeClaim, and without a cancel registers h as the row's handle (rows
  // that finish once started take no cancel).
  bool begin(const Op& op, const HandlePtr& h);

  // ---- in-memory jobs and settled sources ----
  // Runs insert and keeps job under the new id before any lane can look.
  base::Result<int64_t> queueJob(const Insert& insert, QueuedJob job);
  std::optional<QueuedJob> takeJob(int64_t id);
  // Runs insert and, with settled given, keeps them under the new id first.
  base::Result<int64_t> insertSettled(const Insert& insert, std::optional<std::set<std::string>> settled);
  bool isSettled(int64_t id, const std::string& source);
  void forgetSettled(int64_t id);
  // A row that will not run here: its job's cleanup runs, its settled
  // sources and its turn are forgotten.
  void dropCancelled(int64_t id);

  // ---- live progress ----
  LivePtr liveFor(int64_t id) const;
  void setLive(int64_t id, LivePtr lp);
  void dropLive(int64_t id);
  // Copies the row's live counters and its wait on a row gate into op.
  void attachRunning(Op& op) const;

  // ---- turns on a row gate ----
  // Keeps t as the row's turn; true when the row was not held back before.
  bool addTurn(int64_t id, TurnPtr t);
  // Takes the row's turn when it is still t.
  bool takeTurnIf(int64_t id, const TurnPtr& t);
  void endTurn(int64_t id);
  // endTurn, and the row's first hold-back is forgotten.
  void forgetHeld(int64_t id);
  void forgetHeldSince(int64_t id);
  // The storages of the lane's rows that wait for a turn.
  std::vector<int64_t> turnStorages(bool finishing) const;

  // ---- life ----
  // The service's own life context, for own background runs and waits.
  base::Context lifeCtx();
  // Cancels the life context and waits for the background tasks.
  void stopBackground();
  // Background tasks: own runs, turn waits, measuring.
  base::TaskGroup& background() { return bg_; }

 private:
  mutable std::mutex cancelsMu_;
  std::map<int64_t, HandlePtr> cancels_;
  std::mutex claimMu_;
  std::map<int64_t, bool> claimed_;
  std::mutex jobsMu_;
  std::map<int64_t, QueuedJob> jobs_;
  std::mutex settledMu_;
  std::map<int64_t, std::set<std::string>> settled_;
  mutable std::mutex liveMu_;
  std::map<int64_t, LivePtr> live_;
  mutable std::mutex turnsMu_;
  std::map<int64_t, TurnPtr> turns_;
  std::map<int64_t, base::Time> heldSince_;
  std::mutex lifeMu_;
  std::optional<std::pair<base::Context, base::CancelFunc>> life_;
  base::TaskGroup bg_;
};

}  // namespace tavmo::ops
