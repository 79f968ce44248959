// Background work of a lazy catalogue: the throttled filler that
// catalogues every folder not catalogued yet and refreshes stale ones, and
// the walks of sync-pair roots to the bottom. Both yield to every queued
// request and go through reconcile.
#include <algorithm>

#include "backends/rowgate/rowgate.h"
#include "base/defer.h"
#include "catalogue/db/store.h"
#include "content/sync/foldersize.h"
#include "content/sync/lazy.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::sync {

namespace {

constexpr base::Duration kRootRetryFirst = base::seconds(10);
constexpr base::Duration kRootRetryMost = base::seconds(600);

bool listedRow(const model::CatalogueFolder& f) {
  return f.State == model::CatalogueFolderCatalogued || f.State == model::CatalogueFolderWatched;
}

base::Duration since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - t);
}

}  // namespace

void lazyCatalogue::startBackground(const base::Context& ctx) {
  const std::string& name = s->storage.Name;
  wg.Go("lazy-pairs:" + name, [this, ctx] { pairLoop(ctx); });
  if (cfg.fill == kFillBackground) wg.Go("lazy-fill:" + name, [this, ctx] { fillLoop(ctx); });
}

void lazyCatalogue::fillLoop(const base::Context& ctx) {
  const auto began = std::chrono::steady_clock::now();
  setFiller("filling");
  std::vector<lazyItem> batch;
  size_t at = 0;
  bool changed = false;
  auto lastSizes = began;
  int64_t folders = 0;
  // A root that cannot be listed is tried again after a growing wait.
  base::Duration rootWait{};
  std::chrono::steady_clock::time_point rootRetry{};  // in the past: no wait
  auto convergedNow = [&] {
    s->log.Info("sync: lazy: the whole storage is catalogued",
                {{"storage", s->storage.Name}, {"folders", folders}, {"took", since(began)}});
    lastSizes = std::chrono::steady_clock::now();
    changed = false;
  };
  while (!ctx.Done()) {
    if (at >= batch.size()) {
      batch.clear();
      at = 0;
      if (std::chrono::steady_clock::now() >= rootRetry) {
        const bool before = converged.load();
        batch = nextFillBatch(ctx);
        if (!before && converged.load()) convergedNow();
      }
    }
    if (batch.empty()) {
      if (changed) recomputeSizes(ctx);
      setFiller(converged.load() ? "converged" : "idle");
      base::Duration wait = kFillIdle;
      if (rootWait != base::Duration{}) {
        auto left = std::chrono::duration_cast<base::Duration>(rootRetry - std::chrono::steady_clock::now());
        wait = std::clamp(left, base::Duration(std::chrono::milliseconds(1)), kFillIdle);
      }
      if (ctx.WaitFor(wait)) return;
      changed = false;
      continue;
    }
    if (!pace(ctx)) return;
    // The outcome of one item; false ends its group.
    auto step = [&](const base::Context& c, const lazyItem& item, const base::Error* refused) -> bool {
      base::Result<folderResult> r = folderResult{};
      if (refused) {
        r = base::Fail(*refused);
      } else {
        if (handledSince(c, item.dir, item.why)) return true;
        setFiller(item.why == kReasonRefresh ? "refreshing" : "filling");
        r = reconcile(c, item.dir, item.why);
      }
      if (ctx.Done()) return false;
      const bool root = item.dir == "/";
      if (!r) {
        if (base::Is(r.error(), kErrFolderExcluded)) {
          (void)s->store->DeleteCatalogueFoldersUnder(c, s->storage.ID, item.dir);
        } else {
          {
            std::lock_guard lock(mu);
            failed[item.dir] = base::Now();
          }
          s->log.Info("sync: lazy: the filler could not list a folder; it will try again later",
                      {{"storage", s->storage.Name}, {"path", item.dir}, {"err", r.error()}});
        }
      } else if (r->Gone) {
        (void)s->store->DeleteCatalogueFoldersUnder(c, s->storage.ID, item.dir);
      } else {
        if (r->Added + r->Updated + r->Removed > 0) changed = true;
        folders++;
      }
      if (root) {
        if (r && !r->Gone) {
          rootRetry = {};
          rootWait = {};
        } else {
          rootWait = rootWait == base::Duration{} ? kRootRetryFirst : std::min(rootWait * 2, kRootRetryMost);
          rootRetry = std::chrono::steady_clock::now() + rootWait;
        }
      }
      return r.has_value();
    };
    fillGroupOf(ctx, batch, at, step);
    if (ctx.Done()) return;
    const bool lastOfBatch = at == batch.size();
    if (changed && since(lastSizes) >= kSizesEvery) {
      recomputeSizes(ctx);
      lastSizes = std::chrono::steady_clock::now();
      changed = false;
    }
    if (lastOfBatch && !converged.load() && checkConverged(ctx)) convergedNow();
  }
}

