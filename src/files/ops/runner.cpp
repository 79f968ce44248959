#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "edge/apierr/apierr.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/strings.h"
#include "lib/sql/sql.h"
#include "files/ops/failure.h"
#include "files/ops/service.h"
#include "files/ops/service_internal.h"
#include "content/quota/quota.h"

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

const std::string kMainCond =
    "kind <> 'trash-empty' AND kind <> 'thumb-repair' AND kind NOT IN ('archive-create', 'archive-extract') AND kind "
    "NOT IN ('rename', 'restore', 'purge')";
// Archive jobs run from the memory of the server that queued them: a lane
// claims its own server's, those of no server, and those whose server's
// lease ran out (which then fail as interrupted by a restart).
const std::string kArchiveCond = "kind IN ('archive-create', 'archive-extract') AND (server_id=? OR lease_until<?)";
const std::string kFinishCond = "kind IN ('rename', 'restore', 'purge')";

bool runnerArchiveKind(std::string_view k) { return k == KindArchiveCreate || k == KindArchiveExtract; }

bool runnerCountsObjects(const Op& op) {
  if (isCross(op)) return false;
  return op.Kind == KindCopy || op.Kind == KindMove || op.Kind == KindDelete || op.Kind == KindRename ||
         op.Kind == KindRestore || op.Kind == KindPurge;
}

// Runs fn when the scope ends.
template <class F>
struct runnerDefer {
  F fn;
  ~runnerDefer() { fn(); }
};
template <class F>
runnerDefer(F) -> runnerDefer<F>;

std::string runnerCursor(int64_t index, std::string_view target) {
  nlohmann::json c = {{"index", index}};
  if (!target.empty()) c["target"] = std::string(target);
  return c.dump();
}

}  // namespace

// ---- life context ----------------------------------------------------------------

base::Context Service::lifeCtx() {
  std::lock_guard<std::mutex> lock(lifeMu_);
  if (!life_) life_ = base::WithCancel(base::Background());
  return life_->first;
}

void Service::stopBackground() {
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(lifeMu_);
    if (life_) cancel = life_->second;
    life_.reset();
  }
  if (cancel) cancel();
  bg_.Wait();
}

// ---- restart recovery and leases ----------------------------------------------------

base::Status Service::Migrate(const base::Context& ctx) { return leases_.Recover(ctx); }

base::Status Service::RenewLeases(const base::Context& ctx) { return leases_.Renew(ctx); }

void Service::leaseLoop(const base::Context& ctx, const std::shared_ptr<stopSignal>& stop) {
  wakeQueue& w = *leaseWake_;
  while (!stop->over() && !ctx.Done()) {
    {
      std::unique_lock<std::mutex> lock(w.mu);
      if (w.cv.wait_for(lock, kLeaseRenew, [&] { return stop->over(); })) return;
    }
    auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), base::seconds(10));
    auto st = RenewLeases(rctx);
    cancel();
    if (!st && !stop->over()) base::DefaultLogger().Warn("ops: renew leases", {{"err", st.error()}});
  }
}

// ---- lanes ------------------------------------------------------------------------

void Service::poke() { wakeup_->send(); }
void Service::pokeArchive() { archiveWake_->send(); }
void Service::pokeFinishing() { finishWake_->send(); }

