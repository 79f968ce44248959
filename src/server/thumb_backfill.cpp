#include "server/thumb_backfill.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/thumb/refresher.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "server/server.h"
#include "server/storage_cache.h"

namespace tavmo::server {

namespace {

base::Logger backfillLog() { return base::DefaultLogger(); }

// Ends the walk once the limit is reached; never returned.
const base::Sentinel kErrLimitReached{"thumb backfill: limit reached"};
// The most a never-synced storage's root listing may take.
constexpr auto kRootProbe = std::chrono::seconds(30);

std::string syncStarted(const model::SyncRun& run) {
  base::Civil c = base::ToCivil(run.StartedAt);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

class stateOf final : public catalogueState {
 public:
  explicit stateOf(db::Store& s) : s_(s) {}
  base::Result<model::SyncRun> GetLastSyncRun(const base::Context& ctx, int64_t storage_id) override {
    return s_.GetLastSyncRun(ctx, storage_id);
  }
  base::Result<db::StorageTotals> StorageStats(const base::Context& ctx, int64_t storage_id) override {
    return s_.StorageStats(ctx, storage_id);
  }

 private:
  db::Store& s_;
};

// Walks one storage's catalogue, folders before their own files, and
// emits the files the selection wants.
struct backfillWalker {
  const base::Context& ctx;
  db::Store& store;
  thumb::Thumbnailer& pipe;
  thumb::Selection sel;
  int64_t limit = 0;
  int64_t& selected;
  std::function<base::Status(const model::Node&)> emit;

  base::Status limitReached() const {
    if (limit > 0 && selected >= limit) return base::Fail(kErrLimitReached);
    return base::Ok();
  }

  base::Status walk(int64_t storage_id, db::OptID parent) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    TRY(limitReached());
    auto children = TRY(store.ListNodesByParent(ctx, storage_id, parent));
    std::vector<model::Node> files;
    for (auto& c : children) {
      if (c.DeletedAt || syspath::Hidden(c.Path)) continue;
      if (c.Type == model::NodeTypeDir) {
        TRY(walk(storage_id, c.ID));
      } else {
        files.push_back(std::move(c));
      }
    }
    return consider(files);
  }

  base::Status from(int64_t storage_id, const std::string& path) {
    auto n = store.GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, path));
    if (!n || n->DeletedAt || syspath::Hidden(n->Path)) {
      return base::Fail(base::Error("thumb backfill: no file or folder at that path"));
    }
    if (n->Type == model::NodeTypeDir) return walk(storage_id, n->ID);
    return consider({*n});
  }

  base::Status consider(const std::vector<model::Node>& files) {
    if (files.empty()) return base::Ok();
    db::IDs ids;
    ids.reserve(files.size());
    for (const auto& f : files) ids.push_back(f.ID);
    auto rows = TRY(store.GetThumbnails(ctx, ids));
    for (const auto& f : files) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      TRY(limitReached());
      auto it = rows.find(f.ID);
      if (!pipe.Wanted(&f, it != rows.end() ? &it->second : nullptr, sel)) continue;
      TRY(emit(f));
      selected++;
    }
    return base::Ok();
  }
};

std::string refusedList(const std::vector<NotIndexedStorage>& refused) {
  std::vector<std::string> parts;
  parts.reserve(refused.size());
  for (const auto& r : refused) parts.push_back(base::Quote(r.Name) + ": " + r.Reason);
  return base::Join(parts, "; ");
}

}  // namespace

bool internalBackendEntry(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return syspath::IsName(name);
}

std::pair<std::string, std::string> catalogueGapCode(const base::Context& ctx, catalogueState& state,
                                                     const model::Storage& storage, storage::Driver& driver) {
  if (auto run = state.GetLastSyncRun(ctx, storage.ID)) {
    if (run->Status == "aborted") {
      return {"sync_aborted",
              fmt::format("the last sync was interrupted (started {} UTC) and never finished: the files it had not "
                          "reached are not in the catalogue, so they would get no thumbnail. Start a new sync "
                          "(Storages → Sync, or POST /api/admin/storages/{}/sync), wait for it to finish, then run "
                          "backfill again",
                          syncStarted(*run), storage.ID)};
    }
    if (run->Status == "running") {
      return {"sync_running",
              fmt::format("a sync is still running (started {} UTC): the files it has not reached are not in the "
                          "catalogue yet, so they would get no thumbnail. Wait for it to finish and run backfill again "
                          "(if the server restarted mid-sync and nothing is running, start a new sync)",
                          syncStarted(*run))};
    }
  }
  if (storage.LastSyncAt) return {"", ""};
  auto stats = state.StorageStats(ctx, storage.ID);
  int64_t files = stats ? stats->Files : 0;
  if (files <= 0) {
    if (!stats) return {"", ""};
    // Only the root's first answer matters: one entry that is not ours
    // is enough, so a backend that answers in pages is asked for its
    // first one, and a slow backend is not waited on for long.
    auto [probe, cancel] = base::WithTimeout(ctx, kRootProbe);
    auto* paged = storage::As<storage::FirstPageLister>(driver);
    auto listed = paged ? paged->ListFirstPage(probe, "/") : driver.List(probe, "/");
    cancel();
    if (!listed) return {"", ""};
    bool foreign = std::any_of(listed->begin(), listed->end(),
                               [](const storage::Object& o) { return !internalBackendEntry(o.Name); });
    if (!foreign) return {"", ""};
    return {"never_synced",
            fmt::format("it has never been synced: its files are on the backend but not in the catalogue, so there is "
                        "nothing to render thumbnails for. Sync it first (Storages → Sync, or POST "
                        "/api/admin/storages/{}/sync), wait for the sync to finish, then run backfill again",
                        storage.ID)};
  }
  backfillLog().Warn("thumb backfill: storage has never been synced - only files uploaded through tavmo are in the catalogue",
                     {{"storage", storage.Name},
                      {"files", files},
                      {"hint", "files placed on its backend directly get no thumbnail until a sync indexes them"}});
  return {"", ""};
}

