// One full pass over a storage and its "sync_runs" record.
#include <thread>

#include "base/wake.h"
#include "catalogue/db/store.h"
#include "content/quota/quota.h"
#include "content/sync/foldersize.h"
#include "content/sync/syncer.h"
#include "kit/sysmem/sysmem.h"

namespace tavmo::sync {

namespace {

constexpr double kGuardShare = 0.7;

}  // namespace

// ---- peak memory -------------------------------------------------------------

struct memPeak::Ticker {
  base::Wake stop;
  std::thread thread;
};

memPeak::memPeak() : ticker_(std::make_unique<Ticker>()) {
  sample();
  ticker_->thread = std::thread([this] {
    while (!ticker_->stop.WaitFor(std::chrono::seconds(1))) sample();
  });
}

memPeak::~memPeak() { end(); }

void memPeak::sample() {
  uint64_t now = sysmem::InUse();
  std::lock_guard lock(mu_);
  if (now > peak_) peak_ = now;
}

uint64_t memPeak::end() {
  std::call_once(once_, [this] {
    ticker_->stop.Notify();
    if (ticker_->thread.joinable()) ticker_->thread.join();
    sample();
  });
  std::lock_guard lock(mu_);
  return peak_;
}

// ---- the run -----------------------------------------------------------------

int64_t storageSyncer::previousSeenCount(const base::Context& c) {
  auto last = store->GetLastSyncRunByStatus(c, storage.ID, "ok");
  return last ? last->SeenCount : 0;
}

base::Status storageSyncer::run(const base::Context& parent) {
  // Rows a pass creates have no owner or actor and charge nobody's usage.
  base::Context c = quota::WithActor(quota::WithOwner(parent, 0), 0);
  const base::Time start = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
  const int64_t prevSeen = previousSeenCount(c);
  model::SyncRun rec = TRY(store->CreateSyncRun(c, storage.ID, storage.LastSyncToken, serverID));
  memPeak peak;

  Lister list = lister(c, "/");
  walkCounts counts;
  std::unordered_set<std::string> links;
  walked w = walk(c, "/", std::nullopt, counts, list, &links, 0);
  if (!w.err) {
    finishRun(c, rec.ID, w.seen, counts.added, counts.updated, 0, peak.end(), w.err);
    return w.err;
  }

  reconcileTrash(c);
  reconcileInternalTrees(c);
  dropVanished(c);

  int64_t deleted = 0;
  if (prevSeen == 0 || kGuardShare * static_cast<double>(prevSeen) <= static_cast<double>(w.seen)) {
    auto stale = store->ListStaleNodes(c, storage.ID, start);
    if (stale) {
      std::vector<model::Node> candidates;
      candidates.reserve(stale->size());
      for (auto& n : *stale) {
        if (!counts.unlisted.empty() && belowAny(n.Path, counts.unlisted)) continue;
        candidates.push_back(std::move(n));
      }
      deleted = tombstone(c, candidates, start);
    }
  } else {
    log.Warn("sync: tombstone guard tripped", {{"seen", w.seen}, {"prev_seen", prevSeen}, {"storage", storage.Name}});
  }

  (void)store->UpdateStorageSyncCursor(c, storage.ID, start, "");
  if (auto st = RecomputeFolderSizes(c, *store, storage.ID); !st) {
    log.Warn("sync: folder-size recompute", {{"storage", storage.Name}, {"err", st.error()}});
  }
  finishRun(c, rec.ID, w.seen, counts.added, counts.updated, deleted, peak.end(), base::Ok());
  return c.Err();
}

void storageSyncer::finishRun(const base::Context& c, int64_t run_id, int64_t seen, int64_t added, int64_t updated,
                              int64_t deleted, uint64_t peak, const base::Status& err) {
  std::string status = "ok";
  std::string text;
  if (c.Done()) {
    status = "aborted";
    auto why = c.Err();
    if (!why && base::Is(why.error(), base::kErrDeadlineExceeded)) {
      text = "interrupted: the scan ran past its time limit";
    } else {
      text = "interrupted: the scan was stopped before it finished (server shutdown or storage change)";
    }
  } else if (!err && base::Is(err.error(), rowgate::kErrDeferred)) {
    status = "aborted";
    text =
        "deferred: a change to the storage (a folder moved or deleted object by object) held its row gate; the next "
        "pass walks it";
  } else if (!err) {
    status = "failed";
    text = err.error().message();
  }
  // The record is written even when the pass was stopped.
  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(c), base::seconds(30));
  if (auto st = store->FinishSyncRun(wctx, run_id, "", seen, added, updated, deleted, status, text); !st) {
    log.Warn("sync: could not close the run's record",
             {{"run", run_id}, {"status", status}, {"storage", storage.Name}, {"err", st.error()}});
  }
  if (peak != 0) {
    if (auto st = store->SetSyncRunPeakMemory(wctx, run_id, static_cast<int64_t>(peak)); !st) {
      log.Debug("sync: could not record the run's peak memory",
                {{"run", run_id}, {"storage", storage.Name}, {"err", st.error()}});
    }
  }
  cancel();
}

}  // namespace tavmo::sync