void Service::setIdlePoll(base::Duration d) {
  runnerIdlePollNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

bool Service::laneWait(wakeQueue& w, const std::shared_ptr<stopSignal>& stop, bool retrySoon) {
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
  laneWakeups_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool Service::catalogueMoved(wakeQueue& w) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(5));
  std::optional<uint64_t> now;
  uint64_t serial = 0;
  if (auto conn = opts_.DB.Pin(ctx)) {
    serial = conn->Serial();
    if (auto v = conn->ReadDataVersion(ctx)) {
      now = *v;
    } else if (!base::Is(v.error(), sql::kErrDBClosed)) {
      w.versionless = true;
    }
    conn->Close();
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

void Service::Run(const base::Context& ctx) {
  std::shared_ptr<stopSignal> stop;
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    if (!stop_ || stop_->closed) stop_ = std::make_shared<stopSignal>();
    stop = stop_;
    stopWg_->add();
  }
  auto reg = ctx.OnCancel([this, stop] {
    stop->ctxEnded = true;
    wakeup_->nudge();
    archiveWake_->nudge();
    finishWake_->nudge();
    leaseWake_->nudge();
  });
  for (const auto& r : resumers_) resumeKind(ctx, r.kind, r.label, r.start);

  stopWg_->add();
  laneTasks_.Go("ops-lease", [this, ctx, stop] {
    leaseLoop(ctx, stop);
    stopWg_->done();
  });
  stopWg_->add();
  laneTasks_.Go("ops-archive", [this, ctx, stop] {
    archiveLane(ctx, stop);
    stopWg_->done();
  });
  finishWg_->add();
  laneTasks_.Go("ops-finishing", [this, ctx, stop] {
    finishingLane(ctx, stop);
    finishWg_->done();
  });

  while (true) {
    bool claimed = drainMain(ctx, stop);
    if (!laneWait(*wakeup_, stop, !claimed)) break;
  }
  reg.Unregister();
  stopWg_->done();
}

void Service::Stop() {
  std::shared_ptr<stopSignal> stop;
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stop = stop_;
  }
  if (!stop) return;
  stop->closed = true;
  wakeup_->nudge();
  archiveWake_->nudge();
  finishWake_->nudge();
  leaseWake_->nudge();
  stopWg_->wait();
  base::Duration grace = finishGrace_ > base::Duration::zero() ? finishGrace_ : kDefaultFinishGrace;
  if (!finishWg_->waitFor(grace)) {
    base::DefaultLogger().Warn(
        "ops: stopping while a rename, restore or purge is still running; its row stays running and the next start "
        "carries it on",
        {{"waited", grace}});
  }
  stopBackground();
}

bool Service::drainMain(const base::Context& ctx, const std::shared_ptr<stopSignal>& stop) {
  return drainLane(ctx, stop, false);
}

bool Service::drainFinishing(const base::Context& ctx, const std::shared_ptr<stopSignal>& stop) {
  return drainLane(ctx, stop, true);
}

// Claims and runs the lane's rows until none is left, passing over the
// storages a scan is still judging; false when a claim failed.
bool Service::drainLane(const base::Context& ctx, const std::shared_ptr<stopSignal>& stop, bool finishing) {
  std::vector<int64_t> skip = stillJudged(finishing);
  while (!stop->over() && !ctx.Done()) {
    auto claimed = claimWhere(ctx, skipping(finishing ? kFinishCond : kMainCond, skip));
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
    execute(ctx, op);
    if (op.putBack) {
      announce(op, finishing);
      skip.push_back(op.StorageID);
    }
  }
  return true;
}

void Service::archiveLane(base::Context ctx, std::shared_ptr<stopSignal> stop) {
  while (!stop->over() && !ctx.Done()) {
    const std::array<sql::Value, 2> mine{sql::Value(opts_.ServerID), sql::Value(leaseNow())};
    auto claimed = claimWhere(ctx, kArchiveCond, mine);
    if (!claimed) {
      if (!ctx.Done()) base::DefaultLogger().Warn("ops: claim next archive job", {{"err", claimed.error()}});
    } else if (*claimed) {
      Op op = std::move(**claimed);
      execute(ctx, op);
      continue;
    }
    if (!laneWait(*archiveWake_, stop, !claimed)) return;
  }
}

void Service::finishingLane(base::Context ctx, std::shared_ptr<stopSignal> stop) {
  while (true) {
    bool claimed = drainFinishing(ctx, stop);
    if (!laneWait(*finishWake_, stop, !claimed)) return;
  }
}

