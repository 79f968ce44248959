// The server record: every service of the process, built once by New in a
// fixed order and run by Start until the root context ends.
//
// New opens and migrates the catalogue, settles the start-up settings and
// builds the router and the HTTP server; it listens on nothing. Start
// serves HTTP and, when the root context ends, stops everything in order.
// Services that this build does not have yet are absent: New logs one
// line naming them and Start and the shutdown skip them.
//
// Thread safety: New and Start run on the main thread, one after the
// other; the accessors may be called from any thread between them and
// while Start serves (they only read members New set). The shutdown runs
// on Start's thread after the root context ended: it stops the listeners
// and waits for every thread it owns (tasks_, opsRun_) before the services
// those threads use go away.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "edge/config/config.h"
#include "catalogue/db/database.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_types.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"
#include "edge/returnto/returnto.h"
#include "kit/secretbox/secretbox.h"
#include "access/e2epolicy/requests.h"
#include "content/e2e/escrow.h"
#include "content/notify/service.h"
#include "content/realtime/changelog.h"
#include "content/realtime/hub.h"
#include "content/search/disk_index.h"
#include "content/thumb/refresher.h"
#include "content/thumb/thumbnailer.h"
#include "server/thumb_backfill.h"

namespace tavmo::officeengine {
class Runner;
}
namespace tavmo::pluginreq {
class Service;
}
namespace tavmo::assoc {
class Service;
}

namespace tavmo::http {
class Server;
struct ServerOptions;
}

namespace tavmo::external {
class Resolver;
}
namespace tavmo::handlers::assistant {
class Assistant;
}
namespace tavmo::capability {
class Service;
}

namespace tavmo::antivirus {
class AntivirusScanner;
class Watch;
}
namespace tavmo::filebody {
class Resolver;
}

namespace tavmo::replica {
class RulesReloader;
class Service;
class CronScheduler;
}

namespace tavmo::ops {
class Service;
}
namespace tavmo::sharezip {
class Warmer;
}
namespace tavmo::mailer {
class Service;
}
namespace tavmo::queue {
class Driver;
class Pool;
}
namespace tavmo::sync {
class Worker;
class SizeRefresher;
}
namespace tavmo::protocolauth {
class Resolver;
}
namespace tavmo::owntls {
class OwnTLS;
}
namespace tavmo::tenantdomain {
class DomainService;
}

namespace tavmo::db {
class Driver;
}

namespace tavmo::coedit {
class Relay;
}

namespace tavmo::update {
class Service;
}

namespace tavmo::appstore {
class Service;
}

namespace tavmo::storageplugin {
class Manager;
}

namespace tavmo::runtime {
class Registry;
}

namespace tavmo::appdata {
class Store;
}

namespace tavmo::server {

class officeBackends;

class StorageCache;
class ProtocolServers;
struct History;
struct Security;
struct Uploads;

// Where written files are handed to the antivirus scan job.
struct AntivirusHooks {
  std::function<void(const base::Context&, const model::Node&)> Scan, AfterSave;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The catalogue store every service uses.
  db::Store* Store() const { return store_.get(); }
  const config::Config& Config() const { return cfg_; }
  const http::Handler& Handler() const { return handler_; }
  // The HTTP handlers the router reaches, by action, with the record of
  // the actions its routes asked for.
  const routes::HandlerSet& Handlers() const { return handlers_; }
  // Every storage's driver, by storage id.
  StorageCache* Storages() const { return storages_.get(); }
  // Every node's bytes: staging, the file cache or the storage.
  filebody::Resolver* Bodies() const { return bodies_.get(); }
  // Kept versions and the trash.
  server::History* History() const { return history_.get(); }
  // The queue of long file operations and its runner.
  ops::Service* Ops() const { return ops_.get(); }
  // The catalogue sync of every enabled storage.
  sync::Worker* Sync() const { return sync_.get(); }
  // The app store client; null while app plug-ins are off.
  appstore::Service* AppStore() const { return appStore_.get(); }

  // Serves until the root context ends, then runs the stop order. Returns
  // a listener failure at once, success after an orderly shutdown.
  base::Status Start(const base::Context& root);

  // Draws the missing thumbnails of the chosen storages, or those the
  // options ask to redo; the counts are filled whatever the failure
  // (ErrCatalogueNotReady: some storages were refused, the others done).
  std::pair<BackfillStats, base::Status> BackfillThumbs(const base::Context& ctx, const BackfillOptions& opts);
  // How many files BackfillThumbs would draw (storages it would refuse
  // left out); nothing is read or drawn.
  base::Result<int64_t> CountBackfill(const base::Context& ctx, const BackfillOptions& opts);
  // The file operations' thumbnail repairs over this server's backfill.
  std::shared_ptr<ops::ThumbRepairer> ThumbRepairs();

