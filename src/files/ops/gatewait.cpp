// Waiting for a storage's row gate without blocking a lane: an operation
// that finds its storage judged goes back to "pending" with a turn, a task
// watches for the judgement to end and pokes the lane.
#include <atomic>
#include <optional>

#include "base/log.h"
#include "catalogue/db/store.h"
#include "files/ops/lanes.h"
#include "files/ops/service_internal.h"

namespace tavmo::ops {

namespace {

std::atomic<int64_t> gatewaitTurnNanos{std::chrono::duration_cast<std::chrono::nanoseconds>(base::seconds(10)).count()};

bool gatewaitTakesGate(std::string_view kind) {
  return kind == KindMove || kind == KindDelete || kind == KindRename || kind == KindRestore;
}

}  // namespace

void Lanes::setTurnWait(base::Duration d) {
  gatewaitTurnNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

bool Lanes::waitsForAJudgement(const Op& op) const {
  return gatewaitTakesGate(op.Kind) && rowgate::Judged(op.StorageID);
}

void Lanes::holdBack(const base::Context& ctx, Op& op, bool finishing) {
  if (putBack(ctx, op)) announce(op, finishing);
}

bool Lanes::putBack(const base::Context& ctx, Op& op) {
  // Under the claim, so that a cancel meanwhile finds the row pending.
  return state_.takeClaim(op.ID, [&](bool requested) {
    if (requested) {
      exec_.endClaimed(ctx, op);
      return false;
    }
    db::PendingOpUpdate back;
    back.Status = std::string(StatusPending);
    back.Unstarted = !op.resumed;
    back.IfStatus = std::string(StatusRunning);
    auto res = opts_.Store->UpdatePendingOp(base::WithoutCancel(ctx), op.ID, back);
    if (!res) {
      base::DefaultLogger().Warn("ops: put a job back for its storage's row gate",
                                 {{"op", op.ID}, {"err", res.error()}});
      return false;
    }
    op.Status = StatusPending;
    return true;
  });
}

void Lanes::announce(const Op& op, bool finishing) {
  state_.endTurn(op.ID);
  base::Duration wait = std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(gatewaitTurnNanos.load()));
  rowgate::Release want = rowgate::Want(op.StorageID, wait);
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto [tctx, tcancel] = base::WithCancel(state_.lifeCtx());
  auto t = std::make_shared<turn>();
  t->release = [want, tcancel] {
    if (want) want();
    tcancel();
  };
  t->storageID = op.StorageID;
  t->finishing = finishesOnceStarted(op.Kind);
  bool first = state_.addTurn(op.ID, t);
  if (first) {
    base::DefaultLogger().Info(
        "ops: a scan of the storage holds its row gate; the job waits for its turn and runs once the scan lets go",
        {{"op", op.ID}, {"storage", op.StorageID}, {"kind", op.Kind}});
  } else {
    base::DefaultLogger().Debug("ops: a scan of the storage holds its row gate again; the job waits for its turn",
                                {{"op", op.ID}, {"storage", op.StorageID}, {"kind", op.Kind}});
  }
  int64_t id = op.ID;
  int64_t storage = op.StorageID;
  state_.background().Go("ops-turn", [this, t, tctx, id, storage, deadline, finishing] {
    auto pokeLane = [this, finishing] { finishing ? pokeFinishing() : poke(); };
    if (rowgate::Await(tctx, storage)) pokeLane();
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      tctx.WaitFor(std::chrono::duration_cast<base::Duration>(left));
    }
    if (state_.takeTurnIf(id, t)) {
      t->end();
      pokeLane();
    }
  });
}

std::vector<int64_t> Lanes::stillJudged(bool finishing) {
  std::vector<int64_t> out;
  for (int64_t sid : state_.turnStorages(finishing)) {
    if (std::find(out.begin(), out.end(), sid) == out.end() && rowgate::Judged(sid)) out.push_back(sid);
  }
  return out;
}

}  // namespace tavmo::ops
