#include "server/server.h"

#include "content/antivirus/watch.h"
#include "content/appstore/buildgate.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "access/e2epolicy/e2epolicy.h"
#include "access/e2epolicy/requests.h"
#include "catalogue/tenancy/tenancy.h"
#include "content/notify/event.h"
#include "content/notify/notices.h"
#include "content/mailer/mailer.h"
#include "content/officesave/beside.h"
#include "files/callerfs/freename.h"
#include "server/app_data.h"
#include "server/notify_mail.h"
#include "server/updates.h"
#include "httpapi/routes/router.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/drivers/ldap/ldap.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/pam/pam.h"
#include "signin/auth/drivers/windows/windows.h"
#include "signin/auth/drivers/proxyheader/proxyheader.h"
#include "signin/auth/token_guards.h"
#include "signin/authsetup/factory.h"
#include "base/cpus.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/appmanifest/ranges.h"
#include "kit/version/version.h"
#include "edge/clientip/auto.h"
#include "edge/clientip/clientip.h"
#include "apps/runtime/locks.h"
#include "apps/runtime/registry.h"
#include "apps/pluginreq/pluginreq.h"
#include "apps/runtime/thumbs.h"
#include "catalogue/db/drivers/mysql/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "catalogue/db/sealed_secrets.h"
#include "catalogue/db/tenant_hosts.h"
#include "edge/dbsetting/dbsetting.h"
#include "httpapi/handlers/authapi/captcha_handlers.h"
#include "httpapi/handlers/kit/notices.h"
#include "httpapi/handlers/authapi/wiring.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "catalogue/identity/identity.h"
#include "catalogue/identitystore/identitystore.h"
#include "catalogue/db/signin_watch.h"
#include "catalogue/signincache/signincache.h"
#include "edge/instancesettings/instancesettings.h"
#include "lib/http/server.h"
#include "server/listeners.h"
#include "server/replica_drivers.h"
#include "backends/replica/cron.h"
#include "backends/replica/service.h"
#include "backends/storage/registry.h"
#include "backends/storage/replicated.h"
#include "httpapi/owntls/owntls.h"
#include "httpapi/tenantdomain/tenantdomain.h"
#include "server/tenant_domains.h"
#include "httpapi/metrics/metrics.h"
#include "access/perm/loader.h"
#include "access/perm/upgrade.h"
#include "content/quota/quota.h"
#include "content/quotastore/quotastore.h"
#include "content/sharezip/cache.h"
#include "content/svgwasm/svgwasm.h"
#include "content/writepath/writepath.h"
#include "httpapi/requestauth/requestauth.h"
#include "server/bodies.h"
#include "server/app_routes.h"
#include "server/app_store.h"
#include "server/coedit_relay.h"
#include "content/officeengine/runner.h"
#include "server/office_backends.h"
#include "server/assoc_wiring.h"
#include "server/ops.h"
#include "server/protocol_servers.h"
#include "server/external.h"
#include "content/capability/capability.h"
#include "content/external/external.h"
#include "server/firstrun.h"
#include "server/handler_wiring.h"
#include "httpapi/handlers/assistant/chat.h"
#include "server/history.h"
#include "server/jobqueue.h"
#include "server/security_start.h"
#include "content/onlyoffice/service.h"
#include "server/content_index.h"
#include "server/seed.h"
#include "server/server_id.h"
#include "server/start_logs.h"
#include "content/enginebin/enginebin.h"
#include "server/storage_cache.h"
#include "server/uploads.h"
#include "edge/srvtext/srvtext.h"
#include "backends/storage/drivers/ftp/ftp.h"
#include "backends/storage/drivers/sftp/sftp.h"
#include "backends/storage/drivers/smb/smb.h"
#include "backends/storage/drivers/local/local.h"
#include "backends/storage/drivers/s3/s3.h"
#include "backends/storage/drivers/webdav/webdav.h"
#include "backends/storageplugin/manager.h"
#include "catalogue/db/store.h"
#include "server/plugin_updates.h"
#include "httpapi/metrics/plugin_ops.h"
#include "content/space/space.h"
#include "content/sync/foldersize.h"
#include "content/sync/sizerefresh.h"
#include "content/sync/worker.h"
#include "server/unclean_stop.h"
#include "httpapi/tokenguards/tokenguards.h"
#include "httpapi/webapp/branding_source.h"
#include "httpapi/webapp/tree.h"
#include "protocols/s3/answers.h"

