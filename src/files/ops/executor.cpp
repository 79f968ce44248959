#include <algorithm>
#include <atomic>
#include <optional>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/defer.h"
#include "edge/apierr/apierr.h"
#include "base/log.h"
#include "base/retry.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "files/ops/executor.h"

#include "files/callerfs/relocate.h"
#include "files/ops/failure.h"
#include "files/ops/service_internal.h"
#include "content/quota/quota.h"

namespace tavmo::ops {

namespace {

bool executorArchiveKind(std::string_view k) { return k == KindArchiveCreate || k == KindArchiveExtract; }

bool executorCountsObjects(const Op& op) {
  if (isCross(op)) return false;
  return op.Kind == KindCopy || op.Kind == KindMove || op.Kind == KindDelete || op.Kind == KindRename ||
         op.Kind == KindRestore || op.Kind == KindPurge;
}

std::string executorCursor(int64_t index, std::string_view target) {
  nlohmann::json c = {{"index", index}};
  if (!target.empty()) c["target"] = std::string(target);
  return c.dump();
}

}  // namespace

Executor::Executor(Options opts, RunState& state) : opts_(std::move(opts)), state_(state) {
  if (opts_.DeleteWorkers <= 0) opts_.DeleteWorkers = 4;
}

// ---- one operation ------------------------------------------------------------------

void Executor::writeOpEnd(const base::Context& ctx, int64_t id, db::PendingOpUpdate end) {
  end.Finished = true;
  const base::Context bg = base::WithoutCancel(ctx);
  auto st = base::RetryFor(kOpEndRetry, [&] { return opts_.Store->UpdatePendingOp(bg, id, end); });
  if (!st) base::DefaultLogger().Error("ops: an operation's end was not recorded", {{"op", id}, {"err", st.error()}});
}

void Executor::writeProgress(const base::Context& ctx, int64_t id, const db::PendingOpUpdate& progress) {
  (void)opts_.Store->UpdatePendingOp(ctx, id, progress);
}

void Executor::fail(const base::Context& ctx, Op& op, std::string_view text) {
  db::PendingOpUpdate end;
  end.Status = std::string(StatusFailed);
  end.Error = std::string(text);
  end.FailedAll = true;
  writeOpEnd(ctx, op.ID, std::move(end));
  op.Status = StatusFailed;
  op.Error = std::string(text);
  op.Failed = op.Total;
}

void Executor::execute(const base::Context& parent, Op& op) {
  base::Context ctx = parent;
  if (op.ActorID && *op.ActorID > 0) ctx = quota::WithActor(quota::WithOwner(ctx, *op.ActorID), *op.ActorID);
  if (executorArchiveKind(op.Kind)) {
    executeJob(ctx, op);
    return;
  }
  base::Defer turnEnd{[this, &op] {
    state_.endTurn(op.ID);
    if (!op.putBack) {
      state_.forgetSettled(op.ID);
      state_.forgetHeldSince(op.ID);
    }
  }};
  auto [opCtx, cancel] = base::WithCancel(ctx);
  base::Defer cancelOnExit{[cancel] { cancel(); }};
  HandlePtr h = newCancelHandle(cancel);
  if (state_.begin(op, h)) {
    endClaimed(ctx, op);
    return;
  }
  base::Defer dropHandle{[this, id = op.ID] { state_.dropCancel(id); }};
  executeSteps(ctx, op, h, opCtx);
}

namespace {
constexpr std::string_view kOutOfReach = "the storage is no longer in the tenant of the account this operation runs for";

// The status an operation ends in and its error text, from its counts,
// whether it was cancelled (by its handle, or by its context ending), its
// last failure and the sources it skipped.
std::pair<std::string, std::string> endingOf(const Op& op, bool cancelled, bool cancelledCtx,
                                             const std::optional<base::Error>& lastErr,
                                             const std::optional<SkipsError>& skips) {
  std::string status;
  std::string errText;
  if (cancelled) {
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
  return {status, errText};
}
}  // namespace

// Whether a storage of op has left the tenant of the account it runs for.
bool Executor::outOfReach(const base::Context& ctx, const Op& op) const {
  if (!reaches_ || !op.ActorID || *op.ActorID <= 0) return false;
  for (int64_t sid : {op.StorageID, op.DestStorageID})
    if (sid != 0 && !reaches_(ctx, *op.ActorID, sid)) return true;
  return false;
}

void Executor::executeSteps(const base::Context& ctx, Op& op, const HandlePtr& h, const base::Context& opCtxIn) {
  base::Context opCtx = opCtxIn;
  if (outOfReach(ctx, op)) {
    fail(ctx, op, kOutOfReach);
    return;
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
  if (executorCountsObjects(op) || isCross(op)) {
    lp = std::make_shared<liveProgress>();
    state_.setLive(op.ID, lp);
  }
  base::Defer dropLive{[this, id = op.ID, had = lp != nullptr] {
    if (had) state_.dropLive(id);
  }};
  if (lp && executorCountsObjects(op)) opCtx = storage::WithTally(opCtx, lp->objects);
  if (lp && isCross(op)) {
    state_.background().Go("ops-measure", [opCtx, srcDrv = *sd, sources = op.Sources, lp] {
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
  if (op.Kind == KindDelete) {
    if (auto st = deleteAll(opCtx, op, *sd); !st) lastErr = st.error();
  } else if (!runSources(ctx, opCtx, op, *sd, dd, lastErr, skips)) {
    return;
  }

  bool cancelledCtx = opCtx.Done() && base::Is(opCtx.Err().error(), base::kErrCanceled);
  auto [status, errText] = endingOf(op, h->cancelled->load(), cancelledCtx, lastErr, skips);
  db::PendingOpUpdate end;
  end.Status = status;
  end.Error = errText;
  end.Done = op.Done;
  end.Failed = op.Failed;
  writeOpEnd(ctx, op.ID, std::move(end));
  op.Status = status;
  op.Error = errText;
}

bool Executor::runSources(const base::Context& ctx, const base::Context& opCtx, Op& op, const storage::DriverPtr& sd,
                          const storage::DriverPtr& dd, std::optional<base::Error>& lastErr,
                          std::optional<SkipsError>& skips) {
  // The counts so far and the next source to run.
  auto counts = [&op](int64_t next) {
    db::PendingOpUpdate c;
    c.Done = op.Done;
    c.Failed = op.Failed;
    c.CursorJSON = db::OptString(executorCursor(next, ""));
    return c;
  };
  size_t start = 0;
  if (op.cursorIndex > 0) start = static_cast<size_t>(std::min<int64_t>(op.cursorIndex, op.Sources.size()));
  size_t i = start;
  for (; i < op.Sources.size(); i++) {
    if (opCtx.Done()) break;
    const std::string& src = op.Sources[i];
    base::Status st = runOne(opCtx, op, i, src, sd, dd);
    while (!st && base::Is(st.error(), ErrSourceJudged)) {
      if (op.Failed == 0 && !skips && putBackFrom(ctx, op, i)) return false;
      st = rowgate::Await(opCtx, op.StorageID);
      if (st) st = runOne(opCtx, op, i, src, sd, dd);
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
    writeProgress(opCtx, op.ID, counts(op.cursorIndex));
  }
  if (finishesOnceStarted(op.Kind) && i < op.Sources.size()) {
    writeProgress(base::WithoutCancel(ctx), op.ID, counts(static_cast<int64_t>(i)));
    return false;
  }
  return true;
}

base::Status Executor::runOne(const base::Context& ctx, Op& op, size_t index, const std::string& src,
                             const storage::DriverPtr& sd, const storage::DriverPtr& dd) {
  if (op.Kind == KindCopy || op.Kind == KindMove) {
    TRY(refuseUnsettledEncryption(ctx, *sd, op, src, joinIntoDir(op.Dest, src)));
    bool resume = op.cursorIndex == static_cast<int64_t>(index) && !op.cursorTarget.empty();
    op.cursorIndex = static_cast<int64_t>(index);
    if (!resume) op.cursorTarget.clear();
    return op.Kind == KindCopy ? copyStep(ctx, op, src, sd, dd) : moveStep(ctx, op, src, sd, dd);
  }
  if (op.Kind == KindRename) {
    base::Context c = base::WithoutCancel(ctx);
    std::string target = callerfs::CleanRel(op.Dest);
    if (op.Dest.ends_with('/') || target.empty()) return base::Fail(trash::ErrRenameNoTarget);
    TRY(refuseUnsettledEncryption(c, *sd, op, src, target));
    model::Storage st;
    st.ID = op.StorageID;
    if (auto got = opts_.Store->GetStorage(c, op.StorageID)) st = std::move(*got);
    callerfs::Relocation rename;
    rename.From = src;
    rename.To = target;
    rename.Collide = callerfs::Collision::kRefuse;
    rename.Resumed = op.resumed;
    rename.Told = writepath::Syncer::MoveKind::kRename;
    rename.Hold = [&](const std::vector<std::string>& fence) { return holdPaths(op, fence); };
    writepath::Syncer sync = rows();
    auto renamed = callerfs::Relocate(c, sync, st, *sd, rename);
    if (!renamed && storage::IsDestinationTaken(renamed.error())) return base::Fail(ErrNameTaken);
    if (!renamed) return base::Fail(renamed.error());
    return base::Ok();
  }
  if (op.Kind == KindRestore) {
    return trash::runRestore(ctx, restorer_.get(), op.StorageID, src, [this, id = op.ID] { state_.endTurn(id); });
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
class executorDeleteMirror final : public trash::DeleteMirror {
 public:
  executorDeleteMirror(DBSync* s, db::NodesStore* rows) : s_(s), rows_(rows) {}
  void SyncSoftDelete(const base::Context& ctx, int64_t storage, std::string_view source,
                      std::string_view key) override {
    s_->SyncSoftDelete(ctx, storage, source, key);
  }
  void SyncHardDelete(const base::Context& ctx, int64_t storage, std::string_view source) override {
    s_->SyncHardDelete(ctx, storage, source);
  }
  base::Status RunMove(const base::Context& ctx, int64_t storage, std::string_view source, std::string_view key,
                       const std::function<base::Status()>& move) override {
    return writepath::NotedRename(ctx, rows_, storage, source, key, move);
  }

 private:
  DBSync* s_;
  db::NodesStore* rows_;
};

}  // namespace

base::Status Executor::deleteAll(const base::Context& ctx, Op& op, const storage::DriverPtr& d) {
  std::optional<executorDeleteMirror> mirror;
  if (dbsync_) mirror.emplace(dbsync_.get(), opts_.Store.get());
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
    db::PendingOpUpdate c;
    c.Done = done;
    c.Failed = failed;
    writeProgress(bg, op.ID, c);
  };
  trash::DeleteTotals totals = trash::runDeletes(ctx, op.Sources, trash::DeleteWorkers(opts_.DeleteWorkers), step,
                                                 write, base::DefaultLogger(), op.ID, op.Kind);
  op.Done = totals.Done;
  op.Failed = totals.Failed;
  if (totals.Last) return base::Fail(*totals.Last);
  return base::Ok();
}

void Executor::recordCursor(const base::Context& ctx, Op& op, size_t index, std::string_view target) {
  op.cursorIndex = static_cast<int64_t>(index);
  op.cursorTarget = std::string(target);
  db::PendingOpUpdate c;
  c.CursorJSON = db::OptString(executorCursor(static_cast<int64_t>(index), target));
  writeProgress(ctx, op.ID, c);
}

base::Status Executor::refuseUnsettledEncryption(const base::Context& ctx, storage::Driver& src, const Op& op,
                                                std::string_view source, std::string_view target) {
  if (op.Dest.ends_with("/")) return base::Ok();
  if (!relocation_) return base::Ok();
  if (!relocation_(ctx, opRel(source), opRel(target), !isCross(op))) return base::Ok();
  if (state_.isSettled(op.ID, opRel(source))) return base::Ok();
  auto st = src.Stat(ctx, source);
  if (!st) {
    if (base::Is(st.error(), storage::ErrNotFound)) return base::Ok();
    return base::Fail(base::Wrap(st.error(), "could not tell whether the item is a file or a folder"));
  }
  if (st->Kind == storage::KindDir) return base::Ok();
  return base::Fail(ErrUnsettledEncryption);
}

// ---- put back and cancelled as claimed ---------------------------------------------

void Executor::endClaimed(const base::Context& ctx, Op& op) {
  db::PendingOpUpdate end;
  end.Status = std::string(StatusCancelled);
  end.Finished = true;
  end.IfStatus = std::string(StatusRunning);
  auto res = base::RetryFor(kOpEndRetry, [&] { return opts_.Store->UpdatePendingOp(base::WithoutCancel(ctx), op.ID, end); });
  if (!res) {
    base::DefaultLogger().Warn("ops: end a job cancelled as it was claimed", {{"op", op.ID}, {"err", res.error()}});
    return;
  }
  op.Status = StatusCancelled;
  state_.dropCancelled(op.ID);
}

bool Executor::putBackFrom(const base::Context& ctx, Op& op, size_t index) {
  std::vector<std::string> left(op.Sources.begin() + static_cast<std::ptrdiff_t>(index), op.Sources.end());
  std::string encoded = nlohmann::json(left).dump();
  // The item in hand keeps the target an interrupted run gave it (it is
  // the first of what is left), so that it is finished there on its turn
  // rather than carried again beside it.
  std::optional<std::string> cursor;
  if (op.cursorIndex == static_cast<int64_t>(index) && !op.cursorTarget.empty()) {
    cursor = nlohmann::json{{"index", 0}, {"target", op.cursorTarget}}.dump();
  }
  db::PendingOpUpdate back;
  back.Status = std::string(StatusPending);
  back.SourcesJSON = encoded;
  back.Done = op.Done;
  back.Failed = op.Failed;
  back.CursorJSON.emplace(cursor);  // none clears it
  back.IfStatus = std::string(StatusRunning);
  auto res = opts_.Store->UpdatePendingOp(base::WithoutCancel(ctx), op.ID, back);
  if (!res) {
    base::DefaultLogger().Warn("ops: put a job back for its storage's row gate", {{"op", op.ID}, {"err", res.error()}});
    return false;
  }
  if (!*res) return false;
  op.putBack = true;
  op.Status = StatusPending;
  base::DefaultLogger().Debug(
      "ops: a storage judgement holds the source's row gate; the job's remaining items wait for their turn",
      {{"op", op.ID}, {"storage", op.StorageID}, {"left", static_cast<int64_t>(left.size())}});
  return true;
}

// ---- archive jobs -----------------------------------------------------------------

void Executor::executeJob(const base::Context& ctx, Op& op) {
  auto [jobCtx, cancel] = base::WithCancel(ctx);
  base::Defer cancelOnExit{[cancel] { cancel(); }};
  HandlePtr h = newCancelHandle(cancel);
  if (state_.begin(op, h)) {
    endClaimed(ctx, op);
    return;
  }
  base::Defer dropHandle{[this, id = op.ID] { state_.dropCancel(id); }};
  if (outOfReach(ctx, op)) {
    state_.dropCancelled(op.ID);
    fail(ctx, op, kOutOfReach);
    return;
  }
  std::optional<RunState::QueuedJob> queued = state_.takeJob(op.ID);
  if (!queued) {
    fail(ctx, op,
         apierr::Encode("restarted", {}, "the server restarted before this archive operation finished; start it again"));
    return;
  }
  base::Context bg = base::WithoutCancel(ctx);
  auto progress = [this, &op, bg](int64_t n) {
    op.Done = std::clamp<int64_t>(n, 0, op.Total);
    db::PendingOpUpdate c;
    c.Done = op.Done;
    writeProgress(bg, op.ID, c);
  };
  RunState::QueuedJob& job = *queued;
  base::Status st = job.run(jobCtx, progress);
  if (st) {
    op.Done = op.Total;
    db::PendingOpUpdate end;
    end.Status = std::string(StatusOK);
    end.Error = std::string();
    end.Done = op.Done;
    writeOpEnd(bg, op.ID, std::move(end));
    op.Status = StatusOK;
  } else if (base::Is(st.error(), base::kErrCanceled) || (jobCtx.Done() && base::Is(jobCtx.Err().error(), base::kErrCanceled))) {
    db::PendingOpUpdate end;
    end.Status = std::string(StatusCancelled);
    end.Error = std::string();
    writeOpEnd(bg, op.ID, std::move(end));
    op.Status = StatusCancelled;
  } else if (const JobSkips* sk = base::As<JobSkips>(st.error())) {
    op.Done = op.Total;
    db::PendingOpUpdate done;
    done.Done = op.Done;
    writeProgress(bg, op.ID, done);
    db::PendingOpUpdate end;
    end.Status = std::string(StatusPartial);
    end.Error = st.error().message();
    end.Skipped = sk->Skips;
    writeOpEnd(bg, op.ID, std::move(end));
    op.Status = StatusPartial;
    op.Skipped = sk->Skips;
  } else {
    op.Failed = 1;
    db::PendingOpUpdate end;
    end.Status = std::string(StatusFailed);
    end.Error = st.error().message();
    end.Failed = int64_t{1};
    writeOpEnd(bg, op.ID, std::move(end));
    op.Status = StatusFailed;
  }
  if (job.cleanup) job.cleanup();
}

// ---- plug-in actions ----------------------------------------------------------------

void Executor::executePlugin(const base::Context& ctx, Op& op, const HandlePtr& h) {
  base::Context bg = base::WithoutCancel(ctx);
  if (!pluginRunner_) {
    fail(bg, op, "ops: no plugin runner wired");
    return;
  }
  auto lp = std::make_shared<liveProgress>();
  state_.setLive(op.ID, lp);
  base::Defer dropLive{[this, id = op.ID] { state_.dropLive(id); }};
  auto progress = [lp](int64_t done, int64_t total) {
    lp->done.store(done);
    if (total > 0) lp->total.store(total);
  };
  base::Status st = pluginRunner_->RunPluginAction(ctx, op, progress);
  if (!st && h->cancelled->load()) {
    db::PendingOpUpdate end;
    end.Status = std::string(StatusCancelled);
    end.Error = std::string();
    writeOpEnd(bg, op.ID, std::move(end));
    op.Status = StatusCancelled;
  } else if (!st) {
    base::DefaultLogger().Warn("ops: plugin action failed", {{"op", op.ID}, {"job", op.Dest}, {"err", st.error()}});
    db::PendingOpUpdate end;
    end.Status = std::string(StatusFailed);
    end.Error = st.error().message();
    end.FailedAll = true;
    writeOpEnd(bg, op.ID, std::move(end));
    op.Status = StatusFailed;
  } else {
    db::PendingOpUpdate end;
    end.Status = std::string(StatusOK);
    end.DoneAll = true;
    end.Error = std::string();
    writeOpEnd(bg, op.ID, std::move(end));
    op.Status = StatusOK;
  }
}

}  // namespace tavmo::ops
