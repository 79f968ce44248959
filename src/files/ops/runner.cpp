#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/retry.h"
#include "catalogue/db/store.h"
#include "files/ops/lanes.h"
#include "files/ops/service_internal.h"

namespace tavmo::ops {

namespace {

// A lane sleeps until work is submitted in this process; rows another
// process wrote (the command-line client) are found by a look at the
// catalogue's data version every kVersionLook where the engine tells it,
// else by this slow poll.
std::atomic<int64_t> runnerIdlePollNanos{std::chrono::duration_cast<std::chrono::nanoseconds>(base::seconds(30)).count()};
constexpr base::Duration kVersionLook = base::milliseconds(250);
// After a failed claim a lane tries again sooner.
constexpr base::Duration kClaimRetry = base::seconds(5);
constexpr base::Duration kDefaultFinishGrace = base::seconds(10);
constexpr base::Duration kLeaseRenew = base::seconds(15);

// The main lane: every kind but the own runs, the archive jobs and the
// kinds that finish once started.
const std::vector<std::string> kMainLaneExcepts = {
    std::string(KindTrashEmpty), std::string(KindThumbRepair), std::string(KindArchiveCreate),
    std::string(KindArchiveExtract), std::string(KindRename), std::string(KindRestore), std::string(KindPurge),
    std::string(KindPluginAction)};
// Archive jobs run from the memory of the server that queued them: a lane
// claims its own server's, those of no server, and those whose server's
// lease ran out (which then fail as interrupted by a restart).
const std::vector<std::string> kArchiveLaneKinds = {std::string(KindArchiveCreate), std::string(KindArchiveExtract)};
// App action jobs run several at a time, each on its own task: a job waits
// for one of its app's job slots inside the runner, and a slow app must not
// hold up the file operations or the jobs of other apps.
const std::vector<std::string> kPluginLaneKinds = {std::string(KindPluginAction)};
constexpr int kPluginTasks = 8;
const std::vector<std::string> kFinishLaneKinds = {std::string(KindRename), std::string(KindRestore),
                                                   std::string(KindPurge)};

}  // namespace

// A lane's wake-up: a queue of capacity 1 fed by sends that never block.
struct Lanes::wakeQueue {
  std::mutex mu;
  std::condition_variable cv;
  bool full = false;
  // The catalogue's data version this lane last saw; none when the engine
  // cannot tell (the lane then finds other processes' rows by its poll).
  std::optional<uint64_t> seen;
  uint64_t seenOn = 0;  // the connection it was read on
  bool versionless = false;

  void send() {
    {
      std::lock_guard<std::mutex> lock(mu);
      full = true;
    }
    cv.notify_all();
  }
  void nudge() {
    { std::lock_guard<std::mutex> lock(mu); }
    cv.notify_all();
  }
};

// Closed once by Stop; the lanes see it between drains and claims.
struct Lanes::stopSignal {
  std::atomic<bool> closed{false};
  std::atomic<bool> ctxEnded{false};  // the context Run was given ended
  bool over() const { return closed.load() || ctxEnded.load(); }
};

// Counts running tasks; Wait returns once none is left.
struct Lanes::waitGroup {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;

  void add() {
    std::lock_guard<std::mutex> lock(mu);
    n++;
  }
  void done() {
    {
      std::lock_guard<std::mutex> lock(mu);
      n--;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return n <= 0; });
  }
  // False when d passed first.
  bool waitFor(base::Duration d) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, d, [&] { return n <= 0; });
  }
};

Lanes::Lanes(Options opts, RunState& state, Executor& exec, const Leases& leases, const Queries& queries)
    : opts_(std::move(opts)),
      state_(state),
      exec_(exec),
      leases_(leases),
      queries_(queries),
      wakeup_(std::make_unique<wakeQueue>()),
      archiveWake_(std::make_unique<wakeQueue>()),
      finishWake_(std::make_unique<wakeQueue>()),
      leaseWake_(std::make_unique<wakeQueue>()),
      pluginWake_(std::make_unique<wakeQueue>()),
      stopWg_(std::make_unique<waitGroup>()),
      finishWg_(std::make_unique<waitGroup>()) {}

Lanes::~Lanes() { tasks_.Wait(); }

void Lanes::Join() { tasks_.Wait(); }

void Lanes::AddResumer(std::string kind, std::string label, std::function<void(const Op&)> start) {
  resumers_.push_back({std::move(kind), std::move(label), std::move(start)});
}

void Lanes::nudgeAll() {
  wakeup_->nudge();
  archiveWake_->nudge();
  finishWake_->nudge();
  pluginWake_->nudge();
  leaseWake_->nudge();
}

// ---- leases ------------------------------------------------------------------------

