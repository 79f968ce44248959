// Storage administration under /api/admin: listing, reading, creating,
// changing, ordering and deleting storages of every driver, the advice on
// sync intervals, the driver list the storage form is drawn from, and the
// sync runs of every storage.
//
// Every answer carries storages masked: a non-blank credential reads
// "***". With a secret box that has a key, credentials are kept sealed in
// the catalogue and opened only where drivers are built. A change of a
// storage's driver settings, sync mode, interval or enabled flag stops
// its syncing and starts it again when it is still enabled.
//
// A tenant's administrator (a confined caller) reaches only its tenant's
// storages and may add only storages on remote servers whose addresses
// are public: a storage on this server's own disk, a configuration naming
// files of this server, replication and roles need the platform's own
// tenant. Nobody may make the server's data folder, a folder inside it or
// one holding it a storage.
//
// The records are built once at start and only read afterwards; their
// operations run on many request threads at once and keep nothing between
// requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "httpapi/routes/handler_set.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/handler.h"

namespace tavmo::sync {
class Worker;
}

namespace tavmo::handlers::storagesadmin {

class Storages {
 public:
  // The tenant-confining store: ListStorages gives a confined caller its
  // tenant's storages only.
  std::shared_ptr<db::Store> Store;
  // The catalogue sync worker; null: nothing is started or stopped.
  sync::Worker* Worker = nullptr;
  // Drops the cached driver of a storage; may be empty.
  std::function<void(int64_t storage_id)> ForgetStorage;
  // Tells replication a storage's replication target changed; may be empty.
  std::function<void(const base::Context&, int64_t storage_id)> StorageLinkChanged;
  // Seals credentials at rest; a box without a key stores them as typed.
  secretbox::Box Box;
  // The server's data folder (never a storage, nor inside or around one).
  std::string DataDir;
  // A public demo: no storage of another backend or of the server's disk.
  bool DemoMode = false;
  // Refuses an address a tenant's storage may not connect to (loopback,
  // private and special addresses); empty: every address passes.
  storage::DialGuard TenantGuard;

  // GET /api/admin/storages[?role=&stats=none].
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/storages/{id}.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/storages.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/storages/{id}.
  void Update(http::ResponseWriter& w, http::Request& r) const;
  // PUT /api/admin/storages/order {"ids": [...]}.
  void SetOrder(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/admin/storages/{id}.
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/storages/interval-advice?mode=&driver=&interval_s= and
  // GET /api/admin/storages/{id}/interval-advice?mode=&interval_s=.
  void IntervalAdvice(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The checks every saved configuration passes, in order; false after
  // answering. saved is the record before a change (none on create).
  bool checkConfig(http::ResponseWriter& w, http::Request& r, model::Storage& st, const model::Storage* saved) const;
  // Restarts the storage's syncing and drops its driver after a saved
  // change that touches them.
  void applyLive(const base::Context& ctx, const model::Storage& before, const model::Storage& after) const;
  void startSyncing(const model::Storage& st) const;
  base::Result<std::string> openedConfig(const model::Storage& st) const;
};

// The sync runs of every storage, for the monitoring pages.
class SyncAdmin {
 public:
  std::shared_ptr<db::Store> Store;

  // GET /api/admin/sync-runs[?storage_id=&status=&limit=&offset=].
  void List(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/sync-runs/{id}.
  void Detail(http::ResponseWriter& w, http::Request& r) const;
};

// The registered storage drivers with their configuration fields.
class StorageDrivers {
 public:
  // GET /api/admin/storage-drivers.
  void List(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "Storages.List", "Storages.Get", "Storages.Create",
// "Storages.Update", "Storages.SetOrder", "Storages.Delete",
// "Storages.IntervalAdvice", "SyncAdmin.List", "SyncAdmin.Detail" and
// "StorageDrivers.List".
void RegisterStorages(routes::HandlerSet& set, std::shared_ptr<const Storages> storages,
                      std::shared_ptr<const SyncAdmin> runs);

}  // namespace tavmo::handlers::storagesadmin
