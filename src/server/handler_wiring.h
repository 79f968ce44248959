// Handler construction: the one place where the server builds the HTTP
// handler records that exist, the values several of them share (tenant
// addresses, the shell brander, the access-set resolver), registers their
// operations by action for the route tables and ties running services
// together (the file manager and file operations, the write path's
// overwrite guard).
//
// Runs once in New, before the router is built; what it sets on
// process-wide hooks is set before the first request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "httpapi/routes/router.h"
#include "signin/authsetup/methods_live.h"
#include "base/context.h"
#include "base/log.h"
#include "content/e2e/escrow.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "content/filebody/filebody.h"
#include "signin/loginguard/loginguard.h"
#include "files/ops/service.h"
#include "files/stagedupload/stagedupload.h"
#include "backends/queue/driver.h"
#include "protocols/protocolauth/protocolauth.h"
#include "kit/secretbox/secretbox.h"
#include "content/realtime/changelog.h"
#include "content/realtime/hub.h"
#include "content/notify/service.h"
#include "content/search/disk_index.h"
#include "content/thumb/refresher.h"
#include "content/thumb/thumbnailer.h"
#include "content/writehook/writehook.h"

namespace tavmo::update {
class Service;
}
namespace tavmo::pluginreq {
class Service;
}
namespace tavmo::assoc {
class Service;
}
namespace tavmo::e2epolicy {
class Service;
class Requests;
}
namespace tavmo::external {
class Resolver;
}
namespace tavmo::capability {
class Service;
}
namespace tavmo::replica {
class Service;
class CronScheduler;
class RulesReloader;
}
namespace tavmo::mailer {
class Service;
}
namespace tavmo::templates {
class Renderer;
}
namespace tavmo::sharezip {
class Warmer;
}
namespace tavmo::sync {
class Worker;
}
namespace tavmo::coedit {
class Relay;
}
namespace tavmo::space {
class Service;
}
namespace tavmo::handlers::assistant {
class Assistant;
}
namespace tavmo::onlyoffice {
class Service;
}
namespace tavmo::storageplugin {
class Manager;
}
namespace tavmo::appstore {
class Service;
}
namespace tavmo::tenantdomain {
class DomainService;
}
namespace tavmo::runtime {
class Registry;
}

namespace tavmo::server {

class StorageCache;
struct History;

// The running services handlers are built from; absent ones are null and
// leave their wiring out.
struct HandlerServices {
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<StorageCache> Storages;
  std::shared_ptr<filebody::Resolver> Bodies;
  std::shared_ptr<ops::Service> Ops;
  std::shared_ptr<stagedupload::Service> Staged;
  std::shared_ptr<queue::Driver> Queue;
  // Free-space figures of storages, for the protocols.
  std::shared_ptr<space::Service> Space;
  History* Kept = nullptr;  // versions and trash
  std::shared_ptr<realtime::ChangeLog> Changes;
  // The realtime hub behind live pages and sync watches.
  std::shared_ptr<realtime::Hub> Hub;
  // The co-editing relay; null while editing together is off.
  std::shared_ptr<coedit::Relay> CoEdit;
  // The search index; null without one (searches use the catalogue).
  std::shared_ptr<search::DiskIndex> Index;
  // Serves the file manager's questions about lazily catalogued storages.
  sync::Worker* Sync = nullptr;
  std::shared_ptr<loginguard::Guard> Guard;
  secretbox::Box Box;
  std::vector<authsetup::Entry> EnvEntries;
  // Null when notifications are off.
  std::shared_ptr<notify::Notifications> Notify;
  // Null while thumbnails are off.
  std::shared_ptr<thumb::Thumbnailer> Thumbs;
  // Draws due thumbnails of listed files again; null while thumbnails are
  // off.
  std::shared_ptr<thumb::Refresher> ThumbRefresh;
  // Hand written files and saves to the antivirus scan; empty while
  // nothing is scanned.
  std::function<void(const base::Context&, const model::Node&)> AVScan, AVSaveScan;
  // Replication: initial copies, retries and the report; the report's
  // schedule; the rules every replicated driver follows.
  std::shared_ptr<replica::Service> Replica;
  std::shared_ptr<replica::CronScheduler> ReplicaCron;
  std::shared_ptr<replica::RulesReloader> ReplicaRules;
  // The storage plug-ins; null while they are off.
  std::shared_ptr<storageplugin::Manager> Plugins;
  // The plug-in install requests.
  std::shared_ptr<pluginreq::Service> PluginRequests;
  // The one cached reader of the external-service rows, and the
  // capability inventory.
  std::shared_ptr<external::Resolver> External;
  std::shared_ptr<capability::Service> Capabilities;
  // The app store client; null while apps are off.
  std::shared_ptr<appstore::Service> AppStore;
  // The installed apps; null while apps are off.
  std::shared_ptr<runtime::Registry> Apps;
  // Why the registry did not start; empty when it did or apps are off.
  std::string AppsError;
  // The file-type choices.
  std::shared_ptr<assoc::Service> Assoc;
  // The one end-to-end encryption policy every door and handler applies,
  // and the encryption requests over it.
  std::shared_ptr<e2epolicy::Service> E2EPolicy;
  std::shared_ptr<e2epolicy::Requests> E2ERequests;
  // Adds and checks tenants' own domains.
  std::shared_ptr<tenantdomain::DomainService> Domains;
  // The installation's escrow key resolved at start; none without one.
  std::optional<e2e::EscrowKey> Escrow;
  // Release checks and self-update.
  std::shared_ptr<update::Service> Updates;
};

// What handler construction built that the server runs beside the router.
struct BuiltHandlers {
  std::shared_ptr<authsetup::Live> SignIn;
  // The one protocol credential resolver of every file protocol.
  std::shared_ptr<protocolauth::Resolver> Protocols;
  // Keeps the archives of active folder shares built once started.
  std::shared_ptr<sharezip::Warmer> ShareZips;
  // The SMTP mailer; the server proves its settings at start and every
  // five minutes.
  std::shared_ptr<mailer::Service> Mail;
  // The renderer of mails and public pages.
  std::shared_ptr<templates::Renderer> Templates;
  // Sends the queued file events and refuses later ones; the server calls
  // it before it stops the notification service. Empty when notifications
  // are off.
  std::function<void()> StopFileEvents;
  // The document-server service; the sign-in guard's tick sweeps its
  // editing-session records.
  std::shared_ptr<onlyoffice::Service> Office;
  // The file manager's assistant; the server runs its retention task.
  std::shared_ptr<handlers::assistant::Assistant> Assistant;
};

// Builds and registers every handler record in deps.Handlers, and fills
// deps' route guards, branding and frame sources. Fails when the sign-in
// methods cannot be built.
base::Result<BuiltHandlers> buildHandlers(const base::Context& root, const config::Config& cfg,
                                          const HandlerServices& services, routes::Deps& deps, writehook::Hooks& hooks);

// The overwrite guard the write path gets from the version service's
// guard (empty without a version service): none when versions on overwrite
// are off; with fail-open, a failing snapshot is logged and the overwrite
// goes ahead. Logs the start-up warnings of both switches.
std::optional<writehook::OverwriteGuard> overwriteGuardFor(const config::Config& cfg, writehook::OverwriteGuard versions,
                                                           const base::Logger& log);

}  // namespace tavmo::server