std::pair<BackfillOptions, bool> optionsFor(int64_t storage_id, const std::string& path, const std::string& mode,
                                            const db::OptIDs& reach) {
  BackfillOptions o;
  o.Path = path;
  o.Concurrency = 2;
  if (mode == "rebuild") {
    o.All = true;
  } else {
    o.RetryFailed = o.RetrySkipped = o.Stale = true;
  }
  if (storage_id != 0) {
    if (reach && std::find(reach->begin(), reach->end(), storage_id) == reach->end()) return {o, false};
    o.StorageIDs = {storage_id};
  } else if (reach) {
    if (reach->empty()) return {o, false};
    o.StorageIDs = *reach;
  }
  return {o, true};
}

std::pair<BackfillStats, base::Status> Server::backfill(const base::Context& ctx, const BackfillOptions& opts,
                                                        bool count_only) {
  BackfillStats stats;
  if (!thumbs_) return {stats, base::Fail(base::Error("thumb backfill: pipeline unavailable"))};
  if (!storages_ || !store_) return {stats, base::Fail(base::Error("thumb backfill: storage resolver unavailable"))};
  std::vector<model::Storage> list;
  if (!opts.StorageIDs.empty()) {
    for (int64_t id : opts.StorageIDs) {
      auto s = store_->GetStorage(ctx, id);
      if (!s) return {stats, base::Fail(base::Wrapf(s.error(), "thumb backfill: storage {}", id))};
      list.push_back(std::move(*s));
    }
  } else {
    auto all = store_->ListEnabledStorages(ctx);
    if (!all) return {stats, base::Fail(base::Wrap(all.error(), "thumb backfill: list storages"))};
    list = std::move(*all);
  }
  std::string path(base::Trim(opts.Path, "/"));
  if (!path.empty() && opts.StorageIDs.size() != 1) {
    return {stats, base::Fail(base::Error("thumb backfill: a path needs exactly one storage"))};
  }

  std::atomic<int64_t> processed{0}, ok{0}, failed{0}, skipped{0};
  const int workers = opts.Concurrency < 1 ? 4 : opts.Concurrency;
  thumb::NodeQueue queue(static_cast<size_t>(workers) * 2);
  auto counts = [&] {
    BackfillStats s;
    s.Processed = processed.load();
    s.OK = ok.load();
    s.Failed = failed.load();
    s.Skipped = skipped.load();
    return s;
  };
  std::vector<std::thread> pool;
  if (!count_only) {
    for (int i = 0; i < workers; i++) {
      pool.emplace_back([&] {
        // Closed and empty ends the worker; after a cancel the rest is
        // dropped undrawn.
        while (auto n = queue.Take(base::Background())) {
          if (ctx.Done()) continue;
          auto st = thumbs_->GenerateThumb(ctx, *n);
          if (st) {
            ok++;
          } else if (base::Is(st.error(), thumb::ErrSkipped)) {
            skipped++;
          } else {
            failed++;
            backfillLog().Debug("thumb backfill: node failed", {{"node", n->ID}, {"path", n->Path}, {"err", st.error()}});
          }
          int64_t done = ++processed;
          if (opts.OnProgress && opts.ProgressEvery >= 1 && done % opts.ProgressEvery == 0) opts.OnProgress(counts());
        }
      });
    }
  }

  thumb::Selection sel{opts.All, opts.Stale, opts.RetryFailed, opts.RetrySkipped};
  int64_t selected = 0;
  backfillWalker walker{ctx, *store_, *thumbs_, sel, opts.Limit, selected,
                        [&](const model::Node& n) -> base::Status {
                          if (count_only) {
                            processed++;
                            return base::Ok();
                          }
                          model::Node copy = n;
                          copy.Thumb.reset();
                          if (!queue.Put(ctx, std::move(copy))) return base::Fail(ctx.Err().error());
                          return base::Ok();
                        }};
  std::optional<base::Error> err;
  stateOf state(*store_);
  for (const auto& s : list) {
    auto drv = storages_->Resolve(s.ID);
    if (!drv) {
      backfillLog().Warn("thumb backfill: resolve storage", {{"name", s.Name}, {"err", drv.error()}});
      continue;
    }
    auto [code, reason] = catalogueGapCode(ctx, state, s, **drv);
    if (!reason.empty()) {
      stats.NotIndexed.push_back({s.ID, s.Name, reason, code});
      if (!count_only) backfillLog().Warn("thumb backfill: storage refused", {{"storage", s.Name}, {"reason", reason}});
      continue;
    }
    base::Status walked = path.empty() ? walker.walk(s.ID, std::nullopt) : walker.from(s.ID, opts.Path);
    if (!walked) {
      if (!base::Is(walked.error(), kErrLimitReached)) err = walked.error();
      break;
    }
  }
  queue.Close();
  for (auto& t : pool) t.join();
  BackfillStats final = counts();
  final.NotIndexed = std::move(stats.NotIndexed);
  if (!err && !final.NotIndexed.empty()) {
    err = base::Error(std::string(ErrCatalogueNotReady.message()) + " - " + refusedList(final.NotIndexed))
              .WithSentinel(ErrCatalogueNotReady);
  }
  if (!err && ctx.Done()) err = ctx.Err().error();
  if (err) return {std::move(final), base::Fail(*err)};
  return {std::move(final), base::Ok()};
}