namespace tavmo::server {

namespace {

base::Logger Log() { return base::DefaultLogger(); }

// The thumbnail refresher's queue and its drawing workers.
constexpr int kThumbQueue = 4096;
constexpr int kThumbWorkers = 2;

// Services the server record holds that this build does not have yet; each
// is absent, so Start and the stop order skip it.
constexpr std::string_view kAbsent[] = {
    "tenancy mode",
    "app plug-ins",
    "office engines",
};

// TAVMO_THUMB_BACKFILL_ON_BOOT asks for one backfill at start.
bool backfillOnBoot() {
  const char* v = std::getenv("TAVMO_THUMB_BACKFILL_ON_BOOT");
  if (v == nullptr) return false;
  std::string w = base::ToLower(base::TrimSpace(v));
  return w == "once" || w == "true" || w == "1";
}

// TAVMO_TEST_WEBHOOK_LOOPBACK=1 lets webhook targets reach this machine's
// loopback addresses, for the receivers tests start. It is no setting of
// the configuration (no file or option sets it) and holds only for a
// server that listens on loopback alone and has no public address.
bool webhookLoopbackForTests(const config::Config& cfg) {
  const char* v = std::getenv("TAVMO_TEST_WEBHOOK_LOOPBACK");
  if (v == nullptr || base::TrimSpace(v) != "1") return false;
  if (cfg.PublicURLSet || !config::ListensOnLoopback(cfg)) {
    Log().Warn("TAVMO_TEST_WEBHOOK_LOOPBACK is ignored: it holds only for a server on loopback without a public address");
    return false;
  }
  Log().Warn("TAVMO_TEST_WEBHOOK_LOOPBACK is on: webhook targets may reach this machine's loopback addresses - for tests only");
  return true;
}

// TAVMO_TEST_CRASH_AFTER_PLUGIN_SWAP=1 makes the server kill itself the
// moment a storage plug-in upgrade has put the new executable in place of
// the old one, for the tests of what the next start makes of that. It is
// no setting of the configuration and is loud in the log.
std::function<void()> pluginSwapCrashForTests() {
  const char* v = std::getenv("TAVMO_TEST_CRASH_AFTER_PLUGIN_SWAP");
  if (v == nullptr || base::TrimSpace(v) != "1") return {};
  Log().Warn("TAVMO_TEST_CRASH_AFTER_PLUGIN_SWAP is on: the server kills itself right after a storage plug-in "
             "upgrade swaps the executables - for tests only");
  return [] { ::kill(::getpid(), SIGKILL); };
}

void LogServedPaths(const config::Config& cfg) {
  if (!cfg.PublicURLSet && !config::ListensOnLoopback(cfg)) {
    Log().Warn("http: set TAVMO_PUBLIC_URL to the address people use",
               {{"listen", cfg.Listen}, {"links_sent_elsewhere", cfg.PublicURL}});
  }
  if (!cfg.BasePath.empty()) {
    Log().Info("http: serving under a base path",
               {{"base_path", cfg.BasePath}, {"from", cfg.BasePathFrom}, {"public_url", cfg.PublicURL}});
  } else {
    Log().Info("http: serving at the root of the host (no base path)");
  }
  if (!cfg.FrameAncestors.empty()) {
    Log().Info("http: pages may be framed by tavmo and these origins",
               {{"frame_ancestors", base::Join(cfg.FrameAncestors, " ")}});
  } else {
    Log().Info("http: pages may be framed by tavmo itself only (TAVMO_FRAME_ANCESTORS unset)");
  }
}

}  // namespace

Server::~Server() {
  // The hub's timers call into the hub: they end before it does.
  if (realtimeTimers_) realtimeTimers_->Stop();
}

base::Status Server::openCatalogue(const base::Context& root, const config::Config& cfg) {
  if (auto st = config::EnsureDataDir(cfg); !st) return base::Fail(base::Wrap(st.error(), "server: mkdir datadir"));
  uncleanStop_ = LastStopUnclean(cfg.DataDir);
  db::sqlite::Register();
  db::mysql::Register();
  db::postgres::Register();
  db::SetStatementTimeout(cfg.DB.StatementTimeout);
  catalogue_ = TRY(db::Database::Open(root, cfg.DB.Driver, cfg.DB.DSN));
  if (auto st = catalogue_.Migrate(root); !st) return base::Fail(base::Wrap(st.error(), "server: migrate"));
  auto store = TRY(catalogue_.NewStore());
  // The quota store over the dialect store, the username store over that
  // and the kept sign-in answers outermost: every subsystem receives the
  // outer one, so this process's writes forget kept answers at once; the
  // dialect store tells of everyone else's.
  auto quotas = std::make_shared<quota::Service>(store, nullptr);
  store_ = std::make_shared<signincache::Store>(
      std::make_shared<identitystore::Store>(
          std::make_shared<quotastore::Store>(store, quotas, std::make_shared<quotaMetrics>())),
      std::dynamic_pointer_cast<db::SigninWatch>(store));
  if (auto named = identitystore::Backfill(root, *store_); !named) {
    Log().Warn("identity: username backfill failed; accounts without a username can still sign in by email",
               {{"err", named.error()}});
  } else if (*named > 0) {
    Log().Info("identity: named existing accounts", {{"count", *named}});
  }
  perm::UpgradeAtStart(root, *store_, Log());
  return base::Ok();
}

base::Status Server::pinInstallation(const base::Context& root, const config::Config& cfg) {
  auto key = TRY(e2e::ResolveEscrow());
  auto [adopt, adoptedBy] = e2e::ResolveAdoption();
  auto rec = TRY(e2e::PinInstallation(root, store_.get(), cfg.DataDir, key ? &*key : nullptr,
                                      base::FormatRFC3339(base::Now()), adopt, adoptedBy));
  if (rec.E2EEscrowKID.empty()) {
    Log().Info("e2e: escrow off (pinned)", {{"pinned_at", rec.PinnedAt}});
  } else {
    Log().Info("e2e: escrow key pinned", {{"kid", rec.E2EEscrowKID}, {"pinned_at", rec.PinnedAt}});
  }
  if (rec.JustAdopted) {
    Log().Warn("e2e: escrow adopted on an existing installation: folders made before now have no escrow-wrapped key",
               {{"kid", rec.E2EEscrowKID}, {"adopted_at", rec.E2EEscrowAdoptedAt}, {"by", rec.E2EEscrowAdoptedBy}});
  }
  escrow_ = std::move(key);
  return base::Ok();
}

void RegisterStorageDrivers(const config::Config* cfg) {
  storage::local::Register();
  storage::ftp::Register();
  storage::webdav::Register();
  storage::sftp::Register();
  storage::smb::Register();
  storage::s3::Register();
  if (cfg == nullptr) return;
  storage::ftp::SetCopyFolder(cfg->DataDir);
  storage::sftp::SetKeyFolder(std::filesystem::path(cfg->DataDir) / "keys");
  storage::s3::SetSpoolFolder(std::filesystem::path(cfg->DataDir) / "tmp");
}

void Server::registerDrivers(const config::Config& cfg) {
  RegisterStorageDrivers(&cfg);
  auth::local::Register();
  auth::apitoken::Register();
  auth::ldap::Register();
  authsetup::RegisterBuilder("ldap", auth::ldap::New);
  auth::oidc::Register();
  authsetup::RegisterBuilder("oidc", auth::oidc::Build);
  auth::pam::Register();
  authsetup::RegisterBuilder("pam", auth::pam::New);
  auth::windows::Register();
  authsetup::RegisterBuilder("windows", auth::windows::New);
  auth::proxyheader::Register();
  authsetup::RegisterBuilder("proxy-header", auth::proxyheader::New);
}

base::Status Server::openSecretBox(const config::Config& cfg) {
  secretbox::WarnIfShortKey(Log(), cfg.SecretKey);
  auto box = secretbox::Box::New(cfg.SecretKey);
  if (!box) return base::Fail(base::Wrap(box.error(), "secret key"));
  box_ = *box;
  if (!box_.Enabled()) {
    Log().Warn("server: two-factor sign-in, S3 access keys, push notifications and sealed storage passwords and keys "
               "are off until a secret key is set (TAVMO_SECRET_KEY or TAVMO_SECRET_KEY_FILE)");
  }
  return base::Ok();
}

void Server::startPlugins(const base::Context& root, const config::Config& cfg) {
  if (cfg.PluginsDisabled) {
    Log().Info("plugins: storage plug-ins are off (TAVMO_PLUGINS_DISABLED)");
    return;
  }
  storageplugin::Options o;
  o.Store = store_;
  o.Storages = store_;
  o.Dir = (std::filesystem::path(cfg.DataDir) / "plugins").string();
  o.SecretKey = cfg.SecretKey;
  o.Logger = Log();
  o.Conformance = cfg.PluginConformance;
  o.MaxInFlight = cfg.PluginMaxInFlight;
  o.TrustedKeys = cfg.PluginTrustedKeys;
  o.LoopbackSources = cfg.PluginLoopbackSources;
  o.Settings = store_;
  o.CodeHostWeb = cfg.AppGitHubWebBase;
  o.Metrics = metrics::PluginHealth();
  o.OpMetrics = metrics::PluginOps();
  o.AfterUpgradeSwap = pluginSwapCrashForTests();
  auto m = storageplugin::Manager::New(std::move(o));
  if (!m) {
    Log().Warn("plugins: load failed; continuing without them", {{"err", m.error()}});
    return;
  }
  // Builds a store signed install only while that store vouches for them.
  (*m)->SetBuildGate(appstore::StorageBuildGate(appstore::CatalogueState(store_), appStore_));
  if (auto st = (*m)->Load(root); !st) {
    Log().Warn("plugins: load failed; continuing without them", {{"err", st.error()}});
    (*m)->Shutdown();
    return;
  }
  (*m)->WaitReady(base::seconds(10));
  plugins_ = std::move(*m);
}

base::Status Server::openAppData(const base::Context& root, const config::Config& cfg) {
  if (cfg.AppPluginsDisabled) return base::Ok();
  appData_ = TRY(OpenAppData(root, cfg, Log()));
  return base::Ok();
}

storageplugin::RangeVerdict JudgePluginRange(std::string_view range) {
  appmanifest::RangeJudgement j = appmanifest::JudgeTavmoRange(range);
  storageplugin::RangeVerdict v;
  v.Admitted = j.Admitted;
  v.Range = j.Range;
  v.Host = j.Tavmo;
  v.Err = j.Err;
  return v;
}

void Server::startPluginUpdates(const base::Context& root, const config::Config& cfg) {
  if (!plugins_) return;
  storageplugin::UpdateHooks hooks;
  hooks.Range = JudgePluginRange;
  hooks.Announce = [this](const base::Context& ctx, std::string_view name, std::string_view version,
                          std::string_view notes) {
    if (!notify_) return;
    if (auto st = notify_->Send(ctx, notify::PluginUpdateAvailable(name, version, notes)); !st) {
      Log().Warn("plugins: the update notice was not sent", {{"plugin", name}, {"err", st.error()}});
    }
  };
  plugins_->SetUpdateHooks(std::move(hooks));
  plugins_->StartUpdater(root, cfg.AppPluginUpdateCheck && !cfg.Demo.Mode);
}

void Server::startApps(const base::Context& root, const config::Config& cfg) {
  if (cfg.AppPluginsDisabled) {
    Log().Info("app-plugins: app plug-ins are off (TAVMO_APP_PLUGINS_DISABLED)");
    return;
  }
  constexpr int64_t kMiB = int64_t{1} << 20;
  runtime::RegistryOptions o;
  o.Store = store_;
  o.Dir = (std::filesystem::path(cfg.DataDir) / "app-plugins").string();
  o.SecretKey = cfg.SecretKey;
  o.GitHubRawBase = cfg.AppGitHubRawBase;
  o.GitHubAPIBase = cfg.AppGitHubAPIBase;
  o.LoopbackSources = cfg.PluginLoopbackSources;
  o.Log = Log();
  // A configured zero keeps the registry's default.
  o.MaxInputBytes = cfg.AppPluginMaxInputMB * kMiB;
  o.MaxOutputBytes = cfg.AppPluginMaxOutputMB * kMiB;
  o.MaxWasmBytes = cfg.AppPluginMaxWasmMB * kMiB;
  o.MaxUIBytes = cfg.AppPluginMaxUIMB * kMiB;
  o.RoutePool = cfg.AppRoutePool;
  o.MultiTenant = cfg.MultiTenant;
  o.Demo = cfg.Demo.Mode;
  o.AppData = appData_;
  // The schedule's claims carry the server's identity: a claim this
  // server left when it ended is its own to take back at the next start.
  if (auto id = LoadServerID(cfg.DataDir); id) {
    o.InstanceID = *id;
  } else {
    Log().Warn("app-plugins: the server identity is unreadable; the schedule claims under a passing one",
               {{"err", id.error()}});
  }
  auto reg = runtime::Registry::New(std::move(o));
  if (!reg) {
    Log().Warn("app-plugins: the registry did not start; continuing without apps", {{"err", reg.error()}});
    appsError_ = reg.error().message();
    return;
  }
  if (auto st = (*reg)->Load(root); !st) {
    Log().Warn("app-plugins: the installed apps could not be read", {{"err", st.error()}});
  }
  // The web application's English texts are the catalogue language packs
  // are measured against; the server's own texts may come from packs too.
  if (auto cat = webapp::Embedded()->ReadFile("admin/i18n/tavmo-catalogue-en.json")) {
    if (auto keys = runtime::ParseCatalogue(*cat)) {
      (*reg)->SetCatalogue(*keys);
    } else {
      Log().Warn("app-plugins: string catalogue unreadable; language coverage unknown", {{"err", keys.error()}});
    }
  }
  apps_ = std::move(*reg);
  srvtext::SetPacks(apps_);
}

void Server::openSearchIndex(const base::Context& root, const config::Config& cfg) {
  {
    dbsetting::StoreOf<db::SettingsStore> settings(*store_);
    search::SeedSettings(root, &settings, cfg.Search, SearchSettingSpecs());
  }
  if (!cfg.Search.Enabled) {
    Log().Info("search: the full-text index is off (search.enabled, TAVMO_SEARCH_ENABLED); searches use file names");
    return;
  }
  auto index = search::Open(cfg.Search.IndexPath, cfg.DataDir);
  if (!index) {
    Log().Error("search index open failed; falling back to SQL LIKE", {{"err", index.error()}});
    return;
  }
  index_ = std::move(*index);
}

void Server::startSearchIndex(const base::Context& root, const config::Config& cfg) {
  // One extraction slot per worker of the main job pool.
  index_->SetExtractionWorkers(cfg.Queue.Workers < 1 ? 4 : static_cast<int>(cfg.Queue.Workers));
  dbsetting::StoreOf<db::SettingsStore> settings(*store_);
  search::SettingSpecs specs = SearchSettingSpecs();
  index_->ApplyMemoryPercent(specs.MemoryPercent->Resolve(root, &settings));
  index_->AutoRebuildIfStale(
      [store = store_](const base::Context& ctx, int64_t after, int64_t limit) {
        return store->AllNodesForIndex(ctx, after, limit);
      },
      specs.AutoRebuild->Resolve(root, &settings));
}

void Server::repairInterruptedMoves(const base::Context& root, const std::string& serverID) {
  // Renames a crash cut off from their rows are settled before anything
  // reads the rows: the scan, the protocols and the API.
  writepath::Syncer rows = writepath::New(store_, nullptr, nullptr, "start");
  rows.Resolver = [storages = storages_](int64_t id) { return storages->Resolve(id); };
  auto [ctx, cancel] = base::WithTimeout(root, base::minutes(5));
  writepath::MovesRepaired done = writepath::RepairMoves(ctx, *store_, rows, serverID, base::hours(1));
  cancel();
  if (done.Replayed + done.Dropped + done.Kept > 0) {
    Log().Info("start: interrupted moves settled",
               {{"replayed", done.Replayed}, {"dropped", done.Dropped}, {"kept", done.Kept}});
  }
}

base::Status Server::startFileServices(const base::Context& root, const config::Config& cfg) {
  // Drivers open with their sealed credentials opened, and a tenant's
  // storages connect through the outbound address guard.
  // A linked storage replicates through the rules engine every
  // replicated driver shares; the administration reloads it on changes.
  auto [rules, reloader] = replica::NewRulesEngine(store_);
  replicaRules_ = reloader;
  // Thumbnails are drawn with the drivers the cache opens.
  StorageCache::Attach attach;
  if (cfg.Thumbs.Enabled) {
    thumbs_ = std::make_shared<thumb::Thumbnailer>(store_, cfg.Thumbs.CacheDir, thumbCapabilities());
    thumbs_->ClearWork();
    thumbs_->AttachSVGRenderer(svgwasm::Default());
    thumbs_->AttachSettings(std::make_shared<dbsetting::StoreOf<db::SettingsStore>>(
        std::shared_ptr<db::SettingsStore>(store_, store_.get())));
    thumbRefresh_ = std::make_shared<thumb::Refresher>(thumbs_, std::make_shared<thumb::NodesOf<db::Store>>(store_),
                                                       kThumbQueue);
    attach = [t = thumbs_](int64_t id, const storage::DriverPtr& d) { t->AttachStorage(id, d); };
  }
  storages_ = std::make_shared<StorageCache>(root, store_, std::make_shared<ReplicaDrivers>(store_, rules), attach,
                                             SealedDriverOpener(box_));
  storages_->SetStorageOpener(StorageOpener(store_, box_));
  if (cfg.E2EVault) AttachVaultFinder(store_, storages_, writehook::Default());
  OpenEnabledStorages(root, *store_, *storages_);
  bodies_ = NewBodies(root, cfg, store_, Log());
  if (thumbs_) thumbs_->AttachBody(bodies_);
  history_ = NewHistory(store_, storages_, bodies_);
  setQuotaUsageGauge(root, store_.get());
  // A purged node takes its staged upload's data and its thumbnail with
  // it.
  history_->Trash->Reclaim = [store = store_, area = bodies_->Staging(), thumbs = thumbs_](const base::Context& ctx,
                                                                                          int64_t node_id) {
    if (thumbs) thumbs->Forget(ctx, node_id);
    releaseStagingFor(ctx, Log(), store.get(), area.get(), node_id);
  };
  std::string serverID = TRY(LoadServerID(cfg.DataDir));
  writepath::SetServerID(serverID);
  repairInterruptedMoves(root, serverID);
  history_->HoldAs(root, serverID);
  // Every writer announces its folder changes to one chain, the change log
  // first (the file manager's change feed reads it).
  // Behind the log, every change asks for the storage's folder sizes to be
  // recomputed once its burst is over.
  // The realtime hub ends the chain; the size refresher announces its own
  // recounted folders to it as derived changes.
  changes_ = realtime::NewChangeLog(4096);
  realtimeTimers_ = std::make_shared<realtime::Scheduler>();
  hub_ = std::make_shared<realtime::Hub>(realtimeTimers_);
  sizes_ = std::make_shared<sync::SizeRefresher>(
      [store = store_](const base::Context& ctx, int64_t storage_id, const std::set<std::string>& dirs) {
        return sync::RecomputeChangedFolderSizes(ctx, *store, storage_id, dirs);
      },
      hub_, base::seconds(2), base::seconds(15), base::seconds(300));
  emitter_ = changes_->Wrap(sizes_->Wrap(hub_));
  // Access notices: every permission invalidation names its accounts, or
  // else reaches the request's tenant or everybody.
  handlers::kit::SetAccessEmitter(hub_);
  handlers::kit::SetVaultEmitter(hub_);
  perm::SetInvalidateHook([](const base::Context& ctx, const std::vector<int64_t>& ids) {
    handlers::kit::EmitAccessChangedFor(ctx, ids);
  });
  writepath::SetChangeEmitter(emitter_);
  // Copies of office saves beside a document take free names as created
  // documents do.
  officesave::SetFreeSearch(callerfs::createdDest);
  openSearchIndex(root, cfg);
  ops_ = NewOps(root, serverID, storages_, cfg, store_, history_ ? history_->Trash : nullptr, index_);
  queue_ = OpenJobQueue(root, cfg, catalogue_, serverID, Log());
  qpool_ = NewGeneralPool(cfg, queue_);
  // The content hook is in place before a rebuild at start asks for text.
  contentPool_ = NewContentIndexPool(cfg, store_, storages_, bodies_, index_, queue_);
  startReplicaService(serverID);
  if (index_) startSearchIndex(root, cfg);
  {
    // The typed settings take their environment value while nothing is
    // stored; a stored value that differs wins, and the log says so.
    dbsetting::StoreOf<db::SettingsStore> typed(*store_);
    dbsetting::SeedAll(root, &typed, TypedSettingSeeds());
    dbsetting::WarnDrift(root, &typed, TypedSettingSeeds());
  }
  sync_ = std::make_unique<sync::Worker>(store_, cfg.Sync.DefaultInterval);
  sync_->SetServerID(serverID);
  if (index_) sync_->AttachIndex(index_);
  sync_->AttachDriverOpener(StorageOpener(store_, box_));
  sync_->AttachEmitter(emitter_);
  // Trees that sync clients watch stay catalogued.
  sync_->AttachPairRoots([hub = hub_](int64_t storage_id) { return hub->WatchedRoots(storage_id); });
  {
    const metrics::Set& m = metrics::Get();
    sync::LazyMetrics lazy;
    lazy.Folders = [&m](std::string_view storage, std::string_view state, double n) {
      m.LazyFolders.Set({storage, state}, n);
    };
    lazy.Watches = [&m](std::string_view storage, double n) { m.LazyWatches.Set({storage}, n); };
    lazy.Reconciled = [&m](std::string_view storage, std::string_view reason) {
      m.LazyReconciles.Add({storage, reason});
    };
    lazy.HeldBack = [&m](std::string_view storage, double n) { m.LazyHeldBack.Add({storage}, n); };
    sync_->AttachLazyMetrics(std::move(lazy));
  }
  // A node a sync finds gone from its storage releases what the purge of
  // the trash releases.
  sync_->AttachReclaim(history_->Trash->Reclaim);
  // Synced files whose thumbnails are due are drawn again.
  if (thumbRefresh_) {
    sync_->AttachThumbs([r = thumbRefresh_](const base::Context& ctx, const std::vector<model::Node>& nodes) {
      r->ConsiderAll(ctx, nodes);
    });
  }
  return base::Ok();
}

void Server::startReplicaService(const std::string& serverID) {
  // The initial copies, retries, reconciliation and the report ride on the
  // job queue; the live replicated drivers come from the storage cache and
  // the events go to the notification service once it is there.
  replica::Wrappers wrappers = [storages = storages_](const base::Context& ctx,
                                                      int64_t id) -> base::Result<replica::Link> {
    ReplicaLink l = TRY(storages->Replicated(ctx, id));
    if (auto* r = storage::AsReplicatedDriver(*l.Driver); r && storage::IsUnavailable(r->Replica().get())) {
      // The target could not be opened when the driver was built: open it
      // again, so a target that is back is used from the next slice on.
      storages->Forget(id);
      l = TRY(storages->Replicated(ctx, id));
    }
    return replica::Link{l.StorageID, l.TargetID, l.Driver};
  };
  replica::Announcer announce;
  announce.Send = [this](const base::Context& ctx, std::string_view event, std::string_view severity,
                         const nlohmann::json& meta) {
    if (!notify_) return;
    notify::Event e;
    e.Event = std::string(event);
    e.Severity = std::string(severity);
    e.Meta = meta;
    (void)notify_->Send(ctx, e);
  };
  announce.HasWebhook = [this] { return notify_ && !notify_->WebhookConfig().first.empty(); };
  replicaSvc_ = std::make_shared<replica::Service>(store_, std::move(wrappers), queue_, std::move(announce));
  replicaSvc_->SetServerID(serverID);
  if (auto st = replicaSvc_->ReleaseOwnLeases(base::Background()); !st) {
    Log().Warn("replica: leases of an earlier run not released", {{"err", st.error()}});
  }
  replicaCron_ = std::make_shared<replica::CronScheduler>(
      store_, [svc = replicaSvc_](const base::Context& ctx) { return svc->GenerateReport(ctx); });
  if (!qpool_) return;
  replicaSvc_->SetWake(qpool_->Waker());
  auto svc = replicaSvc_;
  qpool_->Register(std::string(replica::kJobInitialCopy),
                   [svc](const base::Context& ctx, const queue::Op& op) { return svc->HandleInitialCopy(ctx, op); });
  qpool_->Register(std::string(replica::kJobRetry),
                   [svc](const base::Context& ctx, const queue::Op& op) { return svc->HandleRetry(ctx, op); });
  qpool_->Register(std::string(replica::kJobReport),
                   [svc](const base::Context& ctx, const queue::Op&) { return svc->GenerateReport(ctx); });
  qpool_->Register(std::string(replica::kJobReconcile), [svc](const base::Context& ctx, const queue::Op&) {
    auto r = svc->ReconcileAll(ctx);
    if (!r) return base::Status(base::Fail(r.error()));
    return base::Status(base::Ok());
  });
}

base::Status Server::settleStartSettings(const base::Context& root, config::Config& cfg) {
  // Multi-tenant mode is decided once, before the stored instance
  // settings overlay the configuration.
  dbsetting::StoreOf<db::SettingsStore> settings(*store_);
  tenancy::Resolve(root, &settings, &cfg);
  instancesettings::Boot(root, &settings, cfg);
  uploads_ = NewUploads(cfg, store_, bodies_->Staging(), ops_, storages_, index_, thumbs_);
  if (auto carried = e2epolicy::CarryInstancePolicy(root, store_.get(), cfg.MultiTenant); !carried) {
    Log().Warn("e2e policy: the instance's policy was not carried onto the platform's own tenant; tried again at the "
               "next start",
               {{"err", carried.error()}});
  }
  cfg.StorageTLS.SkipVerify = seedStorageTLS(root, *store_, cfg.StorageTLS.SkipVerify);
  returnOrigins_ = returnto::NewOrigins(cfg.Auth.ReturnOrigins);
  instancesettings::SetLive("auth.return_origins", [origins = returnOrigins_](const base::Context&,
                                                                              const instancesettings::Json& v) {
    if (v.is_array()) {
      std::vector<std::string> list;
      for (const auto& e : v)
        if (e.is_string()) list.push_back(e.get<std::string>());
      origins->Set(list);
    }
  });
  Log().Info("tenancy: multi-tenant mode",
             {{"on", cfg.MultiTenant},
              {"from", cfg.MultiTenantFrom.empty() ? std::string("setting tenancy.multi_tenant") : cfg.MultiTenantFrom}});
  if (!cfg.MultiTenant) {
    tenancy::ListerOf<db::Store> lister(*store_);
    if (auto tenants = tenancy::CountTenants(root, &lister); !tenants) {
      Log().Warn(
          "tenancy: could not count the tenants; a tenant's open session is not held off by maintenance mode until "
          "the next start",
          {{"err", tenants.error().message()}});
    } else if (*tenants > 0) {
      // Tenants' open sessions and tokens are held off along with their sign-ins.
      tenantLockout_ = true;
      Log().Warn(
          "tenancy: multi-tenant mode is off and the install has tenants: maintenance mode, only the platform's own "
          "tenant signs in; nothing is deleted",
          {{"tenants", *tenants}});
    }
  }
  if (!cfg.TLS.Mode.empty() && cfg.TLS.Mode != "proxy" && cfg.TLS.Mode != "acme") {
    return base::Fail(base::Errorf("TAVMO_TLS_MODE: {} is neither {} nor {}", base::Quote(cfg.TLS.Mode),
                                   base::Quote("proxy"), base::Quote("acme")));
  }

  srvtext::SetDefault(cfg.DefaultLocale);
  if (cfg.PluginLoopbackSources) {
    Log().Warn(
        "TAVMO_PLUGIN_LOOPBACK_SOURCES is on: plugin and app downloads may reach this machine's own addresses - for "
        "development and tests only, never on a server");
  }
  return base::Ok();
}

base::Status Server::startSecurity(const base::Context& root, const config::Config& cfg) {
  // The login guard and the trusted proxies behind which client addresses are read.
  security_ = TRY(StartSecurity(root, cfg, store_));
  // Secrets older versions stored in the clear are sealed once, here.
  if (auto sealed = db::SealStoredSecrets(root, catalogue_, box_); !sealed) {
    Log().Warn("server: stored secrets are not sealed", {{"err", sealed.error()}});
  } else if (sealed->Sealed > 0) {
    Log().Info("server: sealed stored secrets", {{"count", sealed->Sealed}});
  }
  db::SetTenantDomain(cfg.TenantDomain);
  return base::Ok();
}

void Server::logStartState(const base::Context& root, const config::Config& cfg) {
  std::vector<std::string> absent(std::begin(kAbsent), std::end(kAbsent));
  Log().Info("server: services not in this build are off", {{"services", base::Join(absent, ", ")}});
  // The preview tools matter only while thumbnails are drawn.
  if (thumbs_) {
    auto [decodes, detail] = enginebin::HEIC();
    logThumbCapabilities(Log(), thumbs_->Caps(), HEICProbe{decodes, detail});
  } else {
    Log().Info("thumbs: off (thumbs.enabled)");
  }
  auditSupertenantAccounts(root, Log(), store_.get(), cfg.MultiTenant, cfg.Auth.Drivers);
}

// An app's label for the start log and the administration: English, else
// the first language it has.
namespace {
std::string englishLabel(const std::map<std::string, std::string>& label) {
  if (auto en = label.find("en"); en != label.end()) return en->second;
  return label.empty() ? std::string() : label.begin()->second;
}
}  // namespace

// Which back end draws office documents, once the handlers and the
// external services' settings are in place.
void Server::logOfficeState(const base::Context& root) {
  if (!thumbs_ || !office_) return;
  OfficeBackends office;
  if (office_->dsReady(root)) office.OnlyOffice = office_->documentServerURL(root);
  if (auto st = office_->engineStatus()) office.AppEngine = OfficeBackends::Engine{st->State, st->App, st->Version};
  logOfficeThumbs(Log(), office);
}

void Server::startInventory(const config::Config& cfg) {
  external_ = std::make_shared<external::Resolver>(store_, base::seconds(1));
  caps_ = std::make_shared<capability::Service>(store_, base::hours(1), base::seconds(30));
  capability::StaticInventory inv;
  inv.StorageDrivers = storage::Names();
  inv.DBDriver = cfg.DB.Driver;
  inv.SearchEnabled = cfg.Search.Enabled;
  inv.Version = version::String();
  inv.DemoMode = cfg.Demo.Mode;
  inv.DemoUser = cfg.Demo.User;
  inv.DemoPass = cfg.Demo.Pass;
  inv.DefaultLocale = cfg.DefaultLocale;
  inv.OIDCAutoRedirect = cfg.Auth.OIDC.AutoRedirect;
  if (!box_.Enabled()) {
    // The document server's settings are then the configuration's (its
    // signing secret cannot be stored sealed).
    const auto& oo = cfg.ExternalServices.OnlyOffice;
    inv.ConfiguredOnly["onlyoffice"] = {oo.URL, oo.InternalURL, !oo.JWTSecret.empty()};
  }
  caps_->SetStaticInventory(std::move(inv));
}

void Server::settleInventory(const base::Context& root) {
  // The rows were just seeded; every reader sees them from now on.
  external_->Invalidate();
  // One read probes the external services and writes their states.
  auto inv = caps_->Get(root);
  if (inv && inv->External) {
    for (const auto& [name, st] : *inv->External) {
      if (st.State == "unreachable") {
        Log().Warn("external service: does not answer; the inventory probes it again in 30 seconds",
                   {{"name", name}});
      }
    }
  }
  caps_->AttachStorageResolver([storages = storages_](int64_t id) { return storages->Resolve(id); });
  // With the app registry the inventory reports its engines.
  if (apps_) {
    // Interface calls read the files their caller proved through the
    // storages' drivers.
    apps_->SetStorageResolver([storages = storages_](int64_t id) { return storages->Resolve(id); });
    caps_->SetAppPlugins(true, {});
    caps_->SetAppPluginEngines([apps = apps_](const base::Context& ctx) { return apps->Engines(ctx); });
  }
}

base::Status Server::buildRouter(const base::Context& root, const config::Config& cfg) {
  LogServedPaths(cfg);
  coedit_ = NewCoEditRelay(cfg, store_, box_, realtimeTimers_, Log());
  routes::Deps deps;
  deps.Cfg = cfg;
  deps.Store = store_;
  deps.ReturnOrigins = returnOrigins_;
  deps.TenantLockout = tenantLockout_;
  deps.Embed = webapp::Embedded();
  std::string envToken = base::TrimSpace(cfg.Auth.LoginEmailToken).empty()
                             ? std::string()
                             : identity::EmailToken(cfg.Auth.LoginEmailToken).value_or("");
  auto envEntries = TRY(envAuthEntries(root, store_, envToken, cfg));
  // One free-space service for every protocol: one cache of the drivers'
  // answers, each asked with a 5 s limit.
  auto space = std::make_shared<space::Service>(
      [storages = storages_](int64_t id) { return storages->Resolve(id); }, NewUploadQuota(store_), nullptr,
      base::seconds(5));
  // The notification service, when notifications are on, with digests and
  // its mail drawn from the mail templates once the handlers are built.
  auto notifyMail = std::make_shared<NotifyMail>();
  // Apps mail through the same templates and mailer ("mail.app").
  if (apps_) apps_->SetMailer(std::make_shared<AppMailSink>(notifyMail));
  if (cfg.Notify.Enabled) {
    notify::Options o;
    o.Store = store_;
    o.Mail = NotifyMail::Func(notifyMail);
    notify::DigestConfig dc;
    dc.MultiTenant = cfg.MultiTenant;
    o.Digest = dc;
    o.WebhookURL = cfg.Notify.WebhookURL;
    o.WebhookToken = cfg.Notify.WebhookToken;
    o.WebhookLang = cfg.Notify.WebhookLang;
    o.TargetPolicy.Loopback = webhookLoopbackForTests(cfg);
    o.Box = box_;
    // Web Push, when it is on and the secret key makes a box.
    if (auto push = pushConfig(cfg, Log())) {
      notify::PushConfig pc;
      pc.Box = push->Box;
      pc.Subject = push->Subject;
      pc.Endpoints = push->Endpoints;
      o.Push = std::move(pc);
    }
    notify_ = notify::Notifications::New(std::move(o));
    // Upgrades and rollbacks of apps ring the administrators' bell.
    if (apps_) apps_->SetNotifications(notify_);
    instancesettings::SetLive("notify.webhook_lang", [n = notify_](const base::Context&, const instancesettings::Json& v) {
      if (v.is_string()) n->SetWebhookLang(v.get<std::string>());
    });
  }
  updates_ = NewUpdateService(cfg, notify_);
  // Plug-in requests: the apps and storage plug-ins that are on, and the
  // bell of the administrators; the sweeper starts with the server.
  {
    pluginreq::Options po;
    po.Store = store_;
    po.Apps = apps_;
    po.Plugins = plugins_;
    po.Notify = notify_;
    po.TTL = pluginreq::TTLFromDays(cfg.PluginRequestTTLDays);
    po.CodeHostWeb = cfg.AppGitHubWebBase;
    pluginRequests_ = std::make_shared<pluginreq::Service>(std::move(po));
  }
  domains_ = NewDomainService(cfg, store_, notify_, Log());
  AntivirusHooks av = startAntivirus(root, cfg);
  buildEncryptionPolicy(cfg);
  HandlerServices services{.Store = store_,
                           .Storages = storages_,
                           .Bodies = bodies_,
                           .Ops = ops_,
                           .Staged = uploads_->Staged,
                           .Queue = queue_,
                           .Space = space,
                           .Kept = history_.get(),
                           .Changes = changes_,
                           .Hub = hub_,
                           .CoEdit = coedit_,
                           .Index = index_,
                           .Sync = sync_.get(),
                           .Guard = security_->Guard,
                           .Box = box_,
                           .EnvEntries = std::move(envEntries),
                           .Notify = notify_,
                           .Thumbs = thumbs_,
                           .ThumbRefresh = thumbRefresh_,
                           .AVScan = av.Scan,
                           .AVSaveScan = av.AfterSave,
                           .Replica = replicaSvc_,
                           .ReplicaCron = replicaCron_,
                           .ReplicaRules = replicaRules_,
                           .Plugins = plugins_,
                           .PluginRequests = pluginRequests_,
                           .External = external_,
                           .Capabilities = caps_,
                           .AppStore = appStore_,
                           .Apps = apps_,
                           .AppsError = appsError_,
                           .Assoc = assoc_,
                           .E2EPolicy = e2ePolicy_,
                           .E2ERequests = e2eRequests_,
                           .Domains = domains_,
                           .Escrow = escrow_,
                           .Updates = updates_};
  BuiltHandlers built = TRY(buildHandlers(root, cfg, services, deps, writehook::Default()));
  ReportSignIn(*built.SignIn);
  // The inventory names the live sign-in methods, at once and after every
  // swap of the set.
  built.SignIn->OnSwap([caps = caps_](const std::shared_ptr<const authsetup::Set>& set) {
    caps->SetAuthDrivers(set ? set->Names() : std::vector<std::string>{});
    caps->SetRecoveryLogin(set && set->Recovery());
  });
  protocols_ = built.Protocols;
  shareZips_ = built.ShareZips;
  mail_ = built.Mail;
  notifyMail->Attach(built.Templates, built.Mail);
  stopFileEvents_ = std::move(built.StopFileEvents);
  assistant_ = built.Assistant;
  if (thumbs_) {
    officeBackends::Options oo;
    oo.ds = built.Office;
    oo.hostVersion = version::String();
    if (apps_) {
      // The office engines apps bring run in children of this executable.
      officeengine::Options ro;
      ro.CacheDir = (std::filesystem::path(cfg.DataDir) / "office-engine").string();
      ro.MaxMB = [this] { return static_cast<int>(cfg_.OfficeEngineMaxMB); };
      ro.Slots = [thumbs = thumbs_] { return thumbs->OfficeLimits().Slots; };
      ro.Log = Log();
      engineRunner_ = officeengine::Runner::New(std::move(ro));
      oo.runner = runnerEngine(engineRunner_);
      oo.apps = [apps = apps_] {
        std::vector<officeEnginePackage> out;
        for (runtime::OfficeEnginePackage& p : apps->OfficeEngines()) {
          out.push_back(officeEnginePackage{p.App, p.Version, englishLabel(p.Label), p.Engine,
                                            p.EngineSHA256, p.UI, p.UISHA256, p.EditorDir});
        }
        return out;
      };
      // The engine chain of office work: the apps' engines by app name,
      // then the document server while it is on, as administrators order
      // them.
      if (assoc_) oo.assoc = OfficeEngineChain(assoc_);
    }
    office_ = std::make_shared<officeBackends>(std::move(oo));
    thumbs_->AttachOffice(office_);
    // The pipeline's thumbnail chains come from the associations, the apps'
    // drawings from the registry.
    if (assoc_) thumbs_->AttachApps(AssocThumbs(assoc_, runtime::NewAppThumbs(apps_)));
    // App conversions go through the same back ends, which also run the
    // engines apps bring.
    if (apps_) {
      apps_->SetOfficeConverter(office_);
      apps_->SetEngineHost(office_);
    }
  }
  if (assoc_) AttachOfficeTests(*assoc_, built.Office, office_);
  WireFileTypes(deps.Handlers, assoc_, cfg.Demo.Mode, office_);
  if (built.Office) {
    security_->OfficePruner.store(std::make_shared<const std::function<void(const base::Context&)>>(
        [office = built.Office](const base::Context& ctx) { office->PruneSessions(ctx); }));
  }
  // The short addresses of app routes, filled by the registry.
  std::shared_ptr<shortlink::Snapshot> appRoutes;
  if (apps_) {
    appRoutes = std::make_shared<shortlink::Snapshot>();
    deps.ShortLinks = appRoutes;
  }
  http::Router tree;
  handler_ = routes::BuildRouter(deps, &tree);
  handlers_ = deps.Handlers;
  if (apps_) WireAppRoutes(*apps_, cfg, tree, store_, appRoutes);
  bodyRoutes_ = routes::BodyRoutes(cfg, std::move(tree));
  inlineRoutes_ = routes::InlineRoutes(cfg);
  protocolServers_ =
      NewProtocolServers(cfg, store_, protocols_, storages_, bodies_, space, index_, thumbs_, e2ePolicy_);
  return base::Ok();
}

void Server::buildEncryptionPolicy(const config::Config& cfg) {
  e2epolicy::Options o;
  o.Store = store_;
  o.MultiTenant = cfg.MultiTenant;
  o.Drivers = [storages = storages_](const base::Context&, int64_t id) { return storages->Resolve(id); };
  // A spent approval is audited, and the person's open pages learn that
  // what they may encrypt has changed.
  o.OnUse = [record = e2epolicy::UseRecorder(store_)](const base::Context& ctx, const model::E2ERequest& r,
                                                        const model::User* person, const std::string& folder) {
    record(ctx, r, person, folder);
    handlers::kit::EmitAccessChanged({r.UserID});
  };
  e2ePolicy_ = e2epolicy::New(std::move(o));
  e2epolicy::RequestsOptions ro;
  ro.Store = store_;
  ro.Policy = e2ePolicy_;
  if (notify_) {
    ro.Notify = [n = notify_](const base::Context& ctx, const e2epolicy::RequestNotice& rn) -> base::Status {
      notify::Event e;
      e.Event = rn.Event;
      e.Severity = "info";
      auto meta = nlohmann::json::parse(rn.Meta, nullptr, false);
      if (meta.is_object()) e.Meta = std::move(meta);
      e.Node = notify::NodeRef{rn.StorageID, rn.Path, rn.Name, 0};
      model::NotificationTarget t;
      t.Kind = "dir";
      t.Path = notify::CleanTargetPath(rn.Path);
      e.Target = std::move(t);
      e.UserID = rn.To;
      e.NoWebhook = rn.NoWebhook;
      TRY(n->Send(ctx, e));
      return base::Ok();
    };
  }
  e2eRequests_ = std::make_shared<e2epolicy::Requests>(std::move(ro));
}

base::Status Server::bindHTTP(const base::Context& root, config::Config& cfg) {
  httpOptions_ = std::make_unique<http::ServerOptions>();
  http::ServerOptions& opts = *httpOptions_;
  opts.addr = cfg.Listen;
  // The router is built after the bind; nothing is served before Start.
  opts.handler = [this](http::ResponseWriter& w, http::Request& r) { handler_(w, r); };
  opts.inline_route = [this](std::string_view method, std::string_view path, const http::Headers& h) {
    return inlineRoutes_ && inlineRoutes_(method, path, h);
  };
  opts.body_prefetch_route = [this](std::string_view method, std::string_view path) {
    return !bodyRoutes_ || bodyRoutes_(method, path);
  };
  // Every other limit keeps the HTTP server's safe default (body and write
  // deadlines, minimum body rate, connection cap below the descriptor limit).
  opts.read_header_timeout = base::seconds(10);
  // S3 clients read refusals as S3 errors.
  if (cfg.S3.Enabled) {
    opts.refusal_body = [domain = cfg.S3.Domain, base = cfg.BasePath](int status, std::string_view, std::string_view target,
                                                                     std::string_view host)
        -> std::optional<http::RefusalBody> {
      auto body = s3::RefusedRequestBody(domain, base, status, target, host);
      if (!body) return std::nullopt;
      return http::RefusalBody{"application/xml", std::move(*body)};
    };
  }
  opts.logger = Log();
  opts.base_context = base::WithoutCancel(root);
  srv_ = TRY(http::Server::Listen(opts));
  // A listen address with port 0 got its port: the banner, mails and
  // callbacks name it.
  config::SettleBoundPort(cfg, srv_->Port());
  return base::Ok();
}

base::Result<std::unique_ptr<Server>> New(const base::Context& root, config::Config cfg) {
  // App manifests judge their host version ranges against this build.
  appmanifest::SetHostVersion(version::String());
  std::unique_ptr<Server> s(new Server());
  // A start that fails once the catalogue is open closes its database.
  auto failed = [&s](const base::Error& err) -> base::Result<std::unique_ptr<Server>> {
    (void)s->catalogue_.Close();
    return base::Fail(err);
  };
  if (auto st = checkDocumentServerAddress(cfg); !st) return base::Fail(st.error());
  if (auto st = s->openCatalogue(root, cfg); !st) return failed(st.error());
  if (auto st = s->pinInstallation(root, cfg); !st) return failed(st.error());
  if (auto st = s->bindHTTP(root, cfg); !st) return failed(st.error());
  s->registerDrivers(cfg);
  if (auto st = s->openSecretBox(cfg); !st) return failed(st.error());
  // The store client comes first: the plug-ins' build gate asks it.
  s->appStore_ = NewAppStore(cfg, s->store_, s->box_);
  // Plug-in drivers are registered before the storages open theirs.
  s->startPlugins(root, cfg);
  if (auto st = s->openAppData(root, cfg); !st) {
    if (s->plugins_) s->plugins_->Shutdown();
    return failed(st.error());
  }
  s->startApps(root, cfg);
  // The file associations know the apps through the registry.
  s->assoc_ = NewAssoc(s->store_, s->apps_);
  // The inventory names every storage driver, the plug-ins' too.
  s->startInventory(cfg);
  if (auto st = s->startFileServices(root, cfg); !st) return failed(st.error());
  if (auto st = s->settleStartSettings(root, cfg); !st) return failed(st.error());
  if (auto st = s->startSecurity(root, cfg); !st) return failed(st.error());
  s->logStartState(root, cfg);
  if (auto st = s->buildRouter(root, cfg); !st) return failed(st.error());
  s->startPluginUpdates(root, cfg);
  // The daily check of the apps' sources, once the bell is wired.
  if (s->apps_) s->apps_->StartUpdater(root, cfg.AppPluginUpdateCheck);
  (void)applyExternalFromConfig(root, *s->store_, false, cfg, s->box_);
  seedFromEnv(root, *s->store_, cfg, s->box_);
  s->settleInventory(root);
  s->logOfficeState(root);
  // Repairs queued from the administration draw through this server's
  // backfill; a server that draws no thumbnails refuses them at the start
  // instead of queuing jobs that can only fail.
  if (s->ops_ && s->thumbs_) s->ops_->SetThumbRepairer(s->ThumbRepairs());
  s->cfg_ = std::move(cfg);
  return s;
}

base::Status Server::Start(const base::Context& root) {
  // The listener was bound by New, so the banner names the port the system
  // gave when the configured one is 0.
  if (auto st = FirstStart(root, *store_, cfg_, srv_->Addr(), std::cout, ::isatty(STDOUT_FILENO) == 1); !st) {
    closeCatalogue();
    return st;
  }
  // From here until the clean shutdown's end.
  MarkRunning(cfg_.DataDir, Log());
  if (cfg_.TLS.ACME()) serveOwnTLS(root, *httpOptions_);
  Log().Info("tavmo listening", {{"addr", srv_->Addr()}});
  // Pools are sized by the CPUs this process may use (mask and quota).
  const int cpus = base::UsableCpus();
  Log().Info("start: may use " + std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs"),
             {{"cpus", cpus}, {"http_loops", srv_->IOLoops()}, {"http_workers", srv_->MaxWorkers()}});
  srv_->Start();
  if (protocolServers_) protocolServers_->Start(root);
  if (history_) history_->Start(root);
  // Live protocol sessions whose account or credential stopped being valid
  // are cut within one tick.
  if (protocols_) {
    tasks_.Go("protocolauth-revalidator", [p = protocols_, root] { p->RunRevalidator(root, base::seconds(30)); });
  }
  if (ops_) opsRun_ = std::thread([ops = ops_, root] { ops->Run(root); });
  // Apps granted the schedule are woken on their hour; the registry's
  // Close ends the task.
  if (apps_) apps_->StartScheduler(root);
  if (queue_) tasks_.Go("queue-leases", [q = queue_, root] { queue::RunLeases(root, *q, Log()); });
  if (avWatch_) tasks_.Go("antivirus-watch", [w = avWatch_, root] { w->Run(root); });
  // Jobs may scan much (a storage, an index): their statements have the
  // longer deadline.
  if (qpool_) qpool_->Start(db::WithJobStatements(root));
  if (contentPool_) contentPool_->Start(db::WithJobStatements(root));
  if (replicaSvc_) {
    tasks_.Go("replica-resume", [svc = replicaSvc_, root] {
      if (auto st = svc->ResumeInitialCopies(root); !st) {
        Log().Warn("replica: initial copies not resumed", {{"err", st.error()}});
      }
    });
  }
  if (replicaCron_) {
    replicaCron_->Start();
    if (auto st = replicaCron_->Reload(root); !st) Log().Warn("replica: report schedule not loaded", {{"err", st.error()}});
  }
  if (uploads_) uploads_->Start(root);
  // Encryption requests past their time expire on every call and hourly.
  // Tenants' own domains are checked again every 6 hours where tenants
  // have platform subdomains to point them at.
  if (domains_ && cfg_.MultiTenant && !db::TenantDomain().empty()) {
    tasks_.Go("tenant-domains", [d = domains_, root] { d->Run(root, base::hours(6)); });
  }
  if (e2eRequests_) tasks_.Go("e2e-request-sweeper", [r = e2eRequests_, root] { r->RunSweeper(root); });
  // Plug-in requests past their time expire on every read and hourly.
  if (pluginRequests_) {
    pluginRequests_->StartSweeper(root);
    const int64_t days = std::chrono::duration_cast<std::chrono::hours>(pluginRequests_->TTL()).count() / 24;
    Log().Info("plugin requests: expiry sweeper started", {{"ttl_days", days}});
  }
  // Expired app locks leave the catalogue on the sweepers' tick; so do
  // the folders of app links gone, hourly from an hour after start.
  tasks_.Go("app-lock-sweeper", [store = store_, root, every = cfg_.Upload.SweepInterval] {
    runtime::RunLockSweeper(root, store, every, Log());
  });
  if (apps_) {
    tasks_.Go("app-page-sweeper", [apps = apps_, root] {
      while (base::Sleep(root, base::hours(1))) (void)apps->SweepPages(root);
    });
  }
  if (thumbs_) {
    tasks_.Go("thumb-reaper", [t = thumbs_, root, every = cfg_.Thumbs.SweepInterval] { t->RunReaper(root, every); });
  }
  if (thumbRefresh_) tasks_.Go("thumb-refresher", [r = thumbRefresh_, root] { r->Run(root, kThumbWorkers); });
  if (shareZips_) shareZips_->Start(root);
  // Conversations past the assistant's retention leave at start and hourly.
  if (assistant_) tasks_.Go("assistant-retention", [a = assistant_, root] { a->RunRetention(root); });
  if (coedit_) tasks_.Go("coedit-sweep", [c = coedit_, root] { c->Run(root); });
  // The push loop; the notification service's Stop ends it.
  if (notify_) notify_->StartPush(root);
  // The digest loop; the same Stop ends it.
  if (notify_) notify_->StartDigests(root);
  // The release checks: the first two minutes after start, then every
  // interval.
  if (!cfg_.Update.Enabled || updates_->config().Policy == update::Policy::kOff) {
    Log().Info("updates: checking disabled");
  } else {
    Log().Info("updates: checking enabled",
               {{"policy", cfg_.Update.Policy}, {"mode", std::string(update::Name(updates_->install().Mode))}});
    tasks_.Go("update-check", [u = updates_, root] { u->Run(root); });
  }
  // The SMTP settings are proven at start and every five minutes.
  if (mail_) {
    tasks_.Go("mailer-verify", [m = mail_, root] {
      do {
        auto [ctx, cancel] = base::WithTimeout(root, base::seconds(20));
        auto st = m->Verify(ctx);
        cancel();
        if (!st && !base::Is(st.error(), mailer::ErrNotConfigured)) {
          Log().Warn("mailer: the SMTP settings did not verify",
                     {{"err", st.error()}, {"reason", mailer::Reason(st.error())}});
        }
      } while (base::Sleep(root, std::chrono::minutes(5)));
    });
  }
  // A shutdown that comes while the worker starts is no failure of it.
  if (auto st = sync_->Start(root); !st && root.Err()) {
    Log().Error("sync: worker did not start", {{"err", st.error()}});
  }
  if (uncleanStop_) {
    int scans = ScanLocalStorages(root, *store_, *sync_, Log());
    Log().Warn("start: the last stop was not clean; the local storages are scanned against the catalogue",
               {{"storages", static_cast<int64_t>(scans)}});
  }
  // The listener answers from the start; this line tells that the
  // background services are up too (their threads included).
  Log().Info("tavmo started");
  if (thumbs_ && backfillOnBoot()) bootBackfill(root);
  root.Wait();
  shutdown();
  return base::Ok();
}

void Server::shutdown() {
  Log().Info("shutting down");
  if (srv_) (void)srv_->Shutdown(base::seconds(10));
  ownTLS_.reset();
  if (protocolServers_) protocolServers_->Stop();
  // Plug-in storages are unavailable from here on; their children end.
  if (plugins_) plugins_->Shutdown();
  if (apps_) {
    srvtext::SetPacks(nullptr);
    apps_->Close(base::Background());
  }
  // After the registry, whose last counts it writes.
  if (appData_) (void)appData_->Close();
  if (engineRunner_) engineRunner_->Close();
  shareZips_.reset();
  if (sync_) sync_->Stop();
  if (sizes_) sizes_->Stop();
  perm::SetInvalidateHook(nullptr);
  handlers::kit::SetAccessEmitter(nullptr);
  handlers::kit::SetVaultEmitter(nullptr);
  if (realtimeTimers_) realtimeTimers_->Stop();
  if (history_) history_->Stop();
  if (ops_) ops_->Stop();
  if (opsRun_.joinable()) opsRun_.join();
  if (replicaCron_) replicaCron_->Stop();
  if (replicaSvc_) replicaSvc_->Stop();
  // Queued jobs read storages: their workers end before the drivers do.
  if (qpool_) qpool_->Stop();
  if (contentPool_) contentPool_->Stop();
  if (uploads_) uploads_->Stop();
  if (storages_) storages_->StopAll(base::seconds(20));
  tasks_.Wait();
  if (queue_) (void)queue_->Close();
  // Queued file events are stored before the service stops; running
  // deliveries end before the catalogue they write to closes.
  if (stopFileEvents_) stopFileEvents_();
  if (notify_) notify_->Stop();
  security_.reset();
  // The index closes after everything that writes to it and before the
  // database.
  if (index_) (void)index_->Close();
  closeCatalogue();
  MarkStopped(cfg_.DataDir, Log());
}

// The HTTPS and challenge listeners of TLS mode "acme", beside the main one.
void Server::serveOwnTLS(const base::Context& root, const http::ServerOptions& main) {
  owntls::Options o;
  o.cfg = &cfg_;
  o.https = main;
  o.hosts.platform = owntls::PlatformHosts(cfg_);
  auto tenants = std::make_shared<tenantdomain::StoreOver<db::Store>>(store_);
  o.hosts.tenants = [tenants](const base::Context& ctx, std::string_view host) {
    return tenantdomain::Serves(ctx, *tenants, host);
  };
  auto certs = std::make_shared<tenantdomain::Certs>(tenants, box_);
  o.tenant_certs = [certs](const base::Context& ctx, std::string_view name) { return certs->For(ctx, name); };
  if (domains_ && domains_->ACMEs) o.status = ACMEStatusSink(domains_->ACMEs);
  o.logger = Log();
  o.serve_listener = serveListener;
  auto t = owntls::OwnTLS::Start(root, std::move(o));
  if (!t) {
    Log().Error("tls: own certificates are off", {{"err", t.error()}});
    return;
  }
  ownTLS_ = std::move(*t);
}

void Server::closeCatalogue() {
  if (store_) (void)store_->Close();
  (void)catalogue_.Close();
  store_.reset();
  catalogue_ = db::Database();
}

}  // namespace tavmo::server