base::Result<std::optional<Op>> Service::claimWhere(const base::Context& ctx, const std::string& cond,
                                                    std::span<const sql::Value> args) {
  int64_t id = 0;
  int64_t started = 0;
  {
    sql::Tx tx = TRY(opts_.DB.Begin(ctx));
    auto st = tx.QueryRow(ctx,
                          q("SELECT id, CASE WHEN started_at IS NULL THEN 0 ELSE 1 END FROM pending_ops WHERE "
                            "status='pending' AND " +
                            cond + " ORDER BY id ASC LIMIT 1"),
                          args)
                  .Scan(id, started);
    if (!st) {
      (void)tx.Rollback();
      if (base::Is(st.error(), sql::kErrNoRows)) return std::optional<Op>();
      return base::Fail(st.error());
    }
    auto upd = tx.Exec(ctx,
                       q("UPDATE pending_ops SET status=?, started_at=CURRENT_TIMESTAMP, server_id=?, lease_until=? "
                         "WHERE id=? AND status='pending'"),
                       std::string(StatusRunning), opts_.ServerID, leaseEnd(), id);
    if (!upd) {
      (void)tx.Rollback();
      return base::Fail(upd.error());
    }
    TRY(tx.Commit());
    if (upd->rows_affected.value_or(1) == 0) return std::optional<Op>();
  }
  {
    std::lock_guard<std::mutex> lock(claimMu_);
    claimed_[id] = false;
  }
  auto op = Get(ctx, id);
  if (!op) {
    std::lock_guard<std::mutex> lock(claimMu_);
    claimed_.erase(id);
    return base::Fail(op.error());
  }
  op->resumed = started != 0;
  return std::optional<Op>(std::move(*op));
}

// ---- one operation ------------------------------------------------------------------

void Service::writeOpEnd(const base::Context& ctx, int64_t id, std::string_view stmt,
                         std::vector<sql::Value> args) {
  const std::string text = q(stmt);
  const base::Context bg = base::WithoutCancel(ctx);
  auto st = base::RetryFor(kOpEndRetry, [&] { return opts_.DB.Exec(bg, text, args); });
  if (!st) base::DefaultLogger().Error("ops: an operation's end was not recorded", {{"op", id}, {"err", st.error()}});
}

void Service::fail(const base::Context& ctx, Op& op, std::string_view text) {
  writeOpEnd(ctx, op.ID, "UPDATE pending_ops SET status=?, error=?, finished_at=CURRENT_TIMESTAMP, failed=total WHERE id=?",
             {std::string(StatusFailed), std::string(text), op.ID});
  op.Status = StatusFailed;
  op.Error = std::string(text);
  op.Failed = op.Total;
}

void Service::execute(const base::Context& parent, Op& op) {
  base::Context ctx = parent;
  if (op.ActorID && *op.ActorID > 0) ctx = quota::WithActor(quota::WithOwner(ctx, *op.ActorID), *op.ActorID);
  if (runnerArchiveKind(op.Kind)) {
    executeJob(ctx, op);
    return;
  }
  runnerDefer turnEnd{[this, &op] {
    endTurn(op.ID);
    if (!op.putBack) {
      forgetSettled(op.ID);
      std::lock_guard<std::mutex> lock(turnsMu_);
      heldSince_.erase(op.ID);
    }
  }};
  auto [opCtx, cancel] = base::WithCancel(ctx);
  runnerDefer cancelOnExit{[cancel] { cancel(); }};
  auto h = std::make_shared<cancelHandle>();
  h->cancel = [flag = h->cancelled, cancel] {
    flag->store(true);
    cancel();
  };
  if (begin(op, h)) {
    endClaimed(ctx, op);
    return;
  }
  runnerDefer dropHandle{[this, id = op.ID] {
    std::lock_guard<std::mutex> lock(cancelsMu_);
    cancels_.erase(id);
  }};
  executeSteps(ctx, op, h, opCtx);
}

