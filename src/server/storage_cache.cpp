#include "server/storage_cache.h"

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/wake.h"
#include "backends/storage/registry.h"
#include "backends/storage/replicated.h"
#include "backends/storage/sealed.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "content/vaultlock/finder.h"
#include "kit/syspath/syspath.h"
#include "edge/outbound/outbound.h"
#include "signin/auth/token_guards.h"

namespace tavmo::server {

namespace {

base::Logger CacheLog() { return base::DefaultLogger(); }

void closeQuietly(const storage::DriverPtr& d) {
  if (d) (void)storage::CloseDriver(*d);
}

}  // namespace

base::Result<storage::DriverPtr> OpenDriver(const base::Context& ctx, std::string_view name, std::string_view config) {
  storage::DriverPtr d = TRY(storage::Get(name));
  storage::Config table = storage::Config::object();
  if (!config.empty()) {
    auto j = nlohmann::json::parse(config, nullptr, false);
    if (!j.is_discarded() && j.is_object()) table = std::move(j);
  }
  TRY(d->Init(ctx, table));
  return d;
}

std::function<base::Result<storage::DriverPtr>(const base::Context&, std::string_view, std::string_view)>
SealedDriverOpener(secretbox::Box box) {
  return [box](const base::Context& ctx, std::string_view name, std::string_view config)
             -> base::Result<storage::DriverPtr> {
    std::string plain = TRY(storage::OpenSecrets(config, box));
    return OpenDriver(ctx, name, plain);
  };
}

bool TenantStorage(const base::Context& ctx, db::Store& store, int64_t storage_id) {
  auto owner = store.GetProviderIDForStorage(ctx, storage_id);
  if (!owner || !*owner) return false;
  auto provider = store.GetProvider(ctx, **owner);
  // A tenant that cannot be read is held to the guard all the same.
  return !provider || !provider->IsSupertenant;
}

StorageOpenFunc StorageOpener(std::shared_ptr<db::Store> store, secretbox::Box box) {
  return [store = std::move(store), box](const base::Context& ctx,
                                         const model::Storage& st) -> base::Result<storage::DriverPtr> {
    std::string plain = TRY(storage::OpenSecrets(st.ConfigJSON.text, box));
    if (store && TenantStorage(ctx, *store, st.ID)) {
      return OpenDriver(storage::WithDialGuard(ctx, outbound::Policy{}.Guard()), st.Driver, plain);
    }
    return OpenDriver(ctx, st.Driver, plain);
  };
}

StorageCache::StorageCache(base::Context root, std::shared_ptr<db::Store> store, std::shared_ptr<ReplicaWrapper> wrapper,
                           Attach attach, Opener open)
    : ctx_(std::move(root)),
      store_(std::move(store)),
      wrapper_(std::move(wrapper)),
      attach_(std::move(attach)),
      open_(std::move(open)) {}

base::Result<StorageCache::Built> StorageCache::build(int64_t id) {
  model::Storage st = TRY(store_->GetStorage(ctx_, id));
  storage::DriverPtr primary = TRY(openStorage_ ? openStorage_(ctx_, st) : open_(ctx_, st.Driver, st.ConfigJSON.text));
  if (!st.ReplicaTargetID) return Built{primary, 0};
  auto target = store_->GetReplicationTarget(ctx_, *st.ReplicaTargetID);
  if (!target) {
    if (db::IsNotFound(target.error())) {
      CacheLog().Warn("replica: storage is linked to a replication target that does not exist; not replicating",
                 {{"storage", st.Name}, {"target_id", *st.ReplicaTargetID}});
      return Built{primary, 0};
    }
    closeQuietly(primary);
    return base::Fail(base::Wrapf(target.error(), "storage {}: replication target", id));
  }
  if (!target->Enabled) return Built{primary, 0};
  storage::DriverPtr replica;
  if (auto r = open_(ctx_, target->Driver, target->ConfigJSON.text)) {
    replica = *r;
  } else {
    CacheLog().Warn("replica: replication target could not be opened; its changes are recorded as failures",
               {{"storage", st.Name}, {"target", target->Name}, {"err", r.error()}});
    replica = storage::UnavailableDriver(
        target->Driver, base::Wrapf(r.error(), "replication target {} could not be opened", base::Quote(target->Name)));
  }
  if (!wrapper_) {
    CacheLog().Warn("replica: replication is not in this build; the storage is served without its replica",
               {{"storage", st.Name}, {"target", target->Name}});
    closeQuietly(replica);
    return Built{primary, 0};
  }
  auto wrapped = wrapper_->Wrap(ctx_, st, *target, primary, replica);
  if (!wrapped) {
    closeQuietly(primary);
    closeQuietly(replica);
    return base::Fail(base::Wrapf(wrapped.error(), "storage {}: replication folder", id));
  }
  return Built{*wrapped, target->ID};
}

base::Result<storage::DriverPtr> StorageCache::Resolve(int64_t id) {
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) return it->second.drv;
  }
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) return it->second.drv;
    if (auto it = flights_.find(id); it != flights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_[id] = flight;
      leader = true;
    }
  }
  if (!leader) {
    std::unique_lock fl(flight->mu);
    flight->cv.wait(fl, [&] { return flight->done; });
    return flight->result;
  }

  auto built = build(id);
  base::Result<storage::DriverPtr> result = base::Fail(base::Error("storage cache: not built"));
  storage::DriverPtr extra;  // built, but another driver is already cached
  bool stored = false;
  {
    std::unique_lock lock(mu_);
    auto it = flights_.find(id);
    bool current = it != flights_.end() && it->second == flight;
    if (current) flights_.erase(it);
    if (!built) {
      result = base::Fail(built.error());
    } else if (auto e = entries_.find(id); e != entries_.end()) {
      extra = built->drv;
      result = e->second.drv;
    } else {
      // A Forget during the build leaves this driver to its own callers.
      if (current) {
        entries_[id] = Entry{built->drv, built->targetID};
        stored = true;
      }
      result = built->drv;
    }
  }
  closeQuietly(extra);
  if (stored && attach_) attach_(id, *result);
  {
    std::lock_guard fl(flight->mu);
    flight->result = result;
    flight->done = true;
  }
  flight->cv.notify_all();
  return result;
}

