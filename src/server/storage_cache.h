// The storage-driver cache: opens each storage's driver once from its
// catalogue row, keeps it for the life of the process and hands the same
// driver to every caller; and the replica links, the hooks the storage
// administration calls when a storage's replication changes.
//
// Safe for concurrent use. Two first uses of one storage at once open its
// driver once: the others wait for that result. Failures are never cached.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/context.h"
#include "catalogue/db/areas/storages.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "backends/replica/service.h"
#include "backends/storage/storage.h"
#include "content/writehook/writehook.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::acl {
class Resolver;
class VaultFinder;
}

namespace tavmo::server {

// The replication service's answer for a storage without an enabled target.
inline const base::Sentinel& kErrNotLinked = replica::kErrNotLinked;

// Opens a fresh driver of name and initialises it with the JSON object in
// config (anything else gives an empty option table).
base::Result<storage::DriverPtr> OpenDriver(const base::Context& ctx, std::string_view name, std::string_view config);

// Opens a storage's driver from its saved record: fresh and initialised.
using StorageOpenFunc = std::function<base::Result<storage::DriverPtr>(const base::Context&, const model::Storage&)>;
// OpenDriver over a configuration whose credentials box opens first.
std::function<base::Result<storage::DriverPtr>(const base::Context&, std::string_view, std::string_view)>
SealedDriverOpener(secretbox::Box box);
// Opens a storage's sealed credentials with box and, for a storage of a
// tenant (not the platform's own), lets its driver connect only to
// addresses the outbound guard allows.
StorageOpenFunc StorageOpener(std::shared_ptr<db::Store> store, secretbox::Box box);
// Whether the storage belongs to a tenant other than the platform's own.
bool TenantStorage(const base::Context& ctx, db::Store& store, int64_t storage_id);

// What replication supplies to wrap a storage's driver: the folder on the
// target, the failure recorder and notifier, and the replicated driver in
// the shape its primary allows. Absent in builds without replication.
class ReplicaWrapper {
 public:
  virtual ~ReplicaWrapper() = default;
  virtual base::Result<storage::DriverPtr> Wrap(const base::Context& ctx, const model::Storage& st,
                                                const model::ReplicationTarget& target, storage::DriverPtr primary,
                                                storage::DriverPtr replica) = 0;
};

// A storage's replicated driver as the replication service sees it.
struct ReplicaLink {
  int64_t StorageID = 0;
  int64_t TargetID = 0;
  storage::DriverPtr Driver;
};

class StorageCache {
 public:
  using Attach = std::function<void(int64_t, const storage::DriverPtr&)>;
  using Opener = std::function<base::Result<storage::DriverPtr>(const base::Context&, std::string_view,
                                                                std::string_view)>;

  // root lives as long as the drivers; wrapper and attach may be null.
  StorageCache(base::Context root, std::shared_ptr<db::Store> store, std::shared_ptr<ReplicaWrapper> wrapper,
               Attach attach, Opener open = OpenDriver);

  // Opens storages (not replication targets) with open rather than the
  // opener the cache was made with. Set before the first use.
  void SetStorageOpener(StorageOpenFunc open) { openStorage_ = std::move(open); }
  // The storage's driver, opened on first use.
  base::Result<storage::DriverPtr> Resolve(int64_t id);
  // Drops and closes the cached driver.
  void Forget(int64_t id);
  // Ids (ascending) whose cached driver fans out to target.
  std::vector<int64_t> OnTarget(int64_t target);
  // The replicated driver of a storage linked to an enabled target.
  base::Result<ReplicaLink> Replicated(const base::Context& ctx, int64_t id);
  // Stops the fan-outs of every cached replicated driver, waiting at most
  // limit.
  void StopAll(base::Duration limit);
  // The vault finder every access set built over these drivers asks (none
  // while vaults are off). Set before serving.
  void AttachVaults(std::shared_ptr<acl::VaultFinder> vaults) { vaults_ = std::move(vaults); }
  const std::shared_ptr<acl::VaultFinder>& Vaults() const { return vaults_; }

 private:
  struct Entry {
    storage::DriverPtr drv;
    int64_t targetID = 0;
  };
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<storage::DriverPtr> result = base::Fail(base::Error("storage cache: not built"));
  };
  struct Built {
    storage::DriverPtr drv;
    int64_t targetID = 0;
  };
  base::Result<Built> build(int64_t id);

  base::Context ctx_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<ReplicaWrapper> wrapper_;
  Attach attach_;
  Opener open_;
  StorageOpenFunc openStorage_;
  std::shared_mutex mu_;
  std::map<int64_t, Entry> entries_;
  std::map<int64_t, std::shared_ptr<Flight>> flights_;
  std::shared_ptr<acl::VaultFinder> vaults_;
};

// An access-set resolver over store (its permission loader) whose sets
// judge a path by where its links lead, through the cache's drivers: the
// one every door's access sets come from. It asks the cache's vault finder
// when one is attached.
std::shared_ptr<acl::Resolver> LinkedACL(const std::shared_ptr<db::Store>& store,
                                         std::shared_ptr<StorageCache> storages);

// Gives the cache the vault finder over store and its drivers, and has the
// finder forget a key file's verdict whenever hooks announce its write.
void AttachVaultFinder(const std::shared_ptr<db::Store>& store, const std::shared_ptr<StorageCache>& storages,
                       writehook::Hooks& hooks);

// Opens the driver of every enabled storage, so they are ready before the
// first request; a storage that cannot be opened is logged and tried again
// on its first use.
void OpenEnabledStorages(const base::Context& ctx, db::StoragesStore& store, StorageCache& cache);

// Starts or restarts a storage's initial copy on its target (replication).
class InitialCopier {
 public:
  virtual ~InitialCopier() = default;
  virtual base::Status SyncInitialCopy(const base::Context& ctx, int64_t storageID, bool restart) = 0;
};

// The hooks the storage administration calls; cache and svc may be null.
struct ReplicaLinks {
  std::shared_ptr<StorageCache> cache;
  std::shared_ptr<InitialCopier> svc;

  void StorageLinkChanged(const base::Context& ctx, int64_t storageID) const;
  void FolderChanged(const base::Context& ctx, int64_t storageID) const;
  void TargetChanged(const base::Context& ctx, int64_t targetID, const std::vector<int64_t>& storageIDs,
                     bool restart) const;
};

}  // namespace tavmo::server