void Service::executeSteps(const base::Context& ctx, Op& op, const HandlePtr& h, const base::Context& opCtxIn) {
  base::Context opCtx = opCtxIn;
  if (reaches_ && op.ActorID && *op.ActorID > 0) {
    for (int64_t sid : {op.StorageID, op.DestStorageID}) {
      if (sid != 0 && !reaches_(ctx, *op.ActorID, sid)) {
        fail(ctx, op, "the storage is no longer in the tenant of the account this operation runs for");
        return;
      }
    }
  }
  if (!opts_.Resolver) {
    fail(ctx, op, "no storage resolver");
    return;
  }
  auto sd = opts_.Resolver(opCtx, op.StorageID);
  if (!sd) {
    fail(ctx, op, "storage: " + sd.error().message());
    return;
  }
  storage::DriverPtr dd = *sd;
  if (destStorageOf(op) != op.StorageID) {
    auto d2 = opts_.Resolver(opCtx, destStorageOf(op));
    if (!d2) {
      fail(ctx, op, "destination storage: " + d2.error().message());
      return;
    }
    dd = *d2;
  }
  if (op.Kind == KindPluginAction) {
    executePlugin(opCtx, op, h);
    return;
  }

  LivePtr lp;
  if (runnerCountsObjects(op) || isCross(op)) {
    lp = std::make_shared<liveProgress>();
    std::lock_guard<std::mutex> lock(liveMu_);
    live_[op.ID] = lp;
  }
  runnerDefer dropLive{[this, id = op.ID, had = lp != nullptr] {
    if (!had) return;
    std::lock_guard<std::mutex> lock(liveMu_);
    live_.erase(id);
  }};
  if (lp && runnerCountsObjects(op)) opCtx = storage::WithTally(opCtx, lp->objects);
  if (lp && isCross(op)) {
    bg_.Go("ops-measure", [opCtx, srcDrv = *sd, sources = op.Sources, lp] {
      Measure m = measureSources(opCtx, *srcDrv, sources);
      if (m.ok && m.bytes > 0) lp->total.store(m.bytes);
    });
  }

  if (finishesOnceStarted(op.Kind)) {
    op.Done = 0;
    op.Failed = 0;
  }
  std::optional<base::Error> lastErr;
  std::optional<SkipsError> skips;
  auto countStmt = q("UPDATE pending_ops SET done=?, failed=?, cursor_json=? WHERE id=?");

  if (op.Kind == KindDelete) {
    if (auto st = deleteAll(opCtx, op, *sd); !st) lastErr = st.error();
  } else {
    size_t start = 0;
    if (op.cursorIndex > 0) start = static_cast<size_t>(std::min<int64_t>(op.cursorIndex, op.Sources.size()));
    size_t i = start;
    for (; i < op.Sources.size(); i++) {
      if (opCtx.Done()) break;
      const std::string& src = op.Sources[i];
      base::Status st = runOne(opCtx, op, i, src, *sd, dd);
      while (!st && base::Is(st.error(), ErrSourceJudged)) {
        if (op.Failed == 0 && !skips && putBackFrom(ctx, op, i)) return;
        st = rowgate::Await(opCtx, op.StorageID);
        if (st) st = runOne(opCtx, op, i, src, *sd, dd);
      }
      if (!st) {
        if (const SkipsError* se = base::As<SkipsError>(st.error())) {
          op.Done++;
          if (!skips) skips.emplace();
          skips->Skipped.insert(skips->Skipped.end(), se->Skipped.begin(), se->Skipped.end());
          skips->SourceKept = skips->SourceKept || se->SourceKept;
        } else {
          op.Failed++;
          base::DefaultLogger().Warn("ops: step failed",
                                     {{"op", op.ID}, {"kind", op.Kind}, {"src", src}, {"err", st.error()}});
          lastErr = st.error();
        }
      } else {
        op.Done++;
      }
      op.cursorIndex = static_cast<int64_t>(i + 1);
      op.cursorTarget.clear();
      (void)opts_.DB.Exec(opCtx, countStmt, op.Done, op.Failed, runnerCursor(op.cursorIndex, ""), op.ID);
    }
    if (finishesOnceStarted(op.Kind) && i < op.Sources.size()) {
      (void)opts_.DB.Exec(base::WithoutCancel(ctx), countStmt, op.Done, op.Failed,
                          runnerCursor(static_cast<int64_t>(i), ""), op.ID);
      return;
    }
  }

  std::string status;
  std::string errText;
  bool cancelledCtx = opCtx.Done() && base::Is(opCtx.Err().error(), base::kErrCanceled);
  if (h->cancelled->load()) {
    status = StatusCancelled;
  } else if (op.Failed > 0 || !skips) {
    if (cancelledCtx && !finishesOnceStarted(op.Kind)) {
      status = StatusCancelled;
    } else if (op.Failed > 0) {
      if (op.Done > 0) {
        status = StatusPartial;
        errText = encodeFailure(lastErr ? &*lastErr : nullptr, skips ? skips->Message() : std::string());
      } else {
        status = StatusFailed;
        errText = encodeFailure(lastErr ? &*lastErr : nullptr);
      }
    } else {
      status = StatusOK;
    }
  } else {
    status = StatusPartial;
    base::Error se = skips->AsError();
    errText = encodeFailure(&se);
  }
  writeOpEnd(ctx, op.ID,
             "UPDATE pending_ops SET status=?, error=?, done=?, failed=?, finished_at=CURRENT_TIMESTAMP WHERE id=?",
             {status, errText, op.Done, op.Failed, op.ID});
  op.Status = status;
  op.Error = errText;
}

