#include "content/sync/worker.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "backends/storage/registry.h"
#include "catalogue/db/store.h"
#include "content/sync/syncer.h"
#include "content/sync/watchset.h"

namespace tavmo::sync {

namespace {

constexpr base::Duration kDefaultFallback = base::seconds(900);

}  // namespace

// ---- configuration and rule ------------------------------------------------

storage::Config decodeConfig(const model::Storage& st) {
  if (st.ConfigJSON.empty()) return storage::Config::object();
  try {
    auto j = storage::Config::parse(st.ConfigJSON.text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return storage::Config::object();
}

scanrule::Rule ruleFor(const model::Storage& st, const storage::Config* config, const base::Logger& log) {
  storage::Config decoded;
  if (config == nullptr) {
    decoded = decodeConfig(st);
    config = &decoded;
  }
  auto rule = scanrule::FromConfig(*config);
  if (!rule) {
    log.Warn("sync: the storage's scan exclusions do not compile; scanning everything",
             {{"storage", st.Name}, {"err", rule.error()}});
    return scanrule::Rule();
  }
  return *rule;
}

// ---- the syncer's loop -----------------------------------------------------

bool storageSyncer::tryRun() {
  if (!runMu.try_lock()) return false;
  inFlight.store(true);
  return true;
}

void storageSyncer::releaseRun() {
  inFlight.store(false);
  runMu.unlock();
}

base::Status storageSyncer::RunOnce(const base::Context& c) {
  if (!tryRun()) return base::Fail(kErrRunInProgress);
  base::Defer release{[this] { releaseRun(); }};
  return run(c);
}

void storageSyncer::noteRun(const base::Status& err) {
  if (!err) {
    if (base::Is(err.error(), kErrRunInProgress)) {
      log.Info("sync: tick skipped, the previous run is still in progress", {{"storage", storage.Name}});
      return;
    }
    if (base::Is(err.error(), rowgate::kErrDeferred)) {
      log.Info("sync: run deferred, a change to the storage holds its row gate", {{"storage", storage.Name}});
      return;
    }
    failures++;
    std::initializer_list<base::LogAttr> attrs = {
        {"storage", storage.Name}, {"consecutive", failures}, {"err", err.error()}};
    if (failures >= 3) {
      log.Warn("sync: run failed", attrs);
    } else {
      log.Info("sync: run failed, will retry on the next tick", attrs);
    }
    return;
  }
  if (failures >= 3) log.Info("sync: recovered", {{"storage", storage.Name}, {"after_failures", failures}});
  failures = 0;
}

base::Duration storageSyncer::pollInterval() const {
  if (storage.SyncIntervalS >= 5) return base::seconds(storage.SyncIntervalS);
  return fallback > base::Duration::zero() ? fallback : kDefaultFallback;
}

void storageSyncer::loopPoll() {
  const base::Duration interval = pollInterval();
  noteRun(RunOnce(ctx));
  // Ticks at a fixed rate; a pass longer than the interval is followed by
  // the next at once, not by one per missed tick.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (next > now && ctx.WaitFor(std::chrono::duration_cast<base::Duration>(next - now))) return;
    if (ctx.Done()) return;
    noteRun(RunOnce(ctx));
    next += interval;
    now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

void storageSyncer::Loop() {
  const std::string& mode = storage.SyncMode;
  if (mode == model::SyncModeOnDemand) {
    ctx.Wait();
    return;
  }
  if (mode == model::SyncModeFSNotify) {
    loopFSNotify();
    return;
  }
  if (mode == model::SyncModeLazy) {
    loopLazy();
    return;
  }
  if (!mode.empty() && mode != model::SyncModePoll) {
    log.Warn("sync: unsupported sync_mode, falling back to poll",
             {{"storage", storage.Name}, {"sync_mode", mode}, {"fallback", "poll"}});
  }
  loopPoll();
}

// ---- the worker ------------------------------------------------------------

Worker::Worker(std::shared_ptr<db::Store> store, base::Duration fallback, std::shared_ptr<search::Index> index,
               base::Logger log)
    : store_(std::move(store)), fallback_(fallback), log_(std::move(log)) {
  if (fallback_ < base::Duration(1)) fallback_ = kDefaultFallback;
  hooks_.index = std::move(index);
}

Worker::~Worker() {
  Stop();
  scans_.Wait();
}

void Worker::SetServerID(std::string id) {
  std::lock_guard lock(mu_);
  serverID_ = std::move(id);
}

base::Status Worker::Start(const base::Context& ctx) {
  std::string server;
  {
    std::lock_guard lock(mu_);
    server = serverID_;
  }
  auto closed = store_->AbortUnfinishedSyncRuns(ctx, server, kInterruptedByStop);
  if (!closed) {
    log_.Warn("sync: could not close the runs a previous process left open", {{"err", closed.error()}});
  } else if (*closed > 0) {
    log_.Info("sync: closed runs a previous process left open as aborted", {{"runs", *closed}});
  }
  auto storages = store_->ListEnabledStorages(ctx);
  if (!storages) return base::Fail(base::Wrap(storages.error(), "sync: list storages"));
  for (const auto& st : *storages) startOne(ctx, st);
  log_.Info("sync worker started", {{"count", static_cast<int64_t>(storages->size())}});
  return base::Ok();
}

void Worker::startOne(const base::Context& ctx, const model::Storage& st) {
  if (st.ID == 0 || !st.Enabled) return;
  DriverOpener open;
  {
    std::lock_guard lock(mu_);
    open = hooks_.open;
  }
  storage::Config config = decodeConfig(st);
  base::Result<storage::DriverPtr> driver = base::Fail(base::Error("sync: no driver"));
  if (open) {
    driver = open(ctx, st);
    if (!driver) {
      log_.Error("sync: driver init failed", {{"storage", st.Name}, {"err", driver.error()}});
      return;
    }
  } else {
    driver = storage::Get(st.Driver);
    if (!driver) {
      log_.Error("sync: unknown driver", {{"driver", st.Driver}, {"err", driver.error()}});
      return;
    }
    if (auto init = (*driver)->Init(ctx, config); !init) {
      log_.Error("sync: driver init failed", {{"storage", st.Name}, {"err", init.error()}});
      return;
    }
  }
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  auto s = std::make_shared<storageSyncer>();
  {
    std::lock_guard lock(mu_);
    s->store = store_;
    s->index = hooks_.index;
    s->avScan = hooks_.avScan;
    s->reclaim = hooks_.reclaim;
    s->entryState = hooks_.entryState;
    s->thumbs = hooks_.thumbs;
    s->metrics = hooks_.metrics;
    s->serverID = serverID_;
  }
  s->emitter = [this] { return emitter(); };
  s->pairRoots = [this](int64_t id) { return currentPairRoots(id); };
  s->recordFolders = st.SyncMode == model::SyncModeLazy;
  s->makeWatch = newWatchSet;
  s->storage = st;
  s->driver = *driver;
  s->log = log_;
  s->rule = ruleFor(st, &config, log_);
  s->ctx = loopCtx;
  s->fallback = fallback_;
  {
    std::lock_guard lock(mu_);
    cancels_[st.ID] = cancel;
    syncers_[st.ID] = s;
  }
  loops_.Go("sync:" + st.Name, [s] { s->Loop(); });
}

void Worker::AttachDriverOpener(DriverOpener open) {
  std::lock_guard lock(mu_);
  hooks_.open = std::move(open);
}

void Worker::Stop() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, c] : cancels_) cancels.push_back(std::move(c));
    cancels_.clear();
  }
  for (auto& c : cancels) c();
  loops_.Wait();
}

