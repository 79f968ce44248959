#include "content/sync/watchset.h"
#include "catalogue/db/store.h"

#include "content/sync/syncer.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "catalogue/db/store_codecs.h"
#include "kit/fswatch/fswatch.h"
#include "kit/netfs/netfs.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::sync {

namespace fs = std::filesystem;

std::pair<std::string, std::string> watchUntrusted(const std::string& root, base::Duration limit) {
  auto [info, ok] = netfs::ProbeWithin(root, limit);
  if (!ok) return {std::string(kWatchUnknownFS), ""};
  if (info.Network) return {std::string(kWatchNetworkFS), info.Type};
  return {"", ""};
}

base::Duration watchSweepPeriod(base::Duration ttl) {
  return std::clamp<base::Duration>(ttl / 4, base::seconds(1), base::seconds(60));
}

namespace {

using Clock = std::chrono::steady_clock;

struct watchEntry {
  std::string dir;
  std::string abs;
  base::Time lastUsed;
  bool confirmed = false;
};

bool atOrBelow(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

class lazyWatchSet final : public watchSet {
 public:
  lazyWatchSet(watchOwner owner, std::string root) : o_(std::move(owner)), root_(std::move(root)) {}
  ~lazyWatchSet() override { close(); }

  base::Status start() override {
    if (root_.empty()) {
      setOff(std::string(kWatchUnavailable), "");
      return base::Fail("the storage has no local root");
    }
    auto [reason, type] = watchUntrusted(root_);
    if (reason == kWatchNetworkFS) {
      setOff(reason, type);
      return base::Fail(base::Errorf(
          "the storage is on a network filesystem ({}): a change made on another machine never reaches a watch",
          type.empty() ? "network" : type));
    }
    if (reason == kWatchUnknownFS) {
      setOff(reason, "");
      return base::Fail("could not tell which filesystem the storage is on, so a watch there cannot be trusted");
    }
    auto made = fswatch::Watcher::New();
    if (!made) {
      setOff(std::string(kWatchUnavailable), "");
      return base::Fail(made.error());
    }
    std::lock_guard lock(mu_);
    w_ = std::shared_ptr<fswatch::Watcher>(std::move(*made));
    off_.clear();
    fsType_.clear();
    return base::Ok();
  }

  void close() override {
    std::shared_ptr<fswatch::Watcher> w;
    bool had = false;
    {
      std::lock_guard lock(mu_);
      w = std::move(w_);
      w_.reset();
      had = !lru_.empty() || w != nullptr;
      byDir_.clear();
      lru_.clear();
    }
    if (w) w->Close();
    if (had) setGauge(0);
  }

  std::pair<std::string, std::string> offReason() const override {
    std::lock_guard lock(mu_);
    return {off_, fsType_};
  }
  void setOff(std::string reason, std::string fsType) override {
    std::lock_guard lock(mu_);
    off_ = std::move(reason);
    fsType_ = std::move(fsType);
  }

  void add(std::string_view folder) override {
    std::vector<watchEntry> dropped;
    std::optional<base::Error> refusal;
    int64_t n = -1;
    {
      std::lock_guard lock(mu_);
      if (!w_) return;
      std::string dir(folder);
      if (auto it = byDir_.find(dir); it != byDir_.end()) {
        it->second->lastUsed = base::Now();
        lru_.splice(lru_.begin(), lru_, it->second);
        return;
      }
      // Once the kernel has refused a watch, the watches held are all the
      // room there is.
      const int64_t budget = std::min(o_.maxWatches, room_);
      if (budget <= 0) return;
      while (!lru_.empty() && static_cast<int64_t>(lru_.size()) >= budget) {
        dropped.push_back(dropLocked(std::prev(lru_.end())));
      }
      watchEntry e{dir, absOf(dir), base::Now(), false};
      auto placed = placeWatch(e.abs);
      if (!placed) {
        if (base::Is(placed.error(), fswatch::kErrNoRoom)) {
          room_ = static_cast<int64_t>(lru_.size());
          if (!refused_) refusal = placed.error();
          refused_ = true;
        }
        if (!dropped.empty()) n = static_cast<int64_t>(lru_.size());
      } else {
        lru_.push_front(std::move(e));
        byDir_[dir] = lru_.begin();
        n = static_cast<int64_t>(lru_.size());
      }
    }
    if (refusal) {
      o_.log.Warn(
          "sync: lazy: the kernel refused another watch; treating the watch budget as full (raise "
          "fs.inotify.max_user_watches, or lower lazy_max_watches)",
          {{"storage", o_.storageName}, {"err", *refusal}});
    }
    if (n >= 0) setGauge(n);
    persistEvicted(dropped);
  }

  void confirm(const base::Context& ctx, std::string_view folder) override {
    {
      std::lock_guard lock(mu_);
      auto it = byDir_.find(std::string(folder));
      if (it == byDir_.end()) return;
      it->second->confirmed = true;
    }
    (void)o_.store->SetCatalogueFolderWatch(base::WithoutCancel(ctx), o_.storageID, hashOf(folder), base::Now(),
                                            false);
  }

  bool has(std::string_view folder) const override {
    std::lock_guard lock(mu_);
    auto it = byDir_.find(std::string(folder));
    return it != byDir_.end() && it->second->confirmed;
  }

  void touch(std::string_view folder) override {
    std::lock_guard lock(mu_);
    auto it = byDir_.find(std::string(folder));
    if (it == byDir_.end()) return;
    it->second->lastUsed = base::Now();
    lru_.splice(lru_.begin(), lru_, it->second);
  }

  int64_t count() const override {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(lru_.size());
  }

  std::vector<std::string> within(std::string_view folder) const override {
    std::vector<std::string> out;
    {
      std::lock_guard lock(mu_);
      for (const auto& [dir, it] : byDir_)
        if (atOrBelow(dir, folder)) out.push_back(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void remove(std::string_view folder) override {
    std::vector<watchEntry> dropped;
    int64_t n = 0;
    {
      std::lock_guard lock(mu_);
      auto it = byDir_.find(std::string(folder));
      if (it == byDir_.end()) return;
      dropped.push_back(dropLocked(it->second));
      n = static_cast<int64_t>(lru_.size());
    }
    setGauge(n);
    persistEvicted(dropped);
  }

  void removeUnder(std::string_view folder) override {
    int64_t n = 0;
    bool any = false;
    {
      std::lock_guard lock(mu_);
      for (auto it = lru_.begin(); it != lru_.end();) {
        auto next = std::next(it);
        if (atOrBelow(it->dir, folder)) {
          dropLocked(it);
          any = true;
        }
        it = next;
      }
      n = static_cast<int64_t>(lru_.size());
    }
    if (any) setGauge(n);
  }

  void loop(const base::Context& ctx) override {
    std::shared_ptr<fswatch::Watcher> w;
    {
      std::lock_guard lock(mu_);
      w = w_;
    }
    const base::Duration sweepEvery = sweepPeriod();
    const base::Duration flushEvery = o_.quiet / 4;
    auto nextSweep = Clock::now() + sweepEvery;
    auto nextFlush = Clock::now() + flushEvery;
    base::CancelRegistration reg;
    if (w) reg = ctx.OnCancel([w] { w->Wake(); });
    fswatch::Event ev;
    base::Error err("");
    while (!ctx.Done()) {
      auto now = Clock::now();
      if (now >= nextFlush) {
        flushDue();
        nextFlush = now + flushEvery;
      }
      if (now >= nextSweep) {
        sweep(base::Now());
        nextSweep = now + sweepEvery;
      }
      auto wait = std::chrono::duration_cast<base::Duration>(std::min(nextFlush, nextSweep) - Clock::now());
      if (wait < base::Duration::zero()) wait = base::Duration::zero();
      if (!w) {
        if (ctx.WaitFor(wait)) break;
        continue;
      }
      switch (w->Next(ev, err, wait)) {
        case fswatch::Got::Event:
          event(ev.Path, ev.Ops);
          break;
        case fswatch::Got::Error:
          o_.log.Warn("sync: lazy: fsnotify error", {{"storage", o_.storageName}, {"err", err}});
          // Events were lost: every watched folder may have changed.
          if (base::Is(err, fswatch::kErrOverflow))
            for (const auto& dir : within("/")) mark(dir);
          break;
        case fswatch::Got::Closed:
          w.reset();
          break;
        case fswatch::Got::Timeout:
        case fswatch::Got::Woken:
          break;
      }
    }
    reg.Unregister();
  }

  void event(const std::string& path, uint32_t ops) {
    fs::path rel = fs::path(path).lexically_relative(root_);
    if (root_.empty() || rel.empty()) return;
    std::string r = rel.generic_string();
    if (r == ".." || r.starts_with("../")) return;
    std::string folder = db::CatalogueFolderPath(r == "." ? "/" : "/" + r);
    if (folder != "/" && o_.rule.Skips(folder)) return;
    bool self = false;
    bool parentWatched = false;
    std::string parent = parentFolder(folder);
    {
      std::lock_guard lock(mu_);
      self = byDir_.contains(folder);
      parentWatched = folder != "/" && byDir_.contains(parent);
    }
    if (self && (ops & (fswatch::Remove | fswatch::Rename))) remove(folder);
    if (parentWatched) mark(parent);
  }

  void mark(const std::string& folder) {
    std::lock_guard lock(pmu_);
    auto now = Clock::now();
    pending_.try_emplace(folder, now);
    last_[folder] = now;
  }

  void flushDue() {
    std::vector<std::string> due;
    {
      std::lock_guard lock(pmu_);
      auto now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        auto l = last_.find(it->first);
        bool quietEnough = l == last_.end() || now - l->second >= o_.quiet;
        if (quietEnough || now - it->second >= o_.maxWait) {
          due.push_back(it->first);
          if (l != last_.end()) last_.erase(l);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (o_.request)
      for (const auto& dir : due) o_.request(dir);
  }

  void sweep(base::Time now) {
    std::vector<watchEntry> dropped;
    int64_t n = 0;
    {
      std::lock_guard lock(mu_);
      for (auto it = lru_.begin(); it != lru_.end();) {
        auto next = std::next(it);
        if (now - it->lastUsed >= o_.watchTTL) dropped.push_back(dropLocked(it));
        it = next;
      }
      n = static_cast<int64_t>(lru_.size());
    }
    if (dropped.empty()) return;
    setGauge(n);
    persistEvicted(dropped);
  }

 private:
  std::string absOf(const std::string& folder) const {
    if (folder == "/") return root_;
    return (fs::path(root_) / folder.substr(1)).string();
  }

  // A watch of abs only when no link lies on its way from the root.
  base::Status placeWatch(const std::string& abs) {
    std::error_code ec;
    fs::path real = fs::canonical(abs, ec);
    if (ec) return base::Fail(base::Errorf("sync: lazy: {}: {}", abs, ec.message()));
    if (real.string() != abs) return base::Fail(base::Errorf("sync: lazy: {} lies behind a link", abs));
    return w_->Add(abs);
  }

  watchEntry dropLocked(std::list<watchEntry>::iterator it) {
    watchEntry e = std::move(*it);
    byDir_.erase(e.dir);
    lru_.erase(it);
    if (w_) w_->Remove(e.abs);
    return e;
  }

  void persistEvicted(const std::vector<watchEntry>& entries) {
    for (const auto& e : entries) {
      if (!e.confirmed) continue;
      (void)o_.store->SetCatalogueFolderWatch(base::Background(), o_.storageID, hashOf(e.dir), std::nullopt, true);
      o_.log.Debug("sync: lazy: watch released", {{"storage", o_.storageName}, {"path", e.dir}});
    }
  }

  base::Duration sweepPeriod() const { return watchSweepPeriod(o_.watchTTL); }

  std::string hashOf(std::string_view folder) const {
    return pathkey::Hash(o_.storageID, folder == "/" ? std::string_view() : folder);
  }

  void setGauge(int64_t n) const {
    if (o_.gauge) o_.gauge(o_.label, n);
  }

  watchOwner o_;
  std::string root_;
  mutable std::mutex mu_;
  std::shared_ptr<fswatch::Watcher> w_;
  std::unordered_map<std::string, std::list<watchEntry>::iterator> byDir_;
  std::list<watchEntry> lru_;
  bool refused_ = false;
  int64_t room_ = INT64_MAX;  // watches the kernel has room for
  std::string off_;
  std::string fsType_;
  std::mutex pmu_;
  std::map<std::string, Clock::time_point> pending_;
  std::map<std::string, Clock::time_point> last_;
};

}  // namespace

std::unique_ptr<watchSet> newWatchSet(watchOwner owner, std::string root) {
  if (!root.empty()) {
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (!ec) root = real.string();
  }
  return std::make_unique<lazyWatchSet>(std::move(owner), std::move(root));
}

}  // namespace tavmo::sync