base::Status Service::runOne(const base::Context& ctx, Op& op, size_t index, const std::string& src,
                             const storage::DriverPtr& sd, const storage::DriverPtr& dd) {
  if (op.Kind == KindCopy || op.Kind == KindMove) {
    TRY(refuseUnsettledEncryption(ctx, *sd, op, src, joinIntoDir(op.Dest, src)));
    bool resume = op.cursorIndex == static_cast<int64_t>(index) && !op.cursorTarget.empty();
    op.cursorIndex = static_cast<int64_t>(index);
    if (!resume) op.cursorTarget.clear();
    return op.Kind == KindCopy ? copyStep(ctx, op, src, sd, dd) : moveStep(ctx, op, src, sd, dd);
  }
  if (op.Kind == KindRename) {
    trash::RenameInput in{op.StorageID, src, op.Dest, op.resumed};
    trash::HoldFunc hold = [this, &op, d = sd](const base::Context& c, const std::vector<std::string>& paths)
        -> base::Result<rowgate::Release> {
      std::vector<std::string> further(paths.begin() + (paths.empty() ? 0 : 1), paths.end());
      return holdFor(c, d.get(), op, paths.empty() ? std::string() : paths.front(), further).first;
    };
    trash::SettleFunc settle = [this, &op, d = sd](const base::Context& c, std::string_view s, std::string_view t) {
      return refuseUnsettledEncryption(c, *d, op, s, t);
    };
    return trash::runRename(ctx, *sd, renameSync_.get(), in, hold, settle);
  }
  if (op.Kind == KindRestore) {
    return trash::runRestore(ctx, restorer_.get(), op.StorageID, src, [this, id = op.ID] { endTurn(id); });
  }
  if (op.Kind == KindPurge) return trash::runPurge(ctx, purger_.get(), op.StorageID, src);
  if (op.Kind == KindUploadCommit) {
    if (!uploadCommitter_) return base::Fail("ops: no upload committer wired");
    return uploadCommitter_->CommitUpload(ctx, src);
  }
  return base::Fail(fmt::format("unknown kind: {}", op.Kind));
}

