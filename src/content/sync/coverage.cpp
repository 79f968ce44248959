// How much of a storage the catalogue covers, partial folder sizes, and the
// worker's operations on lazily catalogued storages.
#include <nlohmann/json.hpp>

#include "catalogue/db/store_codecs.h"
#include "catalogue/db/store.h"
#include "kit/pathkey/pathkey.h"
#include "content/sync/lazy.h"

namespace tavmo::sync {

void to_json(nlohmann::json& j, const CatalogueCoverage& c) {
  j = nlohmann::json::object();
  j["complete"] = c.Complete;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  if (!c.Mode.empty()) j["mode"] = c.Mode;
  if (!c.Fill.empty()) j["fill"] = c.Fill;
  j["catalogued_folders"] = c.CataloguedFolders;
  j["pending_folders"] = c.PendingFolders;
  if (c.WatchedFolders != 0) j["watched_folders"] = c.WatchedFolders;
  if (c.MaxWatches != 0) j["max_watches"] = c.MaxWatches;
  if (!c.Filler.empty()) j["filler"] = c.Filler;
  if (c.HeldBackFolders != 0) j["held_back_folders"] = c.HeldBackFolders;
  if (c.Reconciles != 0) j["reconciles"] = c.Reconciles;
  if (!c.WatchOff.empty()) j["watch_off"] = c.WatchOff;
  if (!c.FSType.empty()) j["fs_type"] = c.FSType;
}

// ---- one lazy catalogue ---------------------------------------------------------

model::CatalogueCounts lazyCatalogue::countsNow(const base::Context& ctx) {
  std::lock_guard lock(countsMu);
  const auto now = std::chrono::steady_clock::now();
  if (countsAt && now - *countsAt < kCountsFor) return counts;
  auto fresh = s->store->CountCatalogueFolders(ctx, s->storage.ID);
  if (!fresh) return counts;
  counts = *fresh;
  countsAt = now;
  if (s->metrics && s->metrics->Folders) {
    s->metrics->Folders(label, model::CatalogueFolderUncatalogued, static_cast<double>(counts.Uncatalogued));
    s->metrics->Folders(label, model::CatalogueFolderCatalogued, static_cast<double>(counts.Catalogued));
    s->metrics->Folders(label, model::CatalogueFolderWatched, static_cast<double>(counts.Watched));
  }
  return counts;
}

CatalogueCoverage lazyCatalogue::coverage(const base::Context& ctx) {
  model::CatalogueCounts n = countsNow(ctx);
  CatalogueCoverage c;
  c.Mode = "lazy";
  c.Fill = cfg.fill;
  c.CataloguedFolders = n.Catalogued + n.Watched;
  c.PendingFolders = n.Uncatalogued;
  if (watch) {
    c.WatchedFolders = watch->count();
    auto [off, type] = watch->offReason();
    c.WatchOff = std::move(off);
    c.FSType = std::move(type);
  } else {
    c.WatchOff = "unavailable";
  }
  c.MaxWatches = cfg.maxWatches;
  c.Filler = fillerState();
  c.HeldBackFolders = n.HeldBack;
  c.Reconciles = reconciles.load();
  c.Complete = n.RootCatalogued && n.Uncatalogued == 0;
  if (!c.Complete) c.Reason = cfg.fill == kFillOnOpen ? "lazy_on_open" : "lazy_filling";
  return c;
}

std::map<std::string, bool> lazyCatalogue::sizePartial(const base::Context& ctx,
                                                       const std::vector<std::string>& folders, size_t limit) {
  std::map<std::string, bool> out;
  if (folders.empty()) return out;
  model::CatalogueCounts n = countsNow(ctx);
  const bool complete = n.RootCatalogued && n.Uncatalogued == 0;
  for (size_t i = 0; i < folders.size(); ++i) {
    std::string p = lazyPath(folders[i]);
    if (!complete && i >= limit) {
      out[p] = true;
      continue;
    }
    auto row = folderRow(ctx, p);
    bool listed = row && *row &&
                  ((*row)->State == model::CatalogueFolderCatalogued || (*row)->State == model::CatalogueFolderWatched) &&
                  (*row)->ReconciledAt.has_value();
    if (!listed) {
      out[p] = true;
      continue;
    }
    if (complete) {
      out[p] = false;
      continue;
    }
    auto below = s->store->HasUncataloguedUnder(ctx, s->storage.ID, p);
    out[p] = !below || *below;
  }
  return out;
}

// ---- a scan of a lazy storage ---------------------------------------------------

void storageSyncer::dirListed(const base::Context& c, std::string_view folder, int64_t entries) {
  if (!recordFolders) return;
  const std::string p = lazyPath(folder);
  const std::string hash = pathkey::Hash(storage.ID, p == "/" ? std::string_view() : std::string_view(p));
  model::CatalogueFolder f;
  f.StorageID = storage.ID;
  f.Path = p;
  f.PathHash = hash;
  f.Depth = db::CatalogueFolderDepth(p);
  f.State = std::string(model::CatalogueFolderCatalogued);
  f.ReconciledAt = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
  f.Entries = entries;
  if (auto row = store->GetCatalogueFolder(c, storage.ID, hash); row && *row) {
    f.VisitedAt = (*row)->VisitedAt;
    auto lc = lazy.load();
    if (lc && lc->watch && lc->watch->has(p)) {
      f.State = std::string(model::CatalogueFolderWatched);
      f.WatchedAt = (*row)->WatchedAt;
    }
  }
  (void)store->RecordCatalogueFolder(c, f);
}

// ---- the worker ---------------------------------------------------------------

std::shared_ptr<lazyCatalogue> Worker::lazyOf(int64_t storage_id) const {
  auto s = find(storage_id);
  return s ? s->lazy.load() : nullptr;
}

std::shared_ptr<ChangeEmitter> Worker::emitter() const { return emit_.load(); }

std::vector<std::string> Worker::currentPairRoots(int64_t storage_id) const {
  auto f = pairRoots_.load();
  if (!f || !*f) return {};
  return (*f)(storage_id);
}

void Worker::AttachEmitter(std::shared_ptr<ChangeEmitter> emitter) { emit_.store(std::move(emitter)); }

void Worker::AttachPairRoots(std::function<std::vector<std::string>(int64_t)> roots) {
  pairRoots_.store(std::make_shared<const std::function<std::vector<std::string>(int64_t)>>(std::move(roots)));
}

void Worker::AttachLazyMetrics(LazyMetrics metrics) {
  std::lock_guard lock(mu_);
  hooks_.metrics = std::make_shared<const LazyMetrics>(std::move(metrics));
}

void Worker::CatalogueOpened(int64_t storage_id, std::string_view folder) {
  if (auto lc = lazyOf(storage_id)) lc->opened(base::Background(), folder);
}

void Worker::NoteActivity(int64_t storage_id) {
  if (auto lc = lazyOf(storage_id)) lc->noteActivity();
}

std::pair<bool, bool> Worker::CatalogueCurrent(int64_t storage_id, std::string_view folder) {
  auto lc = lazyOf(storage_id);
  if (!lc) return {false, false};
  return {true, lc->current(folder)};
}

void Worker::CatalogueSubtree(int64_t storage_id, std::string_view folder) {
  auto s = find(storage_id);
  if (!s) return;
  if (auto lc = s->lazy.load()) lc->subtree(s->ctx, folder);
}

std::optional<CatalogueCoverage> Worker::CatalogueCoverage(const base::Context& ctx, const model::Storage& st) {
  if (st.ID == 0) return std::nullopt;
  if (auto lc = lazyOf(st.ID)) {
    sync::CatalogueCoverage c = lc->coverage(ctx);
    if (c.Complete) return std::nullopt;
    return c;
  }
  if (st.SyncMode != model::SyncModeLazy && !st.LastSyncAt) {
    sync::CatalogueCoverage c;
    c.Reason = "first_scan";
    return c;
  }
  return std::nullopt;
}

std::pair<std::optional<CatalogueCoverage>, bool> Worker::CatalogueStatus(const base::Context& ctx,
                                                                          int64_t storage_id) {
  auto lc = lazyOf(storage_id);
  if (!lc) return {std::nullopt, false};
  return {lc->coverage(ctx), true};
}

std::optional<std::map<std::string, bool>> Worker::CatalogueSizePartial(const base::Context& ctx, int64_t storage_id,
                                                                        const std::vector<std::string>& folders) {
  auto lc = lazyOf(storage_id);
  if (!lc) return std::nullopt;
  return lc->sizePartial(ctx, folders, kPartialChecks);
}

}  // namespace tavmo::sync
