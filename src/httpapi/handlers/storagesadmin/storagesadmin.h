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
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"
#include "backends/storageplugin/conformance.h"
#include "backends/storageplugin/protocol.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "httpapi/routes/handler_set.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/handler.h"

namespace tavmo::sync {
class Worker;
}

namespace tavmo::handlers::storagesadmin {

// The storage plug-ins as the storage form meets them, filled by the
// server from its plug-in manager.
struct PluginDrivers {
  // The capabilities the running plug-in serving a driver declared; none
  // while no plug-in runs it.
  std::function<std::optional<storageplugin::Capabilities>(std::string_view driver)> CapabilitiesFor;
  // "off" (a storage is saved unprobed), "warn" (a failed probe is saved
  // and reported) or "enforce" (a failed probe refuses it).
  std::function<std::string()> ConformanceMode;
};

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
  // None while storage plug-ins are off: a storage on a plug-in driver is
  // refused.
  std::optional<PluginDrivers> Plugins;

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
  // POST /api/admin/storages/{id}/sync[?path=]: a full sync in the
  // background (6 hours at most), or the rescan of one folder while the
  // request waits (10 minutes at most, not stopped when the client goes).
  void TriggerSync(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The checks every saved configuration passes, in order; false after
  // answering. saved is the record before a change (none on create). A
  // storage on a plug-in driver is probed by the conformance mode; the
  // report goes to conformance.
  bool checkConfig(http::ResponseWriter& w, http::Request& r, model::Storage& st, const model::Storage* saved,
                   std::optional<storageplugin::Report>& conformance) const;
  // The plug-in driver's probes of st's configuration: a refusal's text, or
  // none; the report when the probes ran.
  std::optional<std::string> verifyPluginStorage(const base::Context& ctx, const model::Storage& st,
                                                 const storageplugin::Capabilities& caps,
                                                 std::optional<storageplugin::Report>& conformance) const;
  // Restarts the storage's syncing and drops its driver after a saved
  // change that touches them.
  void applyLive(const base::Context& ctx, const model::Storage& before, const model::Storage& after) const;
  void startSyncing(const model::Storage& st) const;
  void rescanFolder(http::ResponseWriter& w, http::Request& r, int64_t id, const std::string& path) const;
  base::Result<std::string> openedConfig(const model::Storage& st) const;
};

// Trying a configuration before it is saved (test), looking at the folders
// under a backend's root to pick one (discovery), and the recent sync runs
// and open sync conflicts (drift) of one storage.
//
// A probe builds a driver of its own, initialises it and lists the root
// under a limit of 10 seconds; its connection is closed on a thread of its
// own after the answer, with a bounded number of closes pending at once.
// A tenant's administrator probes only remote servers with public
// addresses, as for saving; answers carry the driver's error text, never
// the configuration's values.
class StoragesAdmin {
 public:
  // The tenant-confining store.
  std::shared_ptr<db::Store> Store;
  // Opens the saved storage's sealed credentials.
  secretbox::Box Box;
  // Refuses addresses a tenant's probe may not reach; empty: none refused.
  storage::DialGuard TenantGuard;

  // POST /api/admin/storages/test {"driver", "config", "id"}.
  void Test(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/storages/discover {"driver", "config", "id"}.
  void Discover(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/storages/{id}/sync-runs[?limit=].
  void SyncRuns(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/admin/storages/{id}/drift[?limit=].
  void Drift(http::ResponseWriter& w, http::Request& r) const;
};

// The value for a root-folder field that makes the folder name under base
// the root: base without surrounding spaces and trailing separators, then
// a backslash when base uses only backslashes, else "/", then name; name alone
// for an empty base.
std::string childRoot(std::string_view base, std::string_view name);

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
// "Storages.IntervalAdvice", "Storages.TriggerSync", "StoragesAdmin.Test",
// "StoragesAdmin.Discover", "StoragesAdmin.SyncRuns",
// "StoragesAdmin.Drift", "SyncAdmin.List", "SyncAdmin.Detail" and
// "StorageDrivers.List".
void RegisterStorages(routes::HandlerSet& set, std::shared_ptr<const Storages> storages,
                      std::shared_ptr<const StoragesAdmin> probes, std::shared_ptr<const SyncAdmin> runs);

}  // namespace tavmo::handlers::storagesadmin