 private:
  friend base::Result<std::unique_ptr<Server>> New(const base::Context& root, config::Config cfg);
  Server() = default;
  // The steps of New, in their order. A step that fails fails the start.
  // Binds the HTTP listener (serving waits for Start) and settles the
  // addresses derived from its port.
  base::Status bindHTTP(const base::Context& root, config::Config& cfg);
  // Opens and migrates the catalogue, and builds the store every service
  // uses.
  base::Status openCatalogue(const base::Context& root, const config::Config& cfg);
  // Pins the installation's escrow key at the first start and refuses a
  // start whose environment names another key (content/e2e/escrow.h);
  // runs before the listener opens, so a refused start serves nothing.
  base::Status pinInstallation(const base::Context& root, const config::Config& cfg);
  // The one encryption policy service and the request service over it.
  void buildEncryptionPolicy(const config::Config& cfg);
  // Registers the storage and sign-in drivers.
  void registerDrivers(const config::Config& cfg);
  // The secret box of the configured secret key (sealed storage
  // credentials are opened with it from the first driver on).
  base::Status openSecretBox(const config::Config& cfg);
  // The storage plug-in manager, unless plug-ins are off: loaded, and
  // given up to 10 seconds for the plug-ins to come up, before the
  // storages open their drivers. A failed load leaves it out.
  void startPlugins(const base::Context& root, const config::Config& cfg);
  // The apps' data store, when app plug-ins are on; a store that cannot
  // be opened stops the start.
  base::Status openAppData(const base::Context& root, const config::Config& cfg);
  // The plug-ins' range judge and announcements, and their daily check.
  void startPluginUpdates(const base::Context& root, const config::Config& cfg);
  void startApps(const base::Context& root, const config::Config& cfg);
  // The storages, file bodies, history, change chain, file operations, job
  // queue and sync worker.
  base::Status startFileServices(const base::Context& root, const config::Config& cfg);
  // Opens the search index when search is on; a failure is logged and the
  // server searches the catalogue instead.
  void openSearchIndex(const base::Context& root, const config::Config& cfg);
  // Gives the index its extraction slots and memory budget, and rebuilds
  // a stale one in the background when the setting allows.
  void startSearchIndex(const base::Context& root, const config::Config& cfg);
  // Settles the path changes a crash cut off from their catalogue rows.
  void repairInterruptedMoves(const base::Context& root, const std::string& serverID);
  // Overlays the stored instance settings onto cfg and checks the TLS mode.
  base::Status settleStartSettings(const base::Context& root, config::Config& cfg);
  // The login guard, the trusted proxies and the sealing of secrets older
  // versions stored in the clear.
  base::Status startSecurity(const base::Context& root, const config::Config& cfg);
  // Logs what this build lacks and what the start found.
  void logStartState(const base::Context& root, const config::Config& cfg);
  void logOfficeState(const base::Context& root);
  // The HTTP handlers, the router and the protocol servers.
  base::Status buildRouter(const base::Context& root, const config::Config& cfg);
  // The replica service, its queue handlers and its report schedule.
  void startReplicaService(const std::string& serverID);
  void shutdown();
  std::pair<BackfillStats, base::Status> backfill(const base::Context& ctx, const BackfillOptions& opts,
                                                  bool count_only);
  // One backfill of every enabled storage 2 seconds after start.
  void bootBackfill(const base::Context& root);
  void closeCatalogue();
  void serveOwnTLS(const base::Context& root, const http::ServerOptions& main);
  // The scan job and its entry points; empty hooks when nothing is scanned.
  AntivirusHooks startAntivirus(const base::Context& root, const config::Config& cfg);

  // The external-service rows' shared reader and the capability
  // inventory, built once the catalogue is open.
  void startInventory(const config::Config& cfg);
  // The inventory read once the rows are seeded; then the storages join it.
  void settleInventory(const base::Context& root);