void Lanes::leaseLoop(const base::Context& ctx, const std::shared_ptr<stopSignal>& stop) {
  wakeQueue& w = *leaseWake_;
  while (!stop->over() && !ctx.Done()) {
    {
      std::unique_lock<std::mutex> lock(w.mu);
      if (w.cv.wait_for(lock, kLeaseRenew, [&] { return stop->over(); })) return;
    }
    auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(10));
    auto st = leases_.Renew(rctx);
    cancel();
    if (!st && !stop->over()) base::DefaultLogger().Warn("ops: renew leases", {{"err", st.error()}});
  }
}

// ---- lanes ------------------------------------------------------------------------

void Lanes::poke() { wakeup_->send(); }
void Lanes::pokeArchive() { archiveWake_->send(); }
void Lanes::pokeFinishing() { finishWake_->send(); }
void Lanes::pokePlugins() { pluginWake_->send(); }

void Lanes::setIdlePoll(base::Duration d) {
  runnerIdlePollNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

bool Lanes::laneWait(wakeQueue& w, const std::shared_ptr<stopSignal>& stop, bool retrySoon) {
  base::Duration idle = std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(runnerIdlePollNanos.load()));
  const auto until = std::chrono::steady_clock::now() + (retrySoon ? std::min(idle, kClaimRetry) : idle);
  std::unique_lock<std::mutex> lock(w.mu);
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto step = w.versionless ? left : std::min<std::chrono::steady_clock::duration>(left, kVersionLook);
    if (w.cv.wait_for(lock, step, [&] { return w.full || stop->over(); })) break;
    if (w.versionless) continue;
    // Rows another process queued show as a new data version.
    lock.unlock();
    bool moved = catalogueMoved(w);
    lock.lock();
    if (moved) break;
  }
  if (stop->over()) return false;
  w.full = false;
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool Lanes::catalogueMoved(wakeQueue& w) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(5));
  std::optional<uint64_t> now;
  uint64_t serial = 0;
  if (auto v = opts_.Store->PendingOpsDataVersion(ctx); !v) {
    w.versionless = true;
  } else if (*v) {
    serial = (*v)->Connection;
    now = (*v)->Version;
  }
  cancel();
  if (!now) return false;
  // A version counts on its own connection only; the first look cannot
  // tell what came before it, so it drains once.
  bool moved = !w.seen || (w.seenOn == serial && *w.seen != *now);
  w.seen = now;
  w.seenOn = serial;
  return moved;
}

void Lanes::Run(const base::Context& ctx) {
  std::shared_ptr<stopSignal> stop;
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    if (!stop_ || stop_->closed) stop_ = std::make_shared<stopSignal>();
    stop = stop_;
    stopWg_->add();
  }
  auto reg = ctx.OnCancel([this, stop] {
    stop->ctxEnded = true;
    nudgeAll();
  });
  for (const auto& r : resumers_) resumeKind(ctx, r.kind, r.label, r.start);

  stopWg_->add();
  tasks_.Go("ops-lease", [this, ctx, stop] {
    leaseLoop(ctx, stop);
    stopWg_->done();
  });
  stopWg_->add();
  tasks_.Go("ops-archive", [this, ctx, stop] {
    archiveLane(ctx, stop);
    stopWg_->done();
  });
  stopWg_->add();
  tasks_.Go("ops-plugins", [this, ctx, stop] {
    pluginLane(ctx, stop);
    stopWg_->done();
  });
  finishWg_->add();
  tasks_.Go("ops-finishing", [this, ctx, stop] {
    finishingLane(ctx, stop);
    finishWg_->done();
  });

  while (true) {
    bool claimed = drainLane(ctx, stop, false);
    if (!laneWait(*wakeup_, stop, !claimed)) break;
  }
  reg.Unregister();
  stopWg_->done();
}

void Lanes::Stop() {
  std::shared_ptr<stopSignal> stop;
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stop = stop_;
  }
  if (!stop) return;
  stop->closed = true;
  nudgeAll();
  stopWg_->wait();
  base::Duration grace = finishGrace_ > base::Duration::zero() ? finishGrace_ : kDefaultFinishGrace;
  if (!finishWg_->waitFor(grace)) {
    base::DefaultLogger().Warn(
        "ops: stopping while a rename, restore or purge is still running; its row stays running and the next start "
        "carries it on",
        {{"waited", grace}});
  }
  state_.stopBackground();
}