namespace {

// The delete pool's view of the catalogue mirror.
class runnerDeleteMirror final : public trash::DeleteMirror {
 public:
  explicit runnerDeleteMirror(DBSync* s) : s_(s) {}
  void SyncSoftDelete(const base::Context& ctx, int64_t storage, std::string_view source,
                      std::string_view key) override {
    s_->SyncSoftDelete(ctx, storage, source, key);
  }
  void SyncHardDelete(const base::Context& ctx, int64_t storage, std::string_view source) override {
    s_->SyncHardDelete(ctx, storage, source);
  }

 private:
  DBSync* s_;
};

}  // namespace

base::Status Service::deleteAll(const base::Context& ctx, Op& op, const storage::DriverPtr& d) {
  std::optional<runnerDeleteMirror> mirror;
  if (dbsync_) mirror.emplace(dbsync_.get());
  trash::HoldFunc hold = [this, &op, d](const base::Context& c, const std::vector<std::string>& paths)
      -> base::Result<rowgate::Release> {
    std::vector<std::string> further(paths.begin() + (paths.empty() ? 0 : 1), paths.end());
    return holdFor(c, d.get(), op, paths.empty() ? std::string() : paths.front(), further).first;
  };
  trash::DeleteStep step = [&](const base::Context& c, const std::string& src) -> base::Status {
    auto out = trash::DeleteSource(c, *d, op.StorageID, src, mirror ? &*mirror : nullptr, hold);
    if (!out) return base::Fail(out.error());
    return base::Ok();
  };
  auto write = [this, &op, bg = base::WithoutCancel(ctx)](int64_t done, int64_t failed) {
    (void)opts_.DB.Exec(bg, q("UPDATE pending_ops SET done=?, failed=? WHERE id=?"), done, failed, op.ID);
  };
  trash::DeleteTotals totals = trash::runDeletes(ctx, op.Sources, trash::DeleteWorkers(opts_.DeleteWorkers), step,
                                                 write, base::DefaultLogger(), op.ID, op.Kind);
  op.Done = totals.Done;
  op.Failed = totals.Failed;
  if (totals.Last) return base::Fail(*totals.Last);
  return base::Ok();
}

void Service::recordCursor(const base::Context& ctx, Op& op, size_t index, std::string_view target) {
  op.cursorIndex = static_cast<int64_t>(index);
  op.cursorTarget = std::string(target);
  (void)opts_.DB.Exec(ctx, q("UPDATE pending_ops SET cursor_json=? WHERE id=?"),
                      runnerCursor(static_cast<int64_t>(index), target), op.ID);
}

base::Status Service::refuseUnsettledEncryption(const base::Context& ctx, storage::Driver& src, const Op& op,
                                                std::string_view source, std::string_view target) {
  if (op.Dest.ends_with("/")) return base::Ok();
  if (!relocation_) return base::Ok();
  if (!relocation_(ctx, opRel(source), opRel(target), !isCross(op))) return base::Ok();
  {
    std::lock_guard<std::mutex> lock(settledMu_);
    auto it = settled_.find(op.ID);
    if (it != settled_.end() && it->second.contains(opRel(source))) return base::Ok();
  }
  auto st = src.Stat(ctx, source);
  if (!st) {
    if (base::Is(st.error(), storage::ErrNotFound)) return base::Ok();
    return base::Fail(base::Wrap(st.error(), "could not tell whether the item is a file or a folder"));
  }
  if (st->Kind == storage::KindDir) return base::Ok();
  return base::Fail(ErrUnsettledEncryption);
}

// ---- archive jobs -----------------------------------------------------------------