namespace {
const base::ValueKey<fillGroup*> kFillGroup{"sync.lazy.fill_group"};
}  // namespace

fillGroup* groupOf(const base::Context& ctx) {
  fillGroup* const* g = base::Value(ctx, kFillGroup);
  return g ? *g : nullptr;
}

bool lazyCatalogue::groupFull(const fillGroup& g, std::chrono::steady_clock::time_point began) {
  if (g.entries >= kFillGroupEntries || since(began) >= kFillGroupTime) return true;
  // People come first: a queued request, a reconcile of another task
  // (waiting for this judgement) and a change waiting at the gate.
  if (active() || pending() || rowgate::ChangeWanted(s->storage.ID)) return true;
  std::lock_guard lock(mu);
  return !running.empty();
}

void lazyCatalogue::fillGroupOf(const base::Context& ctx, const std::vector<lazyItem>& batch, size_t& at,
                                const fillStep& step) {
  const size_t from = at;
  // The judgement is taken before the transaction begins and held until
  // it has committed: no change runs between a listing and its rows.
  auto leave = rowgate::JudgeWithin(ctx, s->storage.ID, s->judgeWait);
  if (!leave) {
    if (!ctx.Done()) (void)step(ctx, batch[at], &leave.error());
    at++;
    return;
  }
  rowgate::Held held{*leave};
  fillGroup g;
  const auto began = std::chrono::steady_clock::now();
  auto st = s->store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    base::Context c = holdingHandOffs(base::WithValue(tx, kFillGroup, &g), &g.handOffs);
    while (at < batch.size()) {
      if (at > from && groupFull(g, began)) break;
      if (!step(c, batch[at++], nullptr)) break;
    }
    return base::Ok();
  });
  held.End();
  if (!st) {
    if (ctx.Done()) return;
    // Nothing of the group is in the catalogue: its folders wait out the
    // cool-down like any that could not be listed.
    s->log.Warn("sync: lazy: the filler's transaction failed; its folders will be tried again later",
                {{"storage", s->storage.Name}, {"folders", static_cast<int64_t>(at - from)}, {"err", st.error()}});
    std::lock_guard lock(mu);
    for (size_t i = from; i < at; ++i) failed[batch[i].dir] = base::Now();
    return;
  }
  s->handOff(ctx, g.handOffs);
  for (auto& f : g.afterCommit) f();
}

std::vector<lazyItem> lazyCatalogue::nextFillBatch(const base::Context& ctx) {
  const int64_t id = s->storage.ID;
  auto counts = s->store->CountCatalogueFolders(ctx, id);
  if (!counts) return {};
  if (!counts->RootCatalogued) return {{"/", std::string(kReasonFill)}};
  model::CatalogueFolderFilter fresh;
  fresh.State = std::string(model::CatalogueFolderUncatalogued);
  fresh.Limit = kFillRead;
  if (auto rows = s->store->ListCatalogueFolders(ctx, id, fresh); rows) {
    auto items = fillItems(*rows, kReasonFill);
    if (!items.empty()) return items;
  }
  if (!converged.load()) checkConverged(ctx);
  model::CatalogueFolderFilter stale;
  stale.ReconciledBefore = base::Now() - cfg.refreshAge;
  stale.Limit = static_cast<int64_t>(kFillBatch);
  auto rows = s->store->ListCatalogueFolders(ctx, id, stale);
  if (!rows) return {};
  return fillItems(*rows, kReasonRefresh);
}

std::vector<lazyItem> lazyCatalogue::fillItems(const std::vector<model::CatalogueFolder>& rows, std::string_view why) {
  const base::Time now = base::Now();
  std::vector<lazyItem> out;
  std::lock_guard lock(mu);
  for (const auto& r : rows) {
    if (out.size() >= kFillBatch) break;
    auto it = failed.find(r.Path);
    if (it != failed.end() && now - it->second < kFillCoolDown) continue;
    out.push_back({r.Path, std::string(why)});
  }
  return out;
}

bool lazyCatalogue::handledSince(const base::Context& ctx, const std::string& path, std::string_view why) {
  auto row = folderRow(ctx, path);
  if (!row || !*row) return false;
  const model::CatalogueFolder& f = **row;
  if (why == kReasonRefresh) {
    if (f.State == model::CatalogueFolderWatched) return true;
    return f.ReconciledAt && base::Now() - *f.ReconciledAt < cfg.refreshAge;
  }
  return listedRow(f) && f.ReconciledAt.has_value();
}