// Claims and runs the lane's rows until none is left, passing over the
// storages a scan is still judging; false when a claim failed.
bool Lanes::drainLane(const base::Context& ctx, const std::shared_ptr<stopSignal>& stop, bool finishing) {
  std::vector<int64_t> skip = stillJudged(finishing);
  while (!stop->over() && !ctx.Done()) {
    db::PendingOpClaim which;
    if (finishing) {
      which.Kinds = kFinishLaneKinds;
    } else {
      which.ExceptKinds = kMainLaneExcepts;
    }
    which.SkipStorages = skip;
    auto claimed = claim(ctx, which);
    if (!claimed) {
      if (!ctx.Done()) {
        base::DefaultLogger().Warn(finishing ? "ops: claim next finishing job" : "ops: claim next",
                                   {{"err", claimed.error()}});
      }
      return false;
    }
    if (!*claimed) return true;
    Op op = std::move(**claimed);
    if (waitsForAJudgement(op)) {
      holdBack(ctx, op, finishing);
      skip.push_back(op.StorageID);
      continue;
    }
    exec_.execute(ctx, op);
    if (op.putBack) {
      announce(op, finishing);
      skip.push_back(op.StorageID);
    }
  }
  return true;
}

void Lanes::archiveLane(base::Context ctx, std::shared_ptr<stopSignal> stop) {
  while (!stop->over() && !ctx.Done()) {
    db::PendingOpClaim mine;
    mine.Kinds = kArchiveLaneKinds;
    mine.OwnOrLapsed = true;
    mine.Now = leaseNow();
    auto claimed = claim(ctx, mine);
    if (!claimed) {
      if (!ctx.Done()) base::DefaultLogger().Warn("ops: claim next archive job", {{"err", claimed.error()}});
    } else if (*claimed) {
      Op op = std::move(**claimed);
      exec_.execute(ctx, op);
      continue;
    }
    if (!laneWait(*archiveWake_, stop, !claimed)) return;
  }
}

void Lanes::pluginLane(base::Context ctx, std::shared_ptr<stopSignal> stop) {
  // The jobs running now; each ends by counting itself out and waking the
  // lane, which then claims the next row.
  struct running {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto jobs = std::make_shared<running>();
  base::TaskGroup group;
  while (!stop->over() && !ctx.Done()) {
    bool failed = false;
    while (!stop->over() && !ctx.Done()) {
      {
        std::lock_guard<std::mutex> lock(jobs->mu);
        if (jobs->n >= kPluginTasks) break;
      }
      db::PendingOpClaim which;
      which.Kinds = kPluginLaneKinds;
      auto claimed = claim(ctx, which);
      if (!claimed) {
        if (!ctx.Done()) base::DefaultLogger().Warn("ops: claim next app job", {{"err", claimed.error()}});
        failed = true;
        break;
      }
      if (!*claimed) break;
      {
        std::lock_guard<std::mutex> lock(jobs->mu);
        jobs->n++;
      }
      group.Go("ops-app-job", [this, ctx, jobs, op = std::move(**claimed)]() mutable {
        exec_.execute(ctx, op);
        {
          std::lock_guard<std::mutex> lock(jobs->mu);
          jobs->n--;
        }
        jobs->cv.notify_all();
        pluginWake_->send();
      });
    }
    if (!laneWait(*pluginWake_, stop, failed)) break;
  }
  // The running jobs end with the context the runner was given (their
  // cancellation records how they ended).
  group.Wait();
}

void Lanes::finishingLane(base::Context ctx, std::shared_ptr<stopSignal> stop) {
  while (true) {
    bool claimed = drainLane(ctx, stop, true);
    if (!laneWait(*finishWake_, stop, !claimed)) return;
  }
}

base::Result<std::optional<Op>> Lanes::claim(const base::Context& ctx, const db::PendingOpClaim& which) {
  db::PendingOpClaim c = which;
  c.ServerID = opts_.ServerID;
  c.LeaseUntil = leaseEnd();
  auto taken = TRY(opts_.Store->ClaimPendingOp(ctx, c));
  if (!taken) return std::optional<Op>();
  const int64_t id = taken->ID;
  state_.markClaimed(id);
  auto op = queries_.Get(ctx, id);
  if (!op) {
    state_.unclaim(id);
    return base::Fail(op.error());
  }
  op->resumed = taken->Resumed;
  return std::optional<Op>(std::move(*op));
}

void Lanes::resumeKind(const base::Context& ctx, std::string_view kind, std::string_view label,
                         const std::function<void(const Op&)>& start) {
  auto listed = opts_.Store->ListPendingOpIDs(ctx, kind, StatusPending);
  if (!listed) {
    base::DefaultLogger().Warn(fmt::format("ops: resume {}", label), {{"err", listed.error()}});
    return;
  }
  const std::vector<int64_t>& ids = *listed;
  for (int64_t id : ids) {
    auto op = queries_.Get(ctx, id);
    if (!op) continue;
    base::DefaultLogger().Info(fmt::format("ops: resuming an interrupted {}", label), {{"op", id}});
    start(*op);
  }
}

}  // namespace tavmo::ops
