// The lanes of the operations service: main, archive and finishing, each
// claiming its rows in submission order, one at a time, and handing them to
// the executor; the wake-ups that start a lane (work submitted here, a new
// data version of the catalogue, an idle poll); the storages a scan is
// judging, whose rows go back to "pending" with a turn on the row gate; the
// renewal of this server's leases; and the resumption of own runs at start.
//
// Run, Stop and the pokes are safe for concurrent use; AddResumer and
// SetFinishGrace are called while the server is assembled, before Run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "files/ops/executor.h"
#include "files/ops/leases.h"
#include "files/ops/op.h"
#include "files/ops/queries.h"
#include "files/ops/runstate.h"

namespace tavmo::db {
class Store;
struct PendingOpClaim;
}  // namespace tavmo::db

namespace tavmo::ops {

class Lanes {
 public:
  struct Options {
    std::shared_ptr<db::Store> Store;
    std::string ServerID;
  };
  Lanes(Options opts, RunState& state, Executor& exec, const Leases& leases, const Queries& queries);
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  void SetFinishGrace(base::Duration d) { finishGrace_ = d; }
  // Registers a kind that Run resumes at start (pending rows of that kind).
  void AddResumer(std::string kind, std::string label, std::function<void(const Op&)> start);

  // The main lane (and the other lanes' tasks); returns when ctx ends or
  // Stop is called.
  void Run(const base::Context& ctx);
  // Stops the lanes, waits for the finishing lane's row a grace period,
  // then stops the background tasks.
  void Stop();
  // Waits for the lanes' tasks (a finishing row past the grace included).
  void Join();

  void poke();
  void pokeArchive();
  void pokeFinishing();
  void pokePlugins();

  static void setTurnWait(base::Duration d);
  static void setIdlePoll(base::Duration d);
  int64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  struct wakeQueue;
  struct stopSignal;
  struct waitGroup;

  base::Result<std::optional<Op>> claim(const base::Context& ctx, const db::PendingOpClaim& which);
  void leaseLoop(const base::Context& ctx, const std::shared_ptr<stopSignal>& stop);
  // False when a claim failed.
  bool drainLane(const base::Context& ctx, const std::shared_ptr<stopSignal>& stop, bool finishing);
  void archiveLane(base::Context ctx, std::shared_ptr<stopSignal> stop);
  void finishingLane(base::Context ctx, std::shared_ptr<stopSignal> stop);
  // App action jobs, several at once on tasks of their own.
  void pluginLane(base::Context ctx, std::shared_ptr<stopSignal> stop);
  // False when the lane must stop; otherwise after a wake-up, the idle
  // poll or (retrySoon, after a failed claim) a short retry delay.
  bool laneWait(wakeQueue& w, const std::shared_ptr<stopSignal>& stop, bool retrySoon);
  // Whether the catalogue's data version moved since the lane last looked.
  bool catalogueMoved(wakeQueue& w);
  void nudgeAll();
  void resumeKind(const base::Context& ctx, std::string_view kind, std::string_view label,
                  const std::function<void(const Op&)>& start);

  // row-gate waits
  bool waitsForAJudgement(const Op& op) const;
  void holdBack(const base::Context& ctx, Op& op, bool finishing);
  bool putBack(const base::Context& ctx, Op& op);
  void announce(const Op& op, bool finishing);
  std::vector<int64_t> stillJudged(bool finishing);

  Options opts_;
  RunState& state_;
  Executor& exec_;
  const Leases& leases_;
  const Queries& queries_;
  base::Duration finishGrace_{};

  std::unique_ptr<wakeQueue> wakeup_, archiveWake_, finishWake_, leaseWake_, pluginWake_;
  std::atomic<int64_t> wakeups_{0};
  std::mutex stopMu_;
  std::shared_ptr<stopSignal> stop_;
  std::unique_ptr<waitGroup> stopWg_;    // Run, the archive and the app job lanes
  std::unique_ptr<waitGroup> finishWg_;  // the finishing lane

  struct resumer {
    std::string kind, label;
    std::function<void(const Op&)> start;
  };
  std::vector<resumer> resumers_;

  // Last, so that their threads are joined before anything they use goes.
  base::TaskGroup tasks_;  // the lease, archive and finishing lanes
};

}  // namespace tavmo::ops
