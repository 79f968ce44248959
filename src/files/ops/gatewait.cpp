// Waiting for a storage's row gate without blocking a lane: an operation
// that finds its storage judged goes back to "pending" with a turn, a task
// watches for the judgement to end and pokes the lane.
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "files/ops/service.h"
#include "files/ops/service_internal.h"

namespace tavmo::ops {

namespace {

std::atomic<int64_t> gatewaitTurnNanos{std::chrono::duration_cast<std::chrono::nanoseconds>(base::seconds(10)).count()};

bool gatewaitTakesGate(std::string_view kind) {
  return kind == KindMove || kind == KindDelete || kind == KindRename || kind == KindRestore;
}

}  // namespace

void Service::setTurnWait(base::Duration d) {
  gatewaitTurnNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

bool Service::waitsForAJudgement(const Op& op) const {
  return gatewaitTakesGate(op.Kind) && rowgate::Judged(op.StorageID);
}

void Service::holdBack(const base::Context& ctx, Op& op, bool finishing) {
  if (putBack(ctx, op)) announce(op, finishing);
}

bool Service::putBack(const base::Context& ctx, Op& op) {
  std::lock_guard<std::mutex> lock(claimMu_);
  bool requested = false;
  if (auto it = claimed_.find(op.ID); it != claimed_.end()) {
    requested = it->second;
    claimed_.erase(it);
  }
  if (requested) {
    endClaimed(ctx, op);
    return false;
  }
  std::string stmt = op.resumed ? "UPDATE pending_ops SET status=? WHERE id=? AND status=?"
                                : "UPDATE pending_ops SET status=?, started_at=NULL WHERE id=? AND status=?";
  auto res = opts_.DB.Exec(base::WithoutCancel(ctx), q(stmt), std::string(StatusPending), op.ID,
                           std::string(StatusRunning));
  if (!res) {
    base::DefaultLogger().Warn("ops: put a job back for its storage's row gate", {{"op", op.ID}, {"err", res.error()}});
    return false;
  }
  op.Status = StatusPending;
  return true;
}

bool Service::putBackFrom(const base::Context& ctx, Op& op, size_t index) {
  std::vector<std::string> left(op.Sources.begin() + static_cast<std::ptrdiff_t>(index), op.Sources.end());
  std::string encoded = nlohmann::json(left).dump();
  // The item in hand keeps the target an interrupted run gave it (it is
  // the first of what is left), so that it is finished there on its turn
  // rather than carried again beside it.
  std::optional<std::string> cursor;
  if (op.cursorIndex == static_cast<int64_t>(index) && !op.cursorTarget.empty()) {
    cursor = nlohmann::json{{"index", 0}, {"target", op.cursorTarget}}.dump();
  }
  auto res = opts_.DB.Exec(
      base::WithoutCancel(ctx),
      q("UPDATE pending_ops SET status=?, sources_json=?, done=?, failed=?, cursor_json=? WHERE id=? AND status=?"),
      std::string(StatusPending), encoded, op.Done, op.Failed, cursor, op.ID, std::string(StatusRunning));
  if (!res) {
    base::DefaultLogger().Warn("ops: put a job back for its storage's row gate", {{"op", op.ID}, {"err", res.error()}});
    return false;
  }
  if (res->rows_affected.value_or(0) == 0) return false;
  op.putBack = true;
  op.Status = StatusPending;
  base::DefaultLogger().Debug(
      "ops: a storage judgement holds the source's row gate; the job's remaining items wait for their turn",
      {{"op", op.ID}, {"storage", op.StorageID}, {"left", static_cast<int64_t>(left.size())}});
  return true;
}

void Service::announce(const Op& op, bool finishing) {
  endTurn(op.ID);
  base::Duration wait = std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(gatewaitTurnNanos.load()));
  rowgate::Release want = rowgate::Want(op.StorageID, wait);
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto [tctx, tcancel] = base::WithCancel(lifeCtx());
  auto t = std::make_shared<turn>();
  t->release = [want, tcancel] {
    if (want) want();
    tcancel();
  };
  t->storageID = op.StorageID;
  t->finishing = finishesOnceStarted(op.Kind);
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(turnsMu_);
    turns_[op.ID] = t;
    if (!heldSince_.contains(op.ID)) {
      heldSince_[op.ID] = base::Now();
      first = true;
    }
  }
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
  bg_.Go("ops-turn", [this, t, tctx, id, storage, deadline, finishing] {
    auto pokeLane = [this, finishing] { finishing ? pokeFinishing() : poke(); };
    if (rowgate::Await(tctx, storage)) pokeLane();
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      tctx.WaitFor(std::chrono::duration_cast<base::Duration>(left));
    }
    bool mine = false;
    {
      std::lock_guard<std::mutex> lock(turnsMu_);
      if (auto it = turns_.find(id); it != turns_.end() && it->second == t) {
        turns_.erase(it);
        mine = true;
      }
    }
    if (mine) {
      t->end();
      pokeLane();
    }
  });
}

void Service::endTurn(int64_t id) {
  std::shared_ptr<turn> t;
  {
    std::lock_guard<std::mutex> lock(turnsMu_);
    if (auto it = turns_.find(id); it != turns_.end()) {
      t = it->second;
      turns_.erase(it);
    }
  }
  if (t) t->end();
}

void Service::forgetHeld(int64_t id) {
  endTurn(id);
  std::lock_guard<std::mutex> lock(turnsMu_);
  heldSince_.erase(id);
}

std::vector<int64_t> Service::stillJudged(bool finishing) {
  std::vector<int64_t> out;
  std::vector<int64_t> candidates;
  {
    std::lock_guard<std::mutex> lock(turnsMu_);
    for (const auto& [id, t] : turns_) {
      if (t->finishing == finishing) candidates.push_back(t->storageID);
    }
  }
  for (int64_t sid : candidates) {
    if (std::find(out.begin(), out.end(), sid) == out.end() && rowgate::Judged(sid)) out.push_back(sid);
  }
  return out;
}

std::string Service::skipping(const std::string& cond, const std::vector<int64_t>& ids) {
  if (ids.empty()) return cond;
  std::string list;
  for (size_t i = 0; i < ids.size(); i++) {
    if (i) list += ",";
    list += std::to_string(ids[i]);
  }
  return fmt::format("{} AND storage_id NOT IN ({}) AND COALESCE(dest_storage_id, 0) NOT IN ({})", cond, list, list);
}

void Service::attachWait(Op& op) {
  if (op.Status != StatusPending) return;
  std::lock_guard<std::mutex> lock(turnsMu_);
  if (!turns_.contains(op.ID)) return;
  op.WaitReason = "storage_scan";
  if (auto it = heldSince_.find(op.ID); it != heldSince_.end()) op.WaitingSince = it->second;
}

}  // namespace tavmo::ops