  config::Config cfg_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<external::Resolver> external_;
  std::shared_ptr<capability::Service> caps_;
  std::unique_ptr<Security> security_;
  db::Database catalogue_;
  secretbox::Box box_;
  std::shared_ptr<returnto::Origins> returnOrigins_;
  bool tenantLockout_ = false;
  // The data directory held the running mark of a process that did not
  // stop cleanly (server/unclean_stop.h).
  bool uncleanStop_ = false;
  // The escrow key the environment names (pinned), when escrow is on.
  std::optional<e2e::EscrowKey> escrow_;
  std::shared_ptr<StorageCache> storages_;
  // Re-reads the replication rules of every replicated driver.
  std::shared_ptr<replica::RulesReloader> replicaRules_;
  // Initial copies, retries, reconciliation and the report, and the
  // report's schedule.
  std::shared_ptr<replica::Service> replicaSvc_;
  std::shared_ptr<replica::CronScheduler> replicaCron_;
  std::shared_ptr<filebody::Resolver> bodies_;
  // Null while thumbnails are off.
  std::shared_ptr<thumb::Thumbnailer> thumbs_;
  // Draws due thumbnails of listed and synced files again; null while
  // thumbnails are off.
  std::shared_ptr<thumb::Refresher> thumbRefresh_;
  // The office back ends, the thumbnail pipeline's office drawer (set
  // while thumbnails are drawn).
  std::shared_ptr<officeBackends> office_;
  // Runs the office engines apps bring (set with the app registry).
  std::shared_ptr<officeengine::Runner> engineRunner_;
  // Which handlers open files, draw thumbnails and run office work (set
  // with the app registry).
  std::shared_ptr<assoc::Service> assoc_;
  std::unique_ptr<server::History> history_;
  std::shared_ptr<ops::Service> ops_;
  std::thread opsRun_;
  std::shared_ptr<handlers::assistant::Assistant> assistant_;
  std::unique_ptr<Uploads> uploads_;
  std::shared_ptr<queue::Driver> queue_;
  // The general pool of queued jobs; absent without a queue.
  std::unique_ptr<queue::Pool> qpool_;
  // The content-index jobs' own pool; absent without a queue or index.
  std::unique_ptr<queue::Pool> contentPool_;
  std::unique_ptr<sync::Worker> sync_;
  // The change chain: the change log first, then what it passes changes on to.
  std::shared_ptr<realtime::ChangeLog> changes_;
  std::shared_ptr<realtime::Emitter> emitter_;
  std::shared_ptr<sync::SizeRefresher> sizes_;
  // The realtime hub at the end of the chain, and the one timer thread of
  // its coalescing windows and debounces.
  std::shared_ptr<realtime::Scheduler> realtimeTimers_;
  std::shared_ptr<realtime::Hub> hub_;
  // The co-editing relay; null while co-editing is off.
  std::shared_ptr<coedit::Relay> coedit_;
  // The app store client; null while app plug-ins are off.
  std::shared_ptr<appstore::Service> appStore_;
  // The storage plug-ins; null while they are off.
  std::shared_ptr<storageplugin::Manager> plugins_;
  // The apps' own records; null while app plug-ins are off.
  std::shared_ptr<appdata::Store> appData_;
  // The installed apps; none when app plug-ins are off or did not start.
  std::shared_ptr<runtime::Registry> apps_;
  // Why the registry did not start; empty when it did or apps are off.
  std::string appsError_;
  http::Handler handler_;
  routes::HandlerSet handlers_;
  std::function<bool(std::string_view, std::string_view)> bodyRoutes_;
  std::function<bool(std::string_view, std::string_view, const http::Headers&)> inlineRoutes_;
  // The main listener's options, which the own-TLS listener shares.
  std::unique_ptr<http::ServerOptions> httpOptions_;
  std::unique_ptr<http::Server> srv_;
  std::unique_ptr<owntls::OwnTLS> ownTLS_;
  std::shared_ptr<protocolauth::Resolver> protocols_;
  std::unique_ptr<ProtocolServers> protocolServers_;
  std::shared_ptr<sharezip::Warmer> shareZips_;
  // The search index; null when search is off or it did not open.
  std::shared_ptr<search::DiskIndex> index_;
  std::shared_ptr<mailer::Service> mail_;
  std::function<void()> stopFileEvents_;
  // Null when notifications are off.
  std::shared_ptr<notify::Notifications> notify_;
  // The one end-to-end encryption policy of every door and handler, and
  // the encryption requests over it (their hourly sweep runs from Start).
  std::shared_ptr<e2epolicy::Service> e2ePolicy_;
  std::shared_ptr<e2epolicy::Requests> e2eRequests_;
  // Plug-in requests; their hourly sweep runs from Start.
  std::shared_ptr<pluginreq::Service> pluginRequests_;
  // Null while nothing is scanned.
  std::shared_ptr<antivirus::AntivirusScanner> av_;
  // Whether the scanner answers, judged while the server runs.
  std::shared_ptr<antivirus::Watch> avWatch_;
  // Releases: checked on a schedule while checking is on.
  std::shared_ptr<update::Service> updates_;
  // Tenants' own domains: added and checked on request, swept every 6
  // hours in a multi-tenant install with a tenant domain.
  std::shared_ptr<tenantdomain::DomainService> domains_;
  base::TaskGroup tasks_;
};

// Registers the built-in storage drivers (any number of times); with cfg
// they also get their folders in its data directory.
void RegisterStorageDrivers(const config::Config* cfg);

// Builds the server. Fails for the data directory, the catalogue driver,
// database and migrations, the TLS mode and the secret key; every other
// problem is logged and its feature is off.
base::Result<std::unique_ptr<Server>> New(const base::Context& root, config::Config cfg);

}  // namespace tavmo::server