std::pair<BackfillStats, base::Status> Server::BackfillThumbs(const base::Context& ctx, const BackfillOptions& opts) {
  return backfill(ctx, opts, false);
}

base::Result<int64_t> Server::CountBackfill(const base::Context& ctx, const BackfillOptions& opts) {
  BackfillOptions quiet = opts;
  quiet.OnProgress = nullptr;
  auto [stats, st] = backfill(ctx, quiet, true);
  // Refused storages are left out of the run as well, so the count of the
  // others is what the run will draw.
  if (!st && !base::Is(st.error(), ErrCatalogueNotReady)) return base::Fail(st.error());
  return stats.Processed;
}

// The file operations' thumbnail repairs, run as backfills of the job's
// storage and path.
class thumbRepairer final : public ops::ThumbRepairer {
 public:
  explicit thumbRepairer(Server* s) : s_(s) {}
  base::Result<int64_t> CountRepair(const base::Context& ctx, const ops::ThumbRepairJob& job) override {
    auto [opts, accepted] = optionsFor(job.StorageID, job.Path, job.Mode, job.Reach);
    if (!accepted) return int64_t{0};
    return s_->CountBackfill(ctx, opts);
  }
  ops::ThumbRepairOutcome RunRepair(const base::Context& ctx, const ops::ThumbRepairJob& job,
                                    const std::function<void(const ops::ThumbRepairCounts&)>& progress) override {
    ops::ThumbRepairOutcome out;
    auto [opts, accepted] = optionsFor(job.StorageID, job.Path, job.Mode, job.Reach);
    if (!accepted) return out;
    opts.ProgressEvery = 1;
    if (progress) {
      opts.OnProgress = [&progress](const BackfillStats& s) {
        progress(ops::ThumbRepairCounts{s.Processed, s.OK, s.Failed, s.Skipped, {}});
      };
    }
    auto [stats, st] = s_->BackfillThumbs(ctx, opts);
    out.Counts = {stats.Processed, stats.OK, stats.Failed, stats.Skipped, {}};
    for (const auto& r : stats.NotIndexed) out.Counts.Refused.push_back({r.ID, r.Code});
    if (!st) out.Err = st.error();
    return out;
  }

 private:
  Server* s_;
};

std::shared_ptr<ops::ThumbRepairer> Server::ThumbRepairs() { return std::make_shared<thumbRepairer>(this); }

void Server::bootBackfill(const base::Context& root) {
  tasks_.Go("thumb-backfill-boot", [this, root] {
    try {
      if (root.WaitFor(std::chrono::seconds(2))) return;
      backfillLog().Info("thumb backfill (boot): starting one-shot backfill");
      auto [stats, st] = BackfillThumbs(root, BackfillOptions{});
      if (!st && !base::Is(st.error(), ErrCatalogueNotReady)) {
        backfillLog().Warn("thumb backfill (boot): aborted", {{"err", st.error()}});
        return;
      }
      backfillLog().Info("thumb backfill (boot): done", {{"processed", stats.Processed},
                                                         {"ok", stats.OK},
                                                         {"failed", stats.Failed},
                                                         {"skipped", stats.Skipped}});
    } catch (const std::exception& e) {
      backfillLog().Warn("thumb backfill (boot): panic recovered", {{"recover", std::string(e.what())}});
    }
  });
}

}  // namespace tavmo::server