base::Status Worker::AddStorage(const base::Context& ctx, const model::Storage& storage) {
  startOne(ctx, storage);
  return base::Ok();
}

void Worker::RemoveStorage(int64_t storage_id) {
  std::lock_guard lock(mu_);
  auto it = cancels_.find(storage_id);
  if (it == cancels_.end()) return;
  it->second();
  cancels_.erase(it);
  syncers_.erase(storage_id);
}

std::shared_ptr<storageSyncer> Worker::find(int64_t storage_id) const {
  std::lock_guard lock(mu_);
  auto it = syncers_.find(storage_id);
  return it == syncers_.end() ? nullptr : it->second;
}

base::Status Worker::Trigger(const base::Context& ctx, int64_t storage_id) {
  auto s = find(storage_id);
  if (!s) return base::Fail(kErrNoSyncer);
  // The pass ends with either the caller's context or the loop's.
  auto [b, cancel] = s->bound(ctx);
  auto st = s->RunOnce(b);
  cancel();
  return st;
}

base::Result<bool> Worker::StartScan(int64_t storage_id, base::Duration limit) {
  auto s = find(storage_id);
  if (!s) return base::Fail(kErrNoSyncer);
  if (!s->tryRun()) return false;
  auto [scanCtx, cancel] = base::WithTimeout(s->ctx, limit);
  scans_.Go("sync-scan:" + s->storage.Name, [s, scanCtx = scanCtx, cancel = cancel] {
    auto st = s->run(scanCtx);
    if (!st) s->log.Warn("sync: manual scan ended with an error", {{"storage", s->storage.Name}, {"err", st.error()}});
    cancel();
    s->releaseRun();
  });
  return true;
}

bool Worker::Known(int64_t storage_id) const { return find(storage_id) != nullptr; }

bool Worker::Running(int64_t storage_id) const {
  auto s = find(storage_id);
  return s && s->inFlight.load();
}

base::Duration Worker::DefaultInterval() const {
  return fallback_ > base::Duration::zero() ? fallback_ : kDefaultFallback;
}

base::Duration DefaultInterval(const Worker* w) { return w ? w->DefaultInterval() : kDefaultFallback; }

void Worker::AttachIndex(std::shared_ptr<search::Index> index) {
  std::lock_guard lock(mu_);
  hooks_.index = std::move(index);
}
void Worker::AttachAntivirus(AVScanHook hook) {
  std::lock_guard lock(mu_);
  hooks_.avScan = std::move(hook);
}
void Worker::AttachReclaim(ReclaimHook hook) {
  std::lock_guard lock(mu_);
  hooks_.reclaim = std::move(hook);
}
void Worker::AttachThumbs(ThumbsHook hook) {
  std::lock_guard lock(mu_);
  hooks_.thumbs = std::move(hook);
}
void Worker::AttachEntryState(EntryStateHook hook) {
  std::lock_guard lock(mu_);
  hooks_.entryState = std::move(hook);
}
// ---- cataloguing a copied tree ---------------------------------------------

base::Status CatalogueTree(const base::Context& ctx, std::shared_ptr<db::Store> store,
                           std::shared_ptr<search::Index> index, AVScanHook avScan, const model::Storage& storage,
                           storage::DriverPtr driver, std::string_view folder, int64_t folder_id) {
  storageSyncer s;
  s.store = std::move(store);
  s.index = std::move(index);
  s.avScan = std::move(avScan);
  s.storage = storage;
  s.driver = driver;
  s.log = base::DefaultLogger();
  s.rule = ruleFor(storage, nullptr, s.log);
  s.ctx = ctx;
  walkCounts counts;
  std::unordered_set<std::string> links;
  Lister list = [driver](const base::Context& c, std::string_view dir) { return driver->List(c, dir); };
  return s.walk(ctx, folder, folder_id, counts, list, &links, 0).err;
}

}  // namespace tavmo::sync
