// The lazy catalogue's configuration, life, request queue, serving tasks,
// visits and user activity.
#include "content/sync/lazy.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_codecs.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::sync {

namespace {

constexpr base::Duration kLazyFallbackAge = base::seconds(900);

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
}

}  // namespace

// ---- configuration -----------------------------------------------------------

std::optional<int64_t> configInt(const storage::Config& cfg, std::string_view key) {
  if (!cfg.is_object()) return std::nullopt;
  auto it = cfg.find(std::string(key));
  if (it == cfg.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (!it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  std::string_view digits = t[0] == '+' ? t.substr(1) : t;
  if (digits.empty() || digits[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

lazyConfig lazyConfigOf(const model::Storage& st, const storage::Config& cfg, base::Duration defaultInterval) {
  lazyConfig c;
  c.fill = std::string(kFillBackground);
  if (cfg.is_object()) {
    auto it = cfg.find("lazy_fill");
    if (it != cfg.end() && it->is_string() && it->get<std::string>() == kFillOnOpen) c.fill = std::string(kFillOnOpen);
  }
  if (auto n = configInt(cfg, "lazy_max_watches"); n && *n > 0) c.maxWatches = *n;
  if (auto n = configInt(cfg, "lazy_watch_ttl"); n && *n > 0 && *n <= 10'000'000) c.watchTTL = std::chrono::minutes(*n);
  if (st.SyncIntervalS >= 5) {
    c.refreshAge = base::seconds(st.SyncIntervalS);
  } else if (defaultInterval > base::Duration::zero()) {
    c.refreshAge = defaultInterval;
  } else {
    c.refreshAge = kLazyFallbackAge;
  }
  return c;
}

int reasonPriority(std::string_view why) {
  if (why == kReasonOpen) return 3;
  if (why == kReasonWatch) return 2;
  return 1;
}

std::string lazyPath(std::string_view path) { return db::CatalogueFolderPath(path); }

// ---- the wake-up signal --------------------------------------------------------

void wakeSignal::notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool wakeSignal::wait(const base::Context& ctx, base::Duration d) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool got;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return pending_ || ctx.Done(); });
    got = pending_;
    pending_ = false;
  }
  reg.Unregister();
  return got;
}

// ---- the record and its life -----------------------------------------------------

std::shared_ptr<lazyCatalogue> newLazyCatalogue(storageSyncer* s, std::function<std::shared_ptr<ChangeEmitter>()> emit,
                                                base::Duration defaultInterval) {
  auto lc = std::make_shared<lazyCatalogue>();
  lc->s = s;
  lc->cfg = lazyConfigOf(s->storage, decodeConfig(s->storage), defaultInterval);
  lc->ps.Store = s->store;
  lc->ps.Index = s->index;
  lc->ps.Origin = "sync: lazy";
  lc->ps.Log = s->log;
  lc->emit = std::move(emit);
  lc->label = std::to_string(s->storage.ID);
  lc->filler.store(std::make_shared<const std::string>("off"));
  if (s->makeWatch) {
    std::string root = localRoot(s->driver);
    watchOwner owner;
    owner.storageID = s->storage.ID;
    owner.storageName = s->storage.Name;
    owner.label = lc->label;
    owner.maxWatches = lc->cfg.maxWatches;
    owner.watchTTL = lc->cfg.watchTTL;
    owner.store = s->store;
    owner.rule = s->rule;
    lazyCatalogue* self = lc.get();
    owner.request = [self](const std::string& folder) { self->request(folder, kReasonWatch); };
    if (s->metrics && s->metrics->Watches) {
      owner.gauge = [m = s->metrics](const std::string& label, int64_t n) {
        m->Watches(label, static_cast<double>(n));
      };
    }
    owner.log = s->log;
    lc->watch = s->makeWatch(std::move(owner), std::move(root));
  }
  return lc;
}

void storageSyncer::loopLazy() {
  if (driver == nullptr || driver->Name() != "local") {
    log.Warn("sync: lazy mode is for local storages only; falling back to poll",
             {{"storage", storage.Name}, {"driver", storage.Driver}});
    loopPoll();
    return;
  }
  auto lc = newLazyCatalogue(this, emitter, fallback);
  lazy.store(lc);
  base::Defer unpublish{[this] { lazy.store(nullptr); }};
  lc->run(ctx);
}

void lazyCatalogue::run(const base::Context& ctx) {
  const std::string& name = s->storage.Name;
  auto reset = s->store->ResetCatalogueWatches(ctx, s->storage.ID);
  if (!reset) {
    s->log.Warn("sync: lazy: could not reset the previous process's watches", {{"storage", name}, {"err", reset.error()}});
  } else if (*reset > 0) {
    s->log.Info("sync: lazy: folders watched by the previous process will be reconciled when next opened",
                {{"storage", name}, {"folders", *reset}});
  }
  if (!watch) {
    s->log.Warn("sync: lazy: no fsnotify watcher; visited folders are reconciled on every open instead",
                {{"storage", name}, {"err", "this server makes no watch sets"}});
  } else if (auto st = watch->start(); !st) {
    s->log.Warn("sync: lazy: no fsnotify watcher; visited folders are reconciled on every open instead",
                {{"storage", name}, {"err", st.error()}});
  }
  s->log.Info("sync: lazy catalogue started", {{"storage", name},
                                               {"fill", cfg.fill},
                                               {"max_watches", cfg.maxWatches},
                                               {"watch_ttl", cfg.watchTTL}});
  for (int i = 0; i < 2; ++i) wg.Go("lazy-serve:" + name, [this, ctx] { serve(ctx); });
  if (watch) wg.Go("lazy-watch:" + name, [this, ctx] { watch->loop(ctx); });
  startBackground(ctx);
  ctx.Wait();
  wg.Wait();
  if (watch) watch->close();
}

// ---- opening, queueing and serving --------------------------------------------------

void lazyCatalogue::noteActivity() { lastActivity.store(nowNanos()); }

bool lazyCatalogue::active() const {
  int64_t at = lastActivity.load();
  if (at == 0) return false;
  return nowNanos() - at < std::chrono::duration_cast<std::chrono::nanoseconds>(kActiveWindow).count();
}

std::string lazyCatalogue::fillerState() const {
  auto f = filler.load();
  return f ? *f : std::string("off");
}

void lazyCatalogue::setFiller(std::string_view state) { filler.store(std::make_shared<const std::string>(state)); }

bool lazyCatalogue::current(std::string_view path) {
  std::string p = lazyPath(path);
  if (!watch || !watch->has(p)) return false;
  return !isHeldBack(p);
}

void lazyCatalogue::opened(const base::Context& ctx, std::string_view path) {
  std::string p = lazyPath(path);
  noteActivity();
  if (current(p)) {
    watch->touch(p);
    visit(ctx, p, false);
    return;
  }
  request(p, kReasonOpen);
}

void lazyCatalogue::request(std::string_view path, std::string_view why) {
  std::string p = lazyPath(path);
  {
    std::lock_guard lock(mu);
    auto it = queued.find(p);
    if (it != queued.end()) {
      if (reasonPriority(why) > reasonPriority(it->second)) {
        it->second = std::string(why);
        for (auto& item : queue)
          if (item.dir == p) item.why = it->second;
      }
      return;
    }
    queued.emplace(p, std::string(why));
    queue.push_back({p, std::string(why)});
  }
  wake.notify();
}

std::optional<lazyItem> lazyCatalogue::next() {
  std::lock_guard lock(mu);
  if (queue.empty()) return std::nullopt;
  auto best = queue.begin();
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (reasonPriority(it->why) > reasonPriority(best->why)) best = it;
  }
  lazyItem item = std::move(*best);
  queue.erase(best);
  queued.erase(item.dir);
  return item;
}