void StorageCache::Forget(int64_t id) {
  storage::DriverPtr dropped;
  {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      dropped = std::move(it->second.drv);
      entries_.erase(it);
    }
    flights_.erase(id);
  }
  closeQuietly(dropped);
}

std::vector<int64_t> StorageCache::OnTarget(int64_t target) {
  std::shared_lock lock(mu_);
  std::vector<int64_t> out;
  for (const auto& [id, e] : entries_)
    if (e.targetID == target) out.push_back(id);
  return out;
}

base::Result<ReplicaLink> StorageCache::Replicated(const base::Context& ctx, int64_t id) {
  auto st = store_->GetStorage(ctx, id);
  if (!st) {
    if (db::IsNotFound(st.error())) return base::Fail(kErrNotLinked);
    return base::Fail(st.error());
  }
  if (st->ReplicaTargetID) {
    storage::DriverPtr d = TRY(Resolve(id));
    if (storage::AsReplicated(*d)) {
      std::shared_lock lock(mu_);
      auto it = entries_.find(id);
      int64_t target = it == entries_.end() ? 0 : it->second.targetID;
      return ReplicaLink{id, target, d};
    }
  }
  return base::Fail(kErrNotLinked);
}

void StorageCache::StopAll(base::Duration limit) {
  std::vector<storage::DriverPtr> replicated;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, e] : entries_)
      if (storage::AsReplicated(*e.drv)) replicated.push_back(e.drv);
  }
  if (replicated.empty()) return;
  base::Wake done;
  size_t n = replicated.size();
  std::thread([done, replicated = std::move(replicated)] {
    for (const auto& d : replicated) storage::AsReplicated(*d)->Stop();
    done.Notify();
  }).detach();
  if (!done.WaitFor(limit)) {
    CacheLog().Warn(
        "replica: fan-outs still running at shutdown; the next start does not redo them - Fix all replays what was "
        "recorded",
        {{"wrappers", static_cast<int64_t>(n)}});
  }
}