void Service::executeJob(const base::Context& ctx, Op& op) {
  auto [jobCtx, cancel] = base::WithCancel(ctx);
  runnerDefer cancelOnExit{[cancel] { cancel(); }};
  auto h = std::make_shared<cancelHandle>();
  h->cancel = [flag = h->cancelled, cancel] {
    flag->store(true);
    cancel();
  };
  if (begin(op, h)) {
    endClaimed(ctx, op);
    return;
  }
  runnerDefer dropHandle{[this, id = op.ID] {
    std::lock_guard<std::mutex> lock(cancelsMu_);
    cancels_.erase(id);
  }};
  if (reaches_ && op.ActorID && *op.ActorID > 0) {
    for (int64_t sid : {op.StorageID, op.DestStorageID}) {
      if (sid != 0 && !reaches_(ctx, *op.ActorID, sid)) {
        dropCancelled(op.ID);
        fail(ctx, op, "the storage is no longer in the tenant of the account this operation runs for");
        return;
      }
    }
  }
  queuedJob job;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(jobsMu_);
    if (auto it = jobs_.find(op.ID); it != jobs_.end()) {
      job = std::move(it->second);
      jobs_.erase(it);
      found = true;
    }
  }
  if (!found) {
    fail(ctx, op,
         apierr::Encode("restarted", {}, "the server restarted before this archive operation finished; start it again"));
    return;
  }
  base::Context bg = base::WithoutCancel(ctx);
  auto progress = [this, &op, bg](int64_t n) {
    op.Done = std::clamp<int64_t>(n, 0, op.Total);
    (void)opts_.DB.Exec(bg, q("UPDATE pending_ops SET done=? WHERE id=?"), op.Done, op.ID);
  };
  base::Status st = job.run(jobCtx, progress);
  if (st) {
    op.Done = op.Total;
    writeOpEnd(bg, op.ID, "UPDATE pending_ops SET status=?, error='', done=?, finished_at=CURRENT_TIMESTAMP WHERE id=?",
               {std::string(StatusOK), op.Done, op.ID});
    op.Status = StatusOK;
  } else if (base::Is(st.error(), base::kErrCanceled) || (jobCtx.Done() && base::Is(jobCtx.Err().error(), base::kErrCanceled))) {
    writeOpEnd(bg, op.ID, "UPDATE pending_ops SET status=?, error='', finished_at=CURRENT_TIMESTAMP WHERE id=?",
               {std::string(StatusCancelled), op.ID});
    op.Status = StatusCancelled;
  } else if (const JobSkips* sk = base::As<JobSkips>(st.error())) {
    op.Done = op.Total;
    (void)opts_.DB.Exec(bg, q("UPDATE pending_ops SET done=? WHERE id=?"), op.Done, op.ID);
    writeOpEnd(bg, op.ID, "UPDATE pending_ops SET status=?, error=?, skipped=?, finished_at=CURRENT_TIMESTAMP WHERE id=?",
               {std::string(StatusPartial), st.error().message(), sk->Skips, op.ID});
    op.Status = StatusPartial;
    op.Skipped = sk->Skips;
  } else {
    op.Failed = 1;
    writeOpEnd(bg, op.ID, "UPDATE pending_ops SET status=?, error=?, failed=?, finished_at=CURRENT_TIMESTAMP WHERE id=?",
               {std::string(StatusFailed), st.error().message(), int64_t{1}, op.ID});
    op.Status = StatusFailed;
  }
  if (job.cleanup) job.cleanup();
}

// ---- plug-in actions ----------------------------------------------------------------