bool lazyCatalogue::pending() {
  std::lock_guard lock(mu);
  return !queue.empty();
}

void lazyCatalogue::serve(const base::Context& ctx) {
  while (!ctx.Done()) {
    auto item = next();
    if (!item) {
      wake.wait(ctx, kServeIdle);
      continue;
    }
    auto r = reconcile(ctx, item->dir, item->why);
    if (!r && !ctx.Done()) {
      s->log.Info("sync: lazy: folder reconcile failed",
                  {{"storage", s->storage.Name}, {"path", item->dir}, {"reason", item->why}, {"err", r.error()}});
    }
  }
}

// ---- visits and rows --------------------------------------------------------------

std::string lazyCatalogue::hashOf(const std::string& path) const {
  return pathkey::Hash(s->storage.ID, path == "/" ? std::string_view() : std::string_view(path));
}

base::Result<std::optional<model::CatalogueFolder>> lazyCatalogue::folderRow(const base::Context& ctx,
                                                                              const std::string& path) {
  return s->store->GetCatalogueFolder(ctx, s->storage.ID, hashOf(path));
}

void lazyCatalogue::visit(const base::Context& ctx, const std::string& path, bool force) {
  const base::Time now = base::Now();
  {
    std::lock_guard lock(mu);
    auto it = visits.find(path);
    if (!force && it != visits.end() && now - it->second < kVisitEvery) return;
    visits[path] = now;
  }
  (void)s->store->TouchCatalogueFolderVisit(base::WithoutCancel(ctx), s->storage.ID, hashOf(path), now);
}

}  // namespace tavmo::sync