void OpenEnabledStorages(const base::Context& ctx, db::StoragesStore& store, StorageCache& cache) {
  auto list = store.ListEnabledStorages(ctx);
  if (!list) {
    CacheLog().Warn("storage: enabled storages could not be listed; drivers open on first use", {{"err", list.error()}});
    return;
  }
  for (const auto& st : *list) {
    if (auto d = cache.Resolve(st.ID); !d) {
      CacheLog().Warn("storage: driver could not be opened", {{"storage", st.Name}, {"driver", st.Driver}, {"err", d.error()}});
    }
  }
}

void ReplicaLinks::StorageLinkChanged(const base::Context& ctx, int64_t storageID) const {
  if (!svc) return;
  if (auto st = svc->SyncInitialCopy(base::WithoutCancel(ctx), storageID, false); !st) {
    CacheLog().Warn("replica: initial copy not updated after a link change", {{"storage_id", storageID}, {"err", st.error()}});
  }
}

void ReplicaLinks::FolderChanged(const base::Context& ctx, int64_t storageID) const {
  if (cache) cache->Forget(storageID);
  if (!svc) return;
  if (auto st = svc->SyncInitialCopy(base::WithoutCancel(ctx), storageID, true); !st) {
    CacheLog().Warn("replica: initial copy not restarted after a folder change",
               {{"storage_id", storageID}, {"err", st.error()}});
  }
}

void ReplicaLinks::TargetChanged(const base::Context& ctx, int64_t targetID, const std::vector<int64_t>& storageIDs,
                                 bool restart) const {
  std::vector<int64_t> ids = storageIDs;
  if (cache) {
    auto more = cache->OnTarget(targetID);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  std::set<int64_t> handled;
  base::Context detached = base::WithoutCancel(ctx);
  for (int64_t id : ids) {
    if (!handled.insert(id).second) continue;
    if (cache) cache->Forget(id);
    if (!svc) continue;
    if (auto st = svc->SyncInitialCopy(detached, id, restart); !st) {
      CacheLog().Warn("replica: initial copy not updated after a target change", {{"storage_id", id}, {"err", st.error()}});
    }
  }
}

std::shared_ptr<acl::Resolver> LinkedACL(const std::shared_ptr<db::Store>& store,
                                         std::shared_ptr<StorageCache> storages) {
  auto r = std::make_shared<acl::Resolver>(store, auth::loaderFor(store));
  if (storages) {
    r->AttachDrivers([storages](int64_t id) { return storages->Resolve(id); });
    if (storages->Vaults()) r->AttachVaults(storages->Vaults());
  }
  return r;
}

void AttachVaultFinder(const std::shared_ptr<db::Store>& store, const std::shared_ptr<StorageCache>& storages,
                       writehook::Hooks& hooks) {
  // The cache outlives nothing it hands out; the finder asks it without
  // keeping it alive.
  std::weak_ptr<StorageCache> weak = storages;
  auto finder = vaultlock::NewFinder(store, [weak](int64_t id) -> base::Result<storage::DriverPtr> {
    auto cache = weak.lock();
    if (!cache) return base::Fail("storage cache: closed");
    return cache->Resolve(id);
  });
  storages->AttachVaults(finder);
  hooks.ObserveWrites("vault-finder", [finder](const base::Context&, int64_t storage_id, const model::Node& node,
                                               const std::string&, bool) {
    if (node.Name == syspath::kE2EKeyFile) finder->Forget(storage_id, node.Path);
  });
}

}  // namespace tavmo::server