void Service::executePlugin(const base::Context& ctx, Op& op, const HandlePtr& h) {
  base::Context bg = base::WithoutCancel(ctx);
  if (!pluginRunner_) {
    fail(bg, op, "ops: no plugin runner wired");
    return;
  }
  auto lp = std::make_shared<liveProgress>();
  {
    std::lock_guard<std::mutex> lock(liveMu_);
    live_[op.ID] = lp;
  }
  runnerDefer dropLive{[this, id = op.ID] {
    std::lock_guard<std::mutex> lock(liveMu_);
    live_.erase(id);
  }};
  auto progress = [lp](int64_t done, int64_t total) {
    lp->done.store(done);
    if (total > 0) lp->total.store(total);
  };
  base::Status st = pluginRunner_->RunPluginAction(ctx, op, progress);
  if (!st && h->cancelled->load()) {
    writeOpEnd(bg, op.ID, "UPDATE pending_ops SET status=?, error='', finished_at=CURRENT_TIMESTAMP WHERE id=?",
               {std::string(StatusCancelled), op.ID});
    op.Status = StatusCancelled;
  } else if (!st) {
    base::DefaultLogger().Warn("ops: plugin action failed", {{"op", op.ID}, {"job", op.Dest}, {"err", st.error()}});
    writeOpEnd(bg, op.ID, "UPDATE pending_ops SET status=?, error=?, failed=total, finished_at=CURRENT_TIMESTAMP WHERE id=?",
               {std::string(StatusFailed), st.error().message(), op.ID});
    op.Status = StatusFailed;
  } else {
    writeOpEnd(bg, op.ID, "UPDATE pending_ops SET status=?, done=total, error='', finished_at=CURRENT_TIMESTAMP WHERE id=?",
               {std::string(StatusOK), op.ID});
    op.Status = StatusOK;
  }
}

// ---- own background runs ---------------------------------------------------------------

void Service::Completion::Wait() {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return closed; });
}

void Service::startOwnRun(CompletionMap& done, const Op& op, OwnRun run) {
  auto c = std::make_shared<Completion>();
  {
    std::lock_guard<std::mutex> lock(done.mu);
    if (done.m.contains(op.ID)) return;
    done.m[op.ID] = c;
  }
  base::Context life = lifeCtx();
  auto [runCtx, cancel] = base::WithCancel(life);
  auto h = std::make_shared<cancelHandle>();
  h->cancel = [flag = h->cancelled, cancel] {
    flag->store(true);
    cancel();
  };
  {
    std::lock_guard<std::mutex> lock(cancelsMu_);
    cancels_[op.ID] = h;
  }
  bg_.Go("ops-own-run", [this, &done, c, op, run = std::move(run), runCtx, cancel, life, h] {
    runnerDefer after{[&] {
      cancel();
      {
        std::lock_guard<std::mutex> lock(cancelsMu_);
        cancels_.erase(op.ID);
      }
      {
        std::lock_guard<std::mutex> lock(c->mu);
        c->closed = true;
      }
      c->cv.notify_all();
      std::lock_guard<std::mutex> lock(done.mu);
      done.m.erase(op.ID);
    }};
    run(runCtx, life, op, h);
  });
}

void Service::resumeKind(const base::Context& ctx, std::string_view kind, std::string_view label,
                         const std::function<void(const Op&)>& start) {
  std::vector<int64_t> ids;
  {
    auto rows = opts_.DB.Query(ctx, q("SELECT id FROM pending_ops WHERE kind=? AND status=? ORDER BY id ASC"),
                               std::string(kind), std::string(StatusPending));
    if (!rows) {
      base::DefaultLogger().Warn(fmt::format("ops: resume {}", label), {{"err", rows.error()}});
      return;
    }
    while (rows->Next()) {
      int64_t id = 0;
      if (rows->Scan(id)) ids.push_back(id);
    }
    rows->Close();
  }
  for (int64_t id : ids) {
    auto op = Get(ctx, id);
    if (!op) continue;
    base::DefaultLogger().Info(fmt::format("ops: resuming an interrupted {}", label), {{"op", id}});
    start(*op);
  }
}

Service::CompletionPtr Service::doneOf(CompletionMap& done, int64_t id) {
  std::lock_guard<std::mutex> lock(done.mu);
  auto it = done.m.find(id);
  return it == done.m.end() ? nullptr : it->second;
}

}  // namespace tavmo::ops