bool lazyCatalogue::yieldToRequests(const base::Context& ctx) {
  while (pending()) {
    if (ctx.WaitFor(kQueuedPoll)) return false;
  }
  return !ctx.Done();
}

bool lazyCatalogue::pace(const base::Context& ctx) {
  while (pending()) {
    setFiller("paused");
    if (ctx.WaitFor(kQueuedPoll)) return false;
  }
  base::Duration pause = kFillPause;
  if (active()) {
    pause = kFillPauseActive;
    setFiller("paused");
  }
  if (pause > base::Duration::zero() && ctx.WaitFor(pause)) return false;
  return !ctx.Done();
}

bool lazyCatalogue::checkConverged(const base::Context& ctx) {
  auto counts = s->store->CountCatalogueFolders(ctx, s->storage.ID);
  if (!counts || !counts->RootCatalogued || counts->Uncatalogued > 0 || converged.load()) return false;
  bool expected = false;
  if (!converging.compare_exchange_strong(expected, true)) return false;
  (void)s->store->UpdateStorageSyncCursor(ctx, s->storage.ID, base::FromUnixSeconds(base::UnixSeconds(base::Now())), "");
  recomputeSizes(ctx);
  setFiller("converged");
  converged.store(true);
  return true;
}

void lazyCatalogue::recomputeSizes(const base::Context& ctx) {
  auto st = RecomputeFolderSizes(ctx, *s->store, s->storage.ID);
  if (!st && !ctx.Done()) {
    s->log.Warn("sync: lazy: folder-size recompute", {{"storage", s->storage.Name}, {"err", st.error()}});
  }
}

// ---- sync pairs ------------------------------------------------------------------

void lazyCatalogue::pairLoop(const base::Context& ctx) {
  const base::Duration period = std::max(cfg.refreshAge, kPairFloor);
  while (!ctx.WaitFor(period)) refreshPairs(ctx);
}

void lazyCatalogue::refreshPairs(const base::Context& ctx) {
  if (!s->pairRoots) return;
  for (const auto& root : s->pairRoots(s->storage.ID)) subtree(ctx, root);
}

void lazyCatalogue::subtree(const base::Context& ctx, std::string_view root) {
  std::string top = lazyPath(root);
  if (top != "/" && s->rule.Skips(top)) return;
  {
    std::lock_guard lock(mu);
    if (!pairs.insert(top).second) return;
  }
  wg.Go("lazy-pair:" + s->storage.Name, [this, ctx, top] {
    base::Defer left{[this, top] {
      std::lock_guard lock(mu);
      pairs.erase(top);
    }};
    const auto began = std::chrono::steady_clock::now();
    std::deque<std::string> todo{top};
    int64_t folders = 0;
    while (!todo.empty()) {
      if (ctx.Done() || !yieldToRequests(ctx)) return;
      std::string dir = std::move(todo.front());
      todo.pop_front();
      auto [kids, fresh] = freshChildren(ctx, dir);
      if (!fresh) {
        auto r = reconcile(ctx, dir, kReasonPair);
        if (!r || r->Gone) continue;
        if (r->Deduped) {
          auto again = freshChildren(ctx, dir);
          kids = again.second ? std::move(again.first) : std::vector<std::string>{};
        } else {
          kids = std::move(r->ChildDirs);
        }
      }
      for (auto& k : kids) todo.push_back(std::move(k));
      folders++;
    }
    s->log.Info("sync: lazy: a sync pair's folder is fully catalogued",
                {{"storage", s->storage.Name}, {"path", top}, {"folders", folders}, {"took", since(began)}});
  });
}

std::pair<std::vector<std::string>, bool> lazyCatalogue::freshChildren(const base::Context& ctx,
                                                                      const std::string& path) {
  auto row = folderRow(ctx, path);
  if (!row || !*row) return {{}, false};
  const model::CatalogueFolder& f = **row;
  if (!listedRow(f) || !f.ReconciledAt || base::Now() - *f.ReconciledAt > cfg.refreshAge || f.ReconcileOnOpen) {
    return {{}, false};
  }
  std::optional<int64_t> parent;
  if (path != "/") {
    auto node = s->store->GetNodeByPath(ctx, s->storage.ID, pathkey::Hash(s->storage.ID, path));
    if (!node || node->ID == 0) return {{}, false};
    parent = node->ID;
  }
  auto kids = s->store->ListNodesByParent(ctx, s->storage.ID, parent);
  if (!kids) return {{}, false};
  std::vector<std::string> out;
  for (const auto& k : *kids) {
    if (k.Type != model::NodeTypeDir || k.DeletedAt || s->rule.Skips(k.Path)) continue;
    out.push_back(lazyPath(k.Path));
  }
  return {out, true};
}

}  // namespace tavmo::sync
