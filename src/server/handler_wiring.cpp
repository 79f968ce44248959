#include "server/handler_wiring.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "httpapi/aiadmin/aiadmin.h"
#include "httpapi/routes/guards.h"
#include "signin/auth/scope.h"
#include "signin/auth/token_guards.h"
#include "httpapi/handlers/authapi/captcha_handlers.h"
#include "httpapi/handlers/authapi/desktop_auth.h"
#include "httpapi/handlers/authapi/login_security.h"
#include "httpapi/handlers/authapi/wiring.h"
#include "httpapi/handlers/mcpoauth/mcpoauth.h"
#include "httpapi/handlers/chunkupload/chunkupload.h"
#include "httpapi/handlers/opsapi/opsapi.h"
#include "httpapi/handlers/archive/archive.h"
#include "httpapi/handlers/archive/archives.h"
#include "httpapi/handlers/assistant/chat.h"
#include "httpapi/handlers/assistant/config.h"
#include "httpapi/handlers/assistant/toolbox.h"
#include "content/assistant/transport.h"
#include "content/archivecli/archivecli.h"
#include "edge/dbsetting/dbsetting.h"
#include "server/app_newdocs.h"
#include "server/app_routes.h"
#include "server/seed.h"
#include "httpapi/handlers/uploadticket/uploadticket.h"
#include "server/e2e_doors.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "content/sync/worker.h"
#include "content/space/space.h"
#include "httpapi/handlers/thumbs/thumbs.h"
#include "httpapi/handlers/officeapi/officeapi.h"
#include "content/onlyoffice/rowsource.h"
#include "content/onlyoffice/service.h"
#include "httpapi/handlers/meta/meta.h"
#include "httpapi/handlers/meta/search.h"
#include "httpapi/handlers/meta/tags.h"
#include "httpapi/handlers/scopedops/ai_files.h"
#include "httpapi/handlers/scopedops/ai_mcp.h"
#include "httpapi/handlers/versions/versions.h"
#include "httpapi/handlers/sharelists/sharelists.h"
#include "content/mailer/mailer.h"
#include "content/notify/digests.h"
#include "content/notify/notices.h"
#include "httpapi/handlers/kit/mail.h"
#include "httpapi/handlers/kit/notices.h"
#include "httpapi/handlers/live/live.h"
#include "httpapi/handlers/coeditapi/coeditapi.h"
#include "httpapi/handlers/grants/grants.h"
#include "httpapi/handlers/sharemail/sharemail.h"
#include "httpapi/handlers/groupsadmin/groupsadmin.h"
#include "httpapi/handlers/users/users.h"
#include "httpapi/handlers/permsadmin/permsadmin.h"
#include "backends/storageplugin/manager.h"
#include "httpapi/handlers/storagesadmin/storagesadmin.h"
#include "httpapi/handlers/appstoreadmin/appstoreadmin.h"
#include "httpapi/handlers/appplugins/actions.h"
#include "apps/runtime/jobs.h"
#include "apps/runtime/registry.h"
#include "httpapi/handlers/appadmin/admin.h"
#include "httpapi/handlers/appadmin/words.h"
#include "httpapi/handlers/plugins/plugin_requests.h"
#include "httpapi/handlers/plugins/plugins.h"
#include "httpapi/handlers/storagesadmin/storage_watch.h"
#include "content/sync/agents.h"
#include "httpapi/handlers/settingsadmin/settingsadmin.h"
#include "httpapi/handlers/e2epolicyapi/e2epolicyapi.h"
#include "httpapi/handlers/e2epolicyapi/recovery.h"
#include "httpapi/handlers/e2evault/e2evault.h"
#include "content/vaultlock/vaultlock.h"
#include "content/e2ewatch/e2ewatch.h"
#include "content/versioning/versioning.h"
#include "base/strings.h"
#include "httpapi/hostsplit/hostsplit.h"
#include "httpapi/webapp/template_pages.h"
#include "content/templates/renderer.h"
#include "httpapi/handlers/tenants/tenants.h"
#include "httpapi/handlers/tenantself/tenantself.h"
#include "edge/outbound/outbound.h"
#include "catalogue/tenantstore/tenantstore.h"
#include "httpapi/handlers/accountrules/accountrules.h"
#include "httpapi/handlers/capsapi/capsapi.h"
#include "httpapi/handlers/externaladmin/externaladmin.h"
#include "httpapi/handlers/updateadmin/updateadmin.h"
#include "httpapi/handlers/cloud/cloud.h"
#include "content/cloud/service.h"
#include "httpapi/handlers/dashboard/dashboard.h"
#include "httpapi/handlers/shortlinks/route_door.h"
#include "httpapi/handlers/shortlinks/short_links.h"
#include "httpapi/handlers/tlshooks/tls_hooks.h"
#include "content/thumb/signer.h"
#include "httpapi/handlers/fm/save_text.h"
#include "httpapi/handlers/fm/services.h"
#include "httpapi/handlers/appearance/appearance.h"
#include "httpapi/handlers/appearance/css.h"
#include "httpapi/handlers/prefs/prefs.h"
#include "httpapi/handlers/prefs/open_with.h"
#include "httpapi/handlers/tokens/tokens.h"
#include "httpapi/handlers/trash/trash.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/share_handler.h"
#include "httpapi/handlers/shares/drop.h"
#include "files/callerfs/callerfs.h"
#include "httpapi/handlers/shares/public_api.h"
#include "httpapi/handlers/uploads/uploads.h"
#include "content/sharezip/cache.h"
#include "httpapi/handlers/shares/zip_shares.h"
#include "catalogue/share/share.h"
#include "httpapi/webapp/public_shell.h"
#include "httpapi/handlers/kit/route_guards.h"
#include "httpapi/handlers/kit/socket_url.h"
#include "httpapi/handlers/kit/surface_rules.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/panelsearch/panelsearch.h"
#include "httpapi/handlers/quotaapi/quotaapi.h"
#include "httpapi/handlers/usageapi/usageapi.h"
#include "httpapi/handlers/audit/audit.h"
#include "httpapi/handlers/protocolkeys/protocolkeys.h"
#include "protocols/dav/dav.h"
#include "httpapi/handlers/queueadmin/queueadmin.h"
#include "httpapi/handlers/kit/file_events.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "httpapi/handlers/searchadmin/searchadmin.h"
#include "httpapi/handlers/replicaadmin/replicaadmin.h"
#include "httpapi/handlers/templatesadmin/templatesadmin.h"
#include "httpapi/handlers/webhooksadmin/webhooksadmin.h"
#include "backends/replica/service.h"
#include "httpapi/handlers/thumbrepair/thumbrepair.h"
#include "httpapi/metrics/metrics.h"
#include "httpapi/printframe/printframe.h"
#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "access/perm/resolve.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "httpapi/requestauth/requestauth.h"
#include "protocols/s3/handler.h"
#include "server/history.h"
#include "server/ops.h"
#include "server/protocol_servers.h"
#include "server/storage_cache.h"
#include "server/uploads.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "kit/version/version.h"
#include "httpapi/tokenguards/tokenguards.h"
#include "kit/tenant/tenant.h"
#include "httpapi/webapp/branding_source.h"
#include "httpapi/webapp/brander.h"
#include "httpapi/webapp/tree.h"

namespace tavmo::server {

namespace {

// The realtime socket's view of the sync worker's lazy catalogues.
class liveSubtrees final : public handlers::live::LazySubtrees {
 public:
  explicit liveSubtrees(sync::Worker* w) : w_(w) {}
  void CatalogueSubtree(int64_t storage_id, std::string_view folder) override { w_->CatalogueSubtree(storage_id, folder); }

 private:
  sync::Worker* w_;
};

// The file manager's view of the sync worker's lazy catalogues.
class lazyOverWorker final : public handlers::fm::LazyCatalogue {
 public:
  explicit lazyOverWorker(sync::Worker* w) : w_(w) {}
  std::optional<nlohmann::json> CatalogueCoverage(const base::Context& ctx, const model::Storage& st) override {
    auto c = w_->CatalogueCoverage(ctx, st);
    if (!c) return std::nullopt;
    return nlohmann::json(*c);
  }
  std::pair<bool, bool> CatalogueCurrent(int64_t storage_id, std::string_view folder) override {
    return w_->CatalogueCurrent(storage_id, folder);
  }
  void CatalogueOpened(int64_t storage_id, std::string_view folder) override {
    w_->CatalogueOpened(storage_id, folder);
  }
  std::map<std::string, bool> CatalogueSizePartial(const base::Context& ctx, int64_t storage_id,
                                                   const std::vector<std::string>& folders) override {
    return w_->CatalogueSizePartial(ctx, storage_id, folders).value_or(std::map<std::string, bool>{});
  }
  void CatalogueSubtree(int64_t storage_id, std::string_view path) override { w_->CatalogueSubtree(storage_id, path); }
  void NoteActivity(int64_t storage_id) override { w_->NoteActivity(storage_id); }

 private:
  sync::Worker* w_;
};

// The file manager's free space from the server's one space service.
class spaceOverService final : public handlers::fm::FreeSpace {
 public:
  explicit spaceOverService(std::shared_ptr<space::Service> s) : s_(std::move(s)) {}
  handlers::fm::Figures Root(const base::Context& ctx, const std::vector<model::Storage>& storages) override {
    return from(s_->Root(ctx, storages));
  }
  handlers::fm::Figures Storage(const base::Context& ctx, const model::Storage& st, std::string_view path) override {
    return from(s_->Storage(ctx, st, path));
  }

 private:
  static handlers::fm::Figures from(const space::Figures& f) { return {f.Total, f.Used, f.Free, f.Known}; }
  std::shared_ptr<space::Service> s_;
};

// Tenant addresses as the sign-in endpoints read them.
class tenantLinks final : public handlers::authapi::TenantURLs {
 public:
  explicit tenantLinks(tenanturl::Resolver r) : r_(std::move(r)) {}
  std::string ForProvider(const model::Provider& p) override { return r_.ForProvider(base::Background(), p.ID); }
  std::string Fallback() override { return r_.Fallback(); }
  std::string FromRequest(const http::Request& r) override { return r_.FromRequest(r); }

 private:
  tenanturl::Resolver r_;
};

// The protocol credential resolver over the server's services; its
// directory is attached once the sign-in methods exist.
std::shared_ptr<protocolauth::Resolver> newProtocolResolver(const config::Config& cfg, const HandlerServices& s,
                                                             std::shared_ptr<const acl::Resolver> access) {
  protocolauth::Resolver::Config pc;
  pc.Store = s.Store;
  pc.ACL = std::move(access);
  pc.MultiTenant = cfg.MultiTenant;
  pc.CacheTTL = base::seconds(300);
  pc.Guard = s.Guard;
  pc.EmailToken = identity::EmailToken(cfg.Auth.LoginEmailToken).value_or("local");
  if (s.Storages) {
    pc.FolderExists = [c = s.Storages](const base::Context& ctx, const model::Storage& st,
                                       std::string_view folder) -> base::Result<bool> {
      storage::DriverPtr drv = TRY(c->Resolve(st.ID));
      auto obj = drv->Stat(ctx, folder);
      if (!obj) {
        if (base::Is(obj.error(), storage::ErrNotFound)) return false;
        return base::Fail(obj.error());
      }
      return obj->Kind == storage::KindDir;
    };
  }
  // Without a key, issuing an access key answers that one is needed (the
  // start has said which features wait for it).
  if (s.Box.Enabled()) pc.Secrets = s.Box;
  return protocolauth::Resolver::New(std::move(pc));
}

}  // namespace

std::optional<writehook::OverwriteGuard> overwriteGuardFor(const config::Config& cfg, writehook::OverwriteGuard versions,
                                                           const base::Logger& log) {
  if (!versions) return std::nullopt;
  if (!cfg.VersionsOnOverwrite) {
    log.Warn(
        "versions: pre-write overwrite guard is DISABLED at boot -- an overwrite now destroys the prior bytes with no "
        "snapshot (TAVMO_VERSIONS_ON_OVERWRITE=0)");
    return std::nullopt;
  }
  if (!cfg.VersionsFailOpen) return versions;
  log.Warn(
      "versions: fail-open is ON at boot -- a snapshot failure will let the overwrite through and log, instead of "
      "refusing the write (TAVMO_VERSIONS_FAIL_OPEN=1)");
  return [versions = std::move(versions), log](const base::Context& ctx, int64_t storage_id,
                                               std::string_view path) -> base::Result<writehook::Hold> {
    auto held = versions(ctx, storage_id, path);
    if (held) return std::move(*held);
    log.Warn("overwrite proceeding without a snapshot",
             {{"storage", storage_id}, {"path", std::string(path)}, {"err", held.error()}});
    return writehook::Hold();
  };
}

namespace {

// Share mails through the SMTP mailer; settings that are missing or not
// proven answer as mail that is not set up.
class smtpMail final : public handlers::kit::Mailer {
 public:
  explicit smtpMail(std::shared_ptr<mailer::Service> m) : m_(std::move(m)) {}
  base::Status Send(const base::Context& ctx, std::string_view to, std::string_view subject, std::string_view text,
                    std::string_view html) override {
    auto st = m_->SendMessage(ctx, to, mailer::Message{std::string(subject), std::string(text), std::string(html)});
    if (!st && (base::Is(st.error(), mailer::ErrNotVerified) || base::Is(st.error(), mailer::ErrNotConfigured))) {
      return base::Fail(st.error().WithSentinel(handlers::kit::kErrMailNotConfigured));
    }
    return st;
  }

 private:
  std::shared_ptr<mailer::Service> m_;
};

// The share-zip cache under the cache folder; archives a server of an
// older layout kept under the data folder move there, or go.
std::shared_ptr<sharezip::Cache> newShareZipCache(const config::Config& cfg) {
  namespace fs = std::filesystem;
  if (cfg.Cache.Dir.empty()) return std::make_shared<sharezip::Cache>(fs::path());
  fs::path dir = fs::path(cfg.Cache.Dir) / "sharezips";
  if (!cfg.DataDir.empty()) {
    fs::path old = fs::path(cfg.DataDir) / "sharezips";
    std::error_code ec;
    // A link there is never followed: only a real folder moves.
    if (old != dir && fs::is_directory(fs::symlink_status(old, ec))) {
      fs::create_directories(dir.parent_path(), ec);
      bool moved = false;
      if (!fs::exists(dir, ec)) {
        fs::rename(old, dir, ec);
        moved = !ec;
      }
      if (!moved) fs::remove_all(old, ec);
    }
  }
  auto cache = std::make_shared<sharezip::Cache>(dir);
  cache->WarmMaxBytes = cfg.Cache.ShareZipWarmMaxBytes;
  cache->BuildMaxBytes = cfg.Cache.ShareZipBuildMaxBytes;
  cache->MaxAge = cfg.Cache.ShareZipMaxAge;
  return cache;
}

// What handler construction has built so far: the inputs, and what the
// wiring of one area hands to the areas after it.
struct wiring {
  wiring(const base::Context& root_, const config::Config& cfg_, const HandlerServices& s_, routes::Deps& deps_,
         writehook::Hooks& hooks_)
      : root(root_),
        cfg(cfg_),
        s(s_),
        deps(deps_),
        hooks(hooks_),
        set(deps_.Handlers),
        store(s_.Store),
        tenants(std::make_shared<tenanturl::StoreOver<db::Store>>(s_.Store), cfg_.PublicURL, cfg_.MultiTenant) {
    // Without a public address, links in an answer name the address its
    // request was sent to; mails and other links sent elsewhere name the
    // listen address.
    tenants.FollowRequest = !cfg_.PublicURLSet;
  }

  const base::Context& root;
  const config::Config& cfg;
  const HandlerServices& s;
  routes::Deps& deps;
  writehook::Hooks& hooks;
  routes::HandlerSet& set;
  std::shared_ptr<db::Store> store;
  tenanturl::Resolver tenants;

  handlers::authapi::CaptchaWiring captcha;
  std::shared_ptr<const acl::Resolver> protocolACL;
  std::shared_ptr<protocolauth::Resolver> protocols;
  // The caller's file system the HTTP doors write through.
  std::shared_ptr<const callerfs::Services> layer;
  std::shared_ptr<handlers::mcpoauth::MCPOAuth> oauth;
  std::shared_ptr<authsetup::Live> live;
  std::shared_ptr<handlers::fm::Manager> manager;
  std::shared_ptr<const handlers::archive::ArchiveKit> archiveKit;
  std::shared_ptr<archivecli::Service> archives;
  std::shared_ptr<const handlers::assistant::AssistantConfig> assistantConfig;
  // The file server the assistant's toolbox acts through.
  std::shared_ptr<const handlers::assistant::AssistantFiles> assistantFiles;
  std::shared_ptr<handlers::assistant::Assistant> assistant;
  std::shared_ptr<handlers::uploadticket::TicketUpload> tickets;
  std::shared_ptr<share::Service> shareService;
  std::shared_ptr<mailer::Service> mail;
  std::shared_ptr<handlers::shortlinks::ShortLinks> shortLinks;
  std::shared_ptr<handlers::CoEdit> coedit;
  // The sign-in endpoints (their single sign-on buttons).
  std::shared_ptr<const handlers::authapi::Auth> auth;
  std::shared_ptr<handlers::shares::Share> shares;
  std::shared_ptr<sharezip::Warmer> shareZips;
  std::shared_ptr<handlers::shares::Drop> drop;
  std::shared_ptr<handlers::panelsearch::PanelSearch> panel;
  // The replication change notices the administration endpoints send.
  std::shared_ptr<handlers::replicaadmin::ReplicaLinks> replicaNotices;
  // The one renderer of mails and public pages.
  std::shared_ptr<templates::Renderer> templates;
  // The document-server service.
  std::shared_ptr<onlyoffice::Service> office;
  // The administration bridge of AI clients.
  std::shared_ptr<const aiadmin::AIAdmin> aiAdmin;
};

// A spool folder in the staging area, or empty without one.
std::string stagingSpool(const HandlerServices& s, std::string_view name) {
  if (!s.Bodies || !s.Bodies->Staging() || s.Bodies->Staging()->Root().empty()) return "";
  std::error_code ec;
  auto spool = s.Bodies->Staging()->Root() / name;
  std::filesystem::create_directories(spool, ec);
  return ec ? "" : spool.string();
}

// One upload through an HTTP door is at most this large (1 TiB): the file
// manager and file requests stream to the storage; their own limits apply.
constexpr int64_t kHTTPMaxSpool = int64_t{1} << 40;

// The caller's file system of the HTTP doors, over the same storages,
// rights, quota and write path as the file protocols'.
base::Result<std::shared_ptr<const callerfs::Services>> httpFileLayer(const config::Config& cfg,
                                                                      const HandlerServices& s,
                                                                      std::shared_ptr<const acl::Resolver> acl) {
  callerfs::Services layer;
  layer.Store = s.Store;
  layer.ACL = std::move(acl);
  layer.Resolver = [c = s.Storages](int64_t id) { return c->Resolve(id); };
  layer.Body = s.Bodies;
  layer.Quota = NewUploadQuota(s.Store);
  layer.Index = s.Index;
  layer.Thumbs = s.Thumbs;
  layer.Space = s.Space;
  layer.Trash = callerfs::PutInTrash;
  layer.Versioning = NewStoredVersions(s.Store);
  layer.SpoolDir = cfg.Upload.StagingDir;
  layer.MultiTenant = cfg.MultiTenant;
  // The server's one encryption policy: a layer without one would make
  // its own, which no other door shares.
  if (!s.E2EPolicy) return base::Fail(base::Error("server: the file layer has no encryption policy"));
  layer.E2EPolicy = s.E2EPolicy;
  TRY(callerfs::Prepare(layer, "http", kHTTPMaxSpool));
  return std::shared_ptr<const callerfs::Services>(std::make_shared<callerfs::Services>(std::move(layer)));
}

// Sign-in and captcha, the protocol credential resolver and the MCP OAuth
// server.
base::Status wireSignIn(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& store = wire.store;
  handlers::authapi::CaptchaAlarmSinks alarms;
  alarms.CountFallback = [](const std::string& cause) { metrics::Get().CaptchaFallback.Add({cause}); };
  // The bot check's alarms become notices to the administrators.
  if (auto n = wire.s.Notify) {
    auto tell = [n](const notify::Event& e) {
      if (auto sent = n->Send(base::Background(), e); !sent)
        base::DefaultLogger().Warn("captcha: notice not sent", {{"event", e.Event}, {"err", sent.error()}});
    };
    alarms.Fallback = [tell](int64_t count, int64_t minutes, const std::string& cause, const std::string& form) {
      tell(notify::CaptchaFallback(count, minutes, cause, form));
    };
    alarms.Misconfigured = [tell](const std::string& reason, const std::string& form) {
      tell(notify::CaptchaMisconfigured(reason, form));
    };
  }
  wire.captcha = handlers::authapi::WireCaptcha(cfg, store, wire.set, std::move(alarms));
  wire.deps.FrameSources = wire.captcha.FrameSources;
  // One protocol credential resolver: every protocol server and the
  // credential routes share it, and a password change ends its sessions.
  wire.protocolACL = LinkedACL(store, wire.s.Storages);
  wire.protocols = newProtocolResolver(cfg, wire.s, wire.protocolACL);
  wire.layer = TRY(httpFileLayer(cfg, wire.s, wire.protocolACL));
  // The MCP OAuth server; sign-in resumes the authorizations it parked.
  wire.oauth = std::make_shared<handlers::mcpoauth::MCPOAuth>(store, handlers::kit::NewACL(store), cfg.PublicURL,
                                                           cfg.MultiTenant);
  handlers::authapi::SignInServices signIn{
      .Guard = handlers::authapi::GuardFor(wire.s.Guard),
      .Captcha = wire.captcha.Endpoints,
      .EnvEntries = wire.s.EnvEntries,
      .Tenants = std::make_shared<tenantLinks>(wire.tenants),
      .PasswordChanged = [protocols = wire.protocols](int64_t id) { protocols->Kick(protocolauth::CredUser, id); },
      .ReturnOrigins = wire.deps.ReturnOrigins,
      .MCPOAuth = wire.oauth,
      .Built = [&wire](std::shared_ptr<const handlers::authapi::Auth> a) { wire.auth = std::move(a); }};
  wire.live = TRY(handlers::authapi::WireSignIn(wire.root, cfg, store, wire.s.Box, wire.set, signIn));
  auto loginSecurity = TRY(handlers::authapi::NewLoginSecurity(store, wire.s.Guard, cfg.TrustedProxies));
  loginSecurity->DemoMode = cfg.Demo.Mode;
  handlers::authapi::RegisterLoginSecurity(wire.set, loginSecurity);
  wire.protocols->AttachDirectory(wire.live->Dir());
  handlers::protocolkeys::RegisterProtocolKeys(wire.set,
                                               handlers::protocolkeys::NewProtocolKeys(cfg, store, wire.protocols));
  return base::Ok();
}

// WebDAV under /dav, with the shared protocol sign-in.
void wireDAV(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& s = wire.s;
  dav::Config davCfg;
  davCfg.Enabled = cfg.DAV.Enabled;
  davCfg.Store = wire.store;
  davCfg.Resolver = [c = s.Storages](int64_t id) { return c->Resolve(id); };
  davCfg.ACL = wire.protocolACL;
  davCfg.Body = s.Bodies;
  davCfg.Quota = NewUploadQuota(wire.store);
  davCfg.Space = s.Space;
  davCfg.MultiTenant = cfg.MultiTenant;
  davCfg.E2EPolicy = s.E2EPolicy;
  davCfg.Auth = wire.protocols;
  if (!cfg.DataDir.empty()) davCfg.LockDir = (std::filesystem::path(cfg.DataDir) / "dav").string();
  if (s.Bodies) davCfg.Staging = s.Bodies->Staging();
  davCfg.Hooks = &wire.hooks;
  davCfg.Thumbs = s.Thumbs;
  davCfg.Versioning = NewStoredVersions(wire.store);
  davCfg.Index = s.Index;
  wire.set.Set("dav.Handler", dav::AsHTTP(dav::NewHandler(std::move(davCfg))));
}

// Listed files whose thumbnails are due go to the refresher.
class listedThumbs final : public handlers::fm::ThumbRefresher {
 public:
  explicit listedThumbs(std::shared_ptr<thumb::Refresher> r) : r_(std::move(r)) {}
  bool Consider(const model::Node& node, const model::Thumbnail* thumb) override {
    return r_->Consider(node, thumb) == thumb::Verdict::kRender;
  }

 private:
  std::shared_ptr<thumb::Refresher> r_;
};

// The file manager and the services its writes reach: thumbnails, marks
// and tags, the search box, versions and text saves.
void wireFileManager(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& s = wire.s;
  const auto& store = wire.store;
  auto manager = handlers::fm::NewManager(
      store, [c = s.Storages](int64_t id) { return c->Resolve(id); }, s.Bodies);
  wire.manager = manager;
  manager->E2EPolicy = NewFileManagerEncryption(s.E2EPolicy, store);
  manager->E2EWrites = NewE2EWriteGuard(s.E2EPolicy, store, manager->StorageResolver);
  if (s.Thumbs) {
    manager->AttachThumbPipeline(s.Thumbs);
    manager->FolderPreviews = [t = s.Thumbs] { return t->FolderPreviews(); };
  }
  if (s.ThumbRefresh) manager->ThumbRefresh = std::make_shared<listedThumbs>(s.ThumbRefresh);
  manager->ACL = handlers::kit::NewACLOver(LinkedACL(store, s.Storages));
  // The ops service's own guards (app locks, tenants) are set where it is built.
  if (s.Ops) manager->AttachOps(handlers::fm::OpsOver(s.Ops));
  if (s.Staged) manager->AttachStaged(s.Staged);
  manager->AttachChangeLog(s.Changes);
  if (s.Sync) manager->AttachLazy(std::make_shared<lazyOverWorker>(s.Sync));
  manager->Quota = NewUploadQuota(store);
  if (s.Space) manager->Space = std::make_shared<spaceOverService>(s.Space);
  manager->Layer = wire.layer;
  manager->GuardRefused = [](std::string_view guard) { metrics::Get().GuardRefusals.Add({guard}); };
  // New documents of the types installed apps offer.
  if (s.Apps) manager->AppDocs = NewAppDocs(s.Apps);
  if (s.Index) manager->AttachSearchIndex(s.Index);
  handlers::fm::RegisterManager(wire.set, manager);
  // Thumbnails by signed address or to signed-in readers; listings sign
  // their thumbnail links with the same signer.
  auto signer = std::make_shared<thumb::Signer>(store, store, cfg.Thumbs.URLTTL);
  signer->SealWith(s.Box);
  manager->ThumbSigner = handlers::thumbs::ListingSigner(signer);
  auto thumbs = std::make_shared<handlers::thumbs::Thumb>();
  thumbs->Store = store;
  thumbs->CacheDir = cfg.Thumbs.CacheDir;
  thumbs->ACL = manager->ACL;
  thumbs->Signer = signer;
  handlers::thumbs::RegisterThumb(wire.set, thumbs);
  // Stars, recents and tags; the search box (free text goes to the
  // full-text index when there is one, else to the catalogue's names).
  auto meta = std::make_shared<handlers::meta::Meta>();
  meta->Store = store;
  meta->AttachACL(manager->ACL);
  meta->AttachThumbSigner(manager->ThumbSigner);
  meta->ThumbRefresh = manager->ThumbRefresh;
  handlers::meta::RegisterMeta(wire.set, meta);
  for (const auto* seed : TypedSettingSeeds()) {
    if (const auto* spec = dynamic_cast<const dbsetting::IntSpec*>(seed); spec && spec->Key == "drafts.limit") {
      manager->DraftsLimit = [store, spec](const base::Context& ctx) {
        dbsetting::StoreOf<db::SettingsStore> settings(*store);
        return spec->Resolve(ctx, &settings);
      };
    }
  }
  manager->TagFilter = [store](const base::Context& ctx, std::string_view text, const std::vector<std::string>& include,
                               const std::vector<std::string>& exclude) {
    return handlers::meta::ResolveTagFilter(ctx, store.get(), text, include, exclude);
  };
  auto search = std::make_shared<handlers::meta::Search>();
  search->Store = store;
  search->ACL = manager->ACL;
  search->Index = s.Index;
  handlers::meta::RegisterSearch(wire.set, search);
  // The versions API over the kept history.
  if (s.Kept && s.Kept->Versions) {
    auto versions = std::make_shared<handlers::versions::Versions>();
    versions->Store = store;
    versions->Service = s.Kept->Versions;
    versions->Layer = wire.layer;
    versions->AttachACL(manager->ACL);
    handlers::versions::RegisterVersions(wire.set, versions);
  }
  handlers::fm::RegisterSaveText(wire.set, manager);
}

// The file manager's end-to-end write guard with the vault key-file guard
// as its key-file check; the other checks are next's (none: no refusal).
class vaultKeyFileGuard final : public handlers::fm::E2EWriteGuard {
 public:
  vaultKeyFileGuard(handlers::kit::StorageResolverFunc drivers, std::shared_ptr<handlers::fm::E2EWriteGuard> next)
      : drivers_(std::move(drivers)), next_(std::move(next)) {}
  bool RefuseKeyFile(http::ResponseWriter& w, const http::Request& r, int64_t storage_id, std::string_view path,
                     std::string_view head) override {
    if (next_ && next_->RefuseKeyFile(w, r, storage_id, path, head)) return true;
    storage::DriverPtr drv;
    if (drivers_) {
      if (auto got = drivers_(storage_id)) drv = *got;
    }
    if (!drv) {
      handlers::kit::WriteErrorText(w, 503, "storage_unavailable");
      return true;
    }
    return handlers::e2evault::refuseVaultKeyFile(w, r, *drv, path, head);
  }
  bool RefuseWrite(http::ResponseWriter& w, const http::Request& r, int64_t storage_id,
                   std::string_view path) override {
    return next_ && next_->RefuseWrite(w, r, storage_id, path);
  }
  bool RefuseCreate(http::ResponseWriter& w, const http::Request& r, int64_t storage_id,
                    std::string_view path) override {
    return next_ && next_->RefuseCreate(w, r, storage_id, path);
  }

 private:
  handlers::kit::StorageResolverFunc drivers_;
  std::shared_ptr<handlers::fm::E2EWriteGuard> next_;
};

// The vault API with its write-lock service over the catalogue, and the
// vault key-file guard of the file manager's uploads (archives and staged
// uploads take the file manager's guard).
void wireVault(wiring& wire) {
  const auto& manager = wire.manager;
  manager->E2EWrites = std::make_shared<vaultKeyFileGuard>(manager->StorageResolver, manager->E2EWrites);
  auto files = std::make_shared<handlers::e2evault::FileManager>();
  files->Store = manager->Store;
  files->Drivers = manager->StorageResolver;
  files->ACL = manager->ACL;
  files->CheckQuota = [m = manager](const base::Context& ctx, int64_t new_size, int64_t old_size) {
    return m->checkQuota(ctx, new_size, old_size);
  };
  files->EnsureDir = [m = manager](const base::Context& ctx, int64_t storage_id, std::string_view folder) {
    return m->ensureDirChain(ctx, storage_id, folder);
  };
  auto vault = std::make_shared<handlers::e2evault::E2EVault>();
  vault->M = files;
  vault->Enabled = wire.cfg.E2EVault;
  vault->Policy = wire.s.E2EPolicy;
  if (manager->Store) {
    vault->Locks = std::make_shared<vaultlock::Service>(vaultlock::CatalogueStore(manager->Store));
    std::weak_ptr<handlers::e2evault::E2EVault> weak = vault;
    vault->Locks->OnEnded = [weak](const base::Context& ctx, const vaultlock::Ended& ended) {
      if (auto v = weak.lock()) v->recordEnded(ctx, ended);
    };
  }
  handlers::e2evault::RegisterE2EVault(wire.set, vault);
}

// The account's own documents and credentials, the MCP OAuth endpoints,
// chunked uploads and queued operations.
// Office documents through the document server: one service with the
// external-service row as its live settings, the endpoints the browser
// and the document server call, and the save callback's write path.
void wireOnlyOffice(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& s = wire.s;
  const auto& oo = cfg.ExternalServices.OnlyOffice;
  auto resolve = [c = s.Storages](int64_t id) { return c->Resolve(id); };
  auto svc = onlyoffice::Service::New(wire.store, resolve, oo.URL, oo.JWTSecret, cfg.PublicURL, base::Duration{});
  if (s.Box.Enabled()) {
    onlyoffice::RowSource::New(s.External, s.Box)->AttachTo(*svc);
  } else {
    // Without a secret key the catalogue cannot keep the signing secret
    // (it is stored sealed): the configured address and secret are the
    // settings, and the administration's changes need the key.
    if (!oo.URL.empty()) {
      base::DefaultLogger().Info(
          "onlyoffice: no TAVMO_SECRET_KEY, so the document server's settings come from the configuration only");
    }
    svc->LiveCallbackURL = [v = oo.CallbackURL](const base::Context&) { return v; };
    svc->LiveInternalURL = [v = oo.InternalURL](const base::Context&) { return v; };
    svc->LiveEditorLang = [v = oo.EditorLang](const base::Context&) { return v; };
  }
  svc->DefaultLocale = cfg.DefaultLocale;
  svc->AttachMultiTenant(cfg.MultiTenant);
  svc->AttachACL(LinkedACL(wire.store, s.Storages));
  svc->AttachBody(s.Bodies);
  auto sync = std::make_shared<writepath::Syncer>(
      writepath::New(wire.store, wire.manager->Index, wire.manager->Thumbs, "onlyoffice"));
  sync->WithResolver(resolve);
  sync->Hooks = &wire.hooks;
  svc->AttachSync(std::move(sync));
  svc->Hooks = &wire.hooks;
  if (oo.CSVSaveMB > 0) svc->CSVSaveBudget = oo.CSVSaveMB << 20;
  if (!cfg.DataDir.empty()) svc->SpoolDir = (std::filesystem::path(cfg.DataDir) / "spool" / "onlyoffice").string();
  wire.office = svc;
  // Pages may frame the document server's editor when it runs in the page
  // itself (no frame origin configured).
  wire.deps.ExternalAddress = [svc](const base::Context& ctx, std::string_view name) -> std::string {
    return name == "onlyoffice" && svc->EnabledCtx(ctx) ? svc->settings(ctx).URL : std::string();
  };

  // The outside editors' settings for the platform operator; the test
  // asks the document server's way back through this service.
  auto ext = std::make_shared<handlers::externaladmin::ExternalAdmin>();
  ext->Store = wire.store;
  ext->Box = s.Box;
  ext->Caps = s.Capabilities;
  ext->Live = s.External;
  ext->EnvManaged = {{"onlyoffice", !base::TrimSpace(oo.URL).empty()},
                     {"drawio", !base::TrimSpace(cfg.ExternalServices.Drawio.URL).empty()},
                     {"onlyoffice.editor_lang", !base::TrimSpace(oo.EditorLang).empty()}};
  ext->PublicURL = cfg.PublicURL;
  ext->PublicURLSet = cfg.PublicURLSet;
  ext->AppUIOrigin = cfg.AppUIOrigin;
  ext->OfficeFrameOrigin = oo.FrameOrigin;
  ext->ReversePath = [svc](const base::Context& ctx, const onlyoffice::Target* target) {
    return svc->CheckReversePath(ctx, target);
  };
  handlers::externaladmin::Register(wire.set, ext);

  auto upd = std::make_shared<handlers::updateadmin::Update>();
  upd->Svc = s.Updates;
  upd->Current = std::string(version::Version());
  handlers::updateadmin::Register(wire.set, upd);

  auto h = std::make_shared<handlers::OnlyOffice>();
  h->Service = svc;
  h->Store = wire.store;
  h->StorageResolver = resolve;
  h->ACL = wire.manager->ACL;
  h->Body = s.Bodies;
  h->FrameURL = handlers::OfficeFrameURL(oo.FrameOrigin, cfg.AppUIOrigin, cfg.BasePath);
  handlers::RegisterOnlyOffice(wire.set, h);
}

void wireAccountAndOps(wiring& wire) {
  const auto& s = wire.s;
  const auto& store = wire.store;
  const auto& manager = wire.manager;
  // Preference documents, which show the account's open-with choices.
  auto open_with = handlers::prefs::RegisterOpenWith(wire.set, store);
  if (auto office = wire.office) {
    open_with->DocumentServer = [office](const base::Context& ctx) { return office->EnabledCtx(ctx); };
  }
  handlers::prefs::RegisterPrefs(wire.set, store, [open_with](const base::Context& ctx, int64_t user_id) {
    return open_with->Load(ctx, user_id);
  });
  // API tokens: every account's for administrators, each person's own.
  handlers::tokens::RegisterTokens(wire.set, store, manager->ACL, wire.protocols);
  // Desktop and connect sign-in of client applications.
  handlers::authapi::RegisterDesktopAuth(
      wire.set, std::make_shared<handlers::authapi::DesktopAuth>(store, manager->ACL, wire.deps.ReturnOrigins));
  // The OAuth server of the MCP endpoint: its documents and endpoints;
  // token admission asks it about OAuth-issued tokens.
  handlers::mcpoauth::RegisterMCPOAuth(wire.set, wire.oauth);
  wire.deps.OAuthDiscovery = wire.oauth->Discovery();
  handlers::chunkupload::RegisterStagedUpload(wire.set, handlers::chunkupload::NewStagedUpload(manager, s.Staged));
  // Queued copies, moves and deletes; the file manager's own moves keep
  // the same download restrictions.
  manager->DownloadLifts = handlers::fm::NewDownloadLift(manager->ACL, store, manager->StorageResolver);
  auto queued = handlers::opsapi::NewOps(s.Ops, store, manager->ACL, manager->StorageResolver);
  queued->E2EPolicy = NewOpsEncryption(s.E2EPolicy, store, manager->StorageResolver);
  handlers::opsapi::RegisterOps(wire.set, queued);
}

// The trash: the file manager's view of it (also the ops service's
// restorer and purger) and the administrators' purges and emptying.
void wireTrash(wiring& wire) {
  const auto& s = wire.s;
  if (!s.Kept || !s.Kept->Trash) return;
  auto fmTrash = std::make_shared<handlers::trash::Trash>();
  fmTrash->Service = s.Kept->Trash;
  fmTrash->Store = wire.store;
  fmTrash->AttachACL(wire.manager->ACL);
  fmTrash->AttachSearchIndex(wire.manager->Index);
  auto adminTrash = std::make_shared<handlers::trash::Trash>();
  adminTrash->Service = s.Kept->Trash;
  adminTrash->Store = wire.store;
  if (s.Ops) {
    fmTrash->AttachOps(s.Ops);
    adminTrash->AttachOps(s.Ops);
    s.Ops->SetRestorer(fmTrash);
    s.Ops->SetPurger(fmTrash);
    s.Ops->SetTrashEmptier(s.Kept->Trash);
  }
  handlers::trash::RegisterTrash(wire.set, fmTrash, adminTrash);
}

// The archive service, one per server, shared by the archive endpoints,
// the settings endpoints and the scoped cores' Zip and Unzip; a selection
// as one streamed zip and single-file links at /z/{ticket}; listing,
// extracting, adding to and creating archives.
void wireArchives(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& s = wire.s;
  const auto& store = wire.store;
  const auto& manager = wire.manager;
  auto archives = std::make_shared<archivecli::Service>(std::make_shared<dbsetting::StoreOf<db::Store>>(store),
                                                        archivecli::Config{cfg.Archive.SevenZipBin, cfg.Archive.WorkDir});
  handlers::archive::RemoveLeftoverWork(cfg.Archive.WorkDir);
  wire.archiveKit = std::make_shared<const handlers::archive::ArchiveKit>(archives);
  wire.archives = archives;
  auto archiveAdmin = std::make_shared<handlers::archive::ArchiveAdmin>();
  archiveAdmin->Store = store;
  archiveAdmin->Service = archives;

  auto archive = handlers::archive::NewArchive(store, manager->StorageResolver);
  archive->AttachArchiveEngine(archives);
  archive->AttachOps(s.Ops);
  archive->AttachSearchIndex(manager->Index);
  archive->AttachThumbs(manager->Thumbs);
  archive->E2EWrites = manager->E2EWrites;
  archive->Layer = wire.layer;
  archive->Quota = manager->Quota;
  archive->AttachACL(manager->ACL);
  archive->AttachBody(s.Bodies);
  archive->AttachDownloadTickets(std::make_shared<handlers::archive::ArchiveTicketStore>());
  if (s.Notify) archive->Events = handlers::kit::EmitFileEvent;
  archive->AttachFileLinks(
      [manager](http::ResponseWriter& w, http::Request& r, const model::Storage& st, std::string_view path) {
        manager->ServeLinkedFile(w, r, st, path);
      },
      cfg.MultiTenant);
  handlers::archive::RegisterArchive(wire.set, archive, archiveAdmin);
}

// One-shot upload links: minted by the AI file API, redeemed at /u/{ticket}
// with the minter's rights; large ones are staged.
void wireTicketUploads(wiring& wire) {
  const auto& s = wire.s;
  const auto& manager = wire.manager;
  auto tickets = handlers::uploadticket::NewTicketUpload(
      wire.store, manager->StorageResolver, std::make_shared<handlers::scopedops::UploadTicketStore>(), wire.cfg.PublicURL);
  wire.tickets = tickets;
  tickets->ops->AttachTenants(std::make_shared<const tenanturl::Resolver>(wire.tenants));
  tickets->ops->AttachACL(manager->ACL);
  tickets->ops->AttachThumbs(manager->Thumbs);
  tickets->ops->AttachSearchIndex(manager->Index);
  tickets->ops->AttachStaged(s.Staged);
  tickets->ops->AttachBody(s.Bodies);
  tickets->ops->AttachQuota(manager->Quota);
  tickets->ops->AttachArchives(wire.archiveKit);
  tickets->ops->AttachLayer(wire.layer);
  tickets->multiTenant = wire.cfg.MultiTenant;
  if (auto spool = stagingSpool(s, ".ticket-spool"); !spool.empty()) tickets->spoolDir = spool;
  handlers::uploadticket::RegisterTicketUpload(wire.set, tickets);
}

// The write path: a version is kept before a file is overwritten.
void wireOverwriteGuard(wiring& wire) {
  writehook::OverwriteGuard versions;
  if (wire.s.Kept && wire.s.Kept->Versions) {
    versions = [v = wire.s.Kept->Versions](const base::Context& ctx, int64_t storage_id, std::string_view path) {
      return v->GuardOverwrite(ctx, storage_id, path);
    };
  }
  if (auto guard = overwriteGuardFor(wire.cfg, std::move(versions), base::DefaultLogger())) {
    wire.hooks.ConfigureOverwriteGuard(std::move(*guard));
  }
}

// Share links' lists: the caller's own links with PIN reveals, the
// administrators' list and what is shared with the caller; links by mail
// through the SMTP mailer, in the catalogue's own mail texts, and their
// short addresses.
base::Status wireShareLists(wiring& wire) {
  const auto& store = wire.store;
  const auto& manager = wire.manager;
  wire.shareService = std::make_shared<share::Service>(store);
  TRY(wire.shareService->AttachSecret(wire.cfg.SecretKey));
  // Apps make their public links through the same service.
  if (wire.s.Apps) {
    wire.s.Apps->SetShares(wire.shareService);
    wire.s.Apps->SetPublicURL(wire.cfg.PublicURL);
  }
  auto mine = std::make_shared<handlers::sharelists::SharesMine>();
  mine->Store = store;
  mine->Service = wire.shareService;
  mine->AttachTenants(wire.tenants);
  auto allShares = std::make_shared<handlers::sharelists::SharesAdmin>();
  allShares->Store = store;
  allShares->AttachTenants(wire.tenants);
  handlers::sharelists::RegisterShareLists(wire.set, mine, allShares);
  auto shared = std::make_shared<handlers::sharelists::Shared>();
  shared->Store = store;
  shared->ThumbSigner = manager->ThumbSigner;
  shared->ThumbRefresh = manager->ThumbRefresh;
  shared->ACL = manager->ACL;
  handlers::sharelists::RegisterShared(wire.set, shared);
  wire.mail = std::make_shared<mailer::Service>(store, wire.s.Box);
  wire.mail->PrimeFromStore(wire.root);
  auto shareMail = std::make_shared<handlers::sharemail::ShareMail>();
  shareMail->Store = store;
  shareMail->ACL = manager->ACL;
  shareMail->Tenants = wire.tenants;
  shareMail->Mail = std::make_shared<smtpMail>(wire.mail);
  shareMail->Drawer = handlers::kit::NewTemplateMail(wire.templates);
  handlers::sharemail::RegisterShareMail(wire.set, shareMail);
  // Per-path grants of the sharing dialog and the administration, and
  // invitations by the share mails' mail service; the holders' realtime
  // sockets hear that their access changed.
  auto grants = std::make_shared<handlers::grants::Grants>();
  grants->Announce = [](const base::Context&, const std::vector<int64_t>& ids) {
    handlers::kit::EmitAccessChanged(ids);
  };
  grants->Store = store;
  grants->ACL = manager->ACL;
  grants->Share = wire.shareService;
  grants->Mail = shareMail->Mail;
  grants->Drawer = shareMail->Drawer;
  grants->Tenants = wire.tenants;
  handlers::grants::RegisterGrants(wire.set, grants);
  // The realtime socket and its tickets, over the hub; watched trees are
  // catalogued whole by the lazy catalogue.
  auto live = handlers::live::NewWS(store, manager->ACL, wire.s.Hub, std::make_shared<realtime::TicketStore>(),
                                    wire.cfg.PublicURL);
  live->PublicURLSet = wire.cfg.PublicURLSet;
  live->Tenants = wire.tenants;
  live->MultiTenant = wire.cfg.MultiTenant;
  live->MaxSockets = static_cast<int>(std::min<int64_t>(wire.cfg.Realtime.MaxSockets, 1 << 20));
  live->SweepEvery = std::chrono::duration_cast<std::chrono::milliseconds>(wire.cfg.Realtime.AccountSweep);
  if (wire.s.Sync) live->Lazy = std::make_shared<liveSubtrees>(wire.s.Sync);
  handlers::live::RegisterWS(wire.set, live);
  // Editing together over the relay; this build has no app plug-in side,
  // so the co-editing routes answer "coedit_off" while the socket still
  // refuses unknown tickets.
  auto coedit = std::make_shared<handlers::CoEdit>();
  coedit->Relay = wire.s.CoEdit;
  coedit->Store = store;
  coedit->SocketAt = handlers::kit::SocketAddress{wire.tenants, wire.cfg.PublicURLSet};
  coedit->MultiTenant = wire.cfg.MultiTenant;
  handlers::RegisterCoEdit(wire.set, coedit);
  wire.coedit = coedit;
  // Short addresses come from an app plug-in shortener through the app
  // registry; while apps are off the endpoints answer "no_shortener" and
  // mails and uploads keep their long links. Visits of the apps' short
  // addresses go to the route door, which asks the same registry.
  auto shortLinks = std::make_shared<handlers::shortlinks::ShortLinks>();
  wire.shortLinks = shortLinks;
  if (wire.s.Apps) {
    std::shared_ptr<handlers::kit::AppRegistry> apps = NewAppRegistry(wire.s.Apps, wire.cfg.MultiTenant);
    shortLinks->Registry = apps;
    auto door = handlers::shortlinks::NewRouteDoor(apps, store, wire.tenants, wire.cfg.MultiTenant);
    door->Templates = wire.deps.Templates;
    wire.deps.RouteVisit = [door](http::ResponseWriter& w, http::Request& r, const shortlink::Visit& v) {
      door->Serve(w, r, v);
    };
  }
  shortLinks->Grants = shareMail;
  shareMail->ShortAddress = [shortLinks](const http::Request& r, const model::Share& sh, std::string_view link) {
    return shortLinks->MailAddress(r, sh, link);
  };
  handlers::shortlinks::RegisterShortLinks(wire.set, shortLinks);
  wire.tickets->ops->AttachShares(wire.shareService);
  return base::Ok();
}

// Accounts for administrators: listings confined to the caller's tenant,
// invitations by the share mails' mail service, directory claims from the
// live sign-in methods; a password set or reset, or a removal, also ends
// the account's protocol sessions.
void wireUsers(wiring& wire) {
  const auto& manager = wire.manager;
  auto accounts = std::make_shared<handlers::users::Users>();
  accounts->Store = std::make_shared<tenantstore::Store>(wire.store);
  accounts->ACL = manager->ACL;
  accounts->Mail = std::make_shared<smtpMail>(wire.mail);
  accounts->Drawer = handlers::kit::NewTemplateMail(wire.templates);
  accounts->Tenants = wire.tenants;
  accounts->DirectoryFor = [methods = wire.live](std::string_view address, int64_t tenant) {
    auto m = methods->DirectoryFor(address, tenant);
    return handlers::users::DirectoryClaim{m.Slug, m.Label, m.Found};
  };
  accounts->SignOut = [protocols = wire.protocols](int64_t id) { protocols->Kick(protocolauth::CredUser, id); };
  auto passwordResets = std::make_shared<handlers::users::UsersAdmin>();
  passwordResets->Store = accounts->Store;
  passwordResets->ACL = manager->ACL;
  passwordResets->SignOut = accounts->SignOut;
  handlers::users::RegisterUsers(wire.set, accounts, passwordResets);
}

// Groups for administrators, on the same tenant-confined store and
// permission resolver as the accounts.
void wireGroups(wiring& wire) {
  auto groups = std::make_shared<handlers::groupsadmin::GroupsAdmin>();
  groups->Store = std::make_shared<tenantstore::Store>(wire.store);
  groups->ACL = wire.manager->ACL;
  handlers::groupsadmin::RegisterGroupsAdmin(wire.set, groups);
}

// Roles and permissions: listings confined to the caller's tenant. No app
// plug-in registry is built, so there are no app permission rows; with no
// notification service the gaps are recorded and listed but nobody is
// sent a notice.
void wirePermissions(wiring& wire) {
  auto perms = std::make_shared<handlers::permsadmin::PermissionsAdmin>();
  perms->Store = std::make_shared<tenantstore::Store>(wire.store);
  perms->ACL = wire.manager->ACL;
  if (wire.s.Notify) perms->Notify = std::make_shared<notify::GapNotices>(wire.s.Notify);
  handlers::permsadmin::RegisterPermissionsAdmin(wire.set, perms);
}

// The rescanner of watch-agent reports when the server runs no sync worker.
class noSyncWorker : public watchin::Rescanner {
 public:
  watchin::Handled ExternalChanges(const base::Context&, int64_t, const std::vector<std::string>&) override {
    return {{}, base::Error(sync::kErrNoSyncer)};
  }
  watchin::Handled ExternalResync(const base::Context&, int64_t, const std::vector<std::string>&) override {
    return {{}, base::Error(sync::kErrNoSyncer)};
  }
};

// Storages for administrators: listings confined to the caller's tenant,
// credentials sealed with the server's box, syncing started and stopped
// through the worker, cached drivers dropped after a change; a tenant's
// storages reach only addresses the outbound guard allows.
void wireStorageAdmin(wiring& wire) {
  const auto& s = wire.s;
  auto confined = std::make_shared<tenantstore::Store>(s.Store);
  auto storages = std::make_shared<handlers::storagesadmin::Storages>();
  storages->Store = confined;
  storages->Worker = s.Sync;
  if (s.Storages) storages->ForgetStorage = [c = s.Storages](int64_t id) { c->Forget(id); };
  if (auto n = wire.replicaNotices) {
    storages->StorageLinkChanged = [n](const base::Context& ctx, int64_t id) { n->StorageLinkChanged(ctx, id); };
  }
  storages->Box = s.Box;
  storages->DataDir = wire.cfg.DataDir;
  storages->DemoMode = wire.cfg.Demo.Mode;
  storages->TenantGuard = outbound::Policy{}.Guard();
  if (auto plugins = s.Plugins) {
    handlers::storagesadmin::PluginDrivers pd;
    pd.CapabilitiesFor = [plugins](std::string_view driver) { return plugins->CapabilitiesFor(driver); };
    pd.ConformanceMode = [plugins] { return plugins->ConformanceMode(); };
    storages->Plugins = std::move(pd);
  }
  auto probes = std::make_shared<handlers::storagesadmin::StoragesAdmin>();
  probes->Store = confined;
  probes->Box = s.Box;
  probes->TenantGuard = storages->TenantGuard;
  auto runs = std::make_shared<handlers::storagesadmin::SyncAdmin>();
  runs->Store = confined;
  handlers::storagesadmin::RegisterStorages(wire.set, storages, probes, runs);
  // Watch agents report to the sync worker; without one every storage
  // counts as one no sync looks at.
  std::shared_ptr<watchin::Rescanner> rescanner =
      s.Sync ? sync::AgentRescanner(s.Sync) : std::make_shared<noSyncWorker>();
  auto watch = std::make_shared<handlers::storagesadmin::StorageWatch>(wire.store, rescanner, sync::AgentStorageGone);
  watch->AttachTenants(std::make_shared<const tenanturl::Resolver>(wire.tenants));
  handlers::storagesadmin::RegisterStorageWatch(wire.set, watch);
}

// The change notices of the replication administration, carried out by
// the storage cache and the replica service.
class replicaNotices final : public handlers::replicaadmin::ReplicaLinks {
 public:
  explicit replicaNotices(server::ReplicaLinks links) : links_(std::move(links)) {}
  void FolderChanged(const base::Context& ctx, int64_t storageID) override { links_.FolderChanged(ctx, storageID); }
  void StorageLinkChanged(const base::Context& ctx, int64_t storageID) override {
    links_.StorageLinkChanged(ctx, storageID);
  }
  void TargetChanged(const base::Context& ctx, int64_t targetID, const std::vector<int64_t>& storageIDs,
                     bool restart) override {
    links_.TargetChanged(ctx, targetID, storageIDs, restart);
  }

 private:
  server::ReplicaLinks links_;
};

class serviceCopier final : public InitialCopier {
 public:
  explicit serviceCopier(std::shared_ptr<replica::Service> svc) : svc_(std::move(svc)) {}
  base::Status SyncInitialCopy(const base::Context& ctx, int64_t storageID, bool restart) override {
    return svc_->SyncInitialCopy(ctx, storageID, restart);
  }

 private:
  std::shared_ptr<replica::Service> svc_;
};

// Replication rules, failures, copies, folders, report and settings, the
// replication targets, and the duplicates report (confined to the
// caller's tenant by the request's scope).
void wireReplication(wiring& wire) {
  const auto& s = wire.s;
  server::ReplicaLinks links;
  links.cache = s.Storages;
  if (s.Replica) links.svc = std::make_shared<serviceCopier>(s.Replica);
  auto notices = std::make_shared<replicaNotices>(std::move(links));
  wire.replicaNotices = notices;
  auto replica = std::make_shared<handlers::replicaadmin::Replica>();
  replica->Store = wire.store;
  replica->Service = s.Replica;
  replica->Cron = s.ReplicaCron;
  replica->Reloader = s.ReplicaRules;
  replica->Links = notices;
  auto targets = std::make_shared<handlers::replicaadmin::ReplicationTargets>();
  targets->Store = wire.store;
  targets->Links = notices;
  targets->Box = s.Box;
  auto duplicates = std::make_shared<handlers::replicaadmin::Duplicates>();
  duplicates->Store = wire.store;
  handlers::replicaadmin::Register(wire.set, replica, targets, duplicates);
}

// The platform operator's tenants and the multi-tenant switch, over the
// unconfined store; a deleted account's protocol sessions end with it.
void wireTenants(wiring& wire) {
  auto providers = std::make_shared<handlers::tenants::Providers>();
  providers->Store = wire.store;
  providers->MultiTenant = wire.cfg.MultiTenant;
  providers->DemoMode = wire.cfg.Demo.Mode;
  providers->Box = wire.s.Box;
  providers->SignOut = [protocols = wire.protocols](int64_t id) { protocols->Kick(protocolauth::CredUser, id); };
  auto tenancy = std::make_shared<handlers::tenants::TenancyAdmin>();
  tenancy->Store = wire.store;
  tenancy->Cfg = wire.cfg;
  handlers::tenants::RegisterTenants(wire.set, providers, tenancy);

  // A tenant's own administration; its domains are added and checked by
  // the tenant-domain service.
  auto self = std::make_shared<handlers::tenantself::TenantSelf>();
  self->Store = wire.store;
  self->Live = wire.live;
  self->Domains = wire.s.Domains;
  self->MultiTenant = wire.cfg.MultiTenant;
  self->DemoMode = wire.cfg.Demo.Mode;
  std::string tls = base::ToLower(base::TrimSpace(wire.cfg.TLS.Mode));
  self->TLSMode = tls.empty() ? "proxy" : tls;
  handlers::tenantself::RegisterTenantSelf(wire.set, self);

  // What a reverse proxy in front of the server asks before it requests a
  // certificate, and where it fetches a tenant's own.
  auto hooks = std::make_shared<handlers::tlshooks::TLSHooks>();
  hooks->Store = wire.store;
  hooks->Box = wire.s.Box;
  hooks->PublicURL = wire.cfg.PublicURL;
  hooks->ShortLinks = wire.deps.ShortLinks;
  handlers::tlshooks::RegisterTLSHooks(wire.set, hooks);
}

// The settings table, its mail test over the share mails' mail service,
// the instance settings and the protection limits; branding and style
// sheet keys checked by the appearance rules, whose caches a write drops.
void wireSettings(wiring& wire, const std::shared_ptr<webapp::AppearanceSource>& appearance) {
  auto settings = std::make_shared<handlers::settingsadmin::Settings>();
  settings->Store = wire.store;
  settings->Mailer = wire.mail;
  settings->Templates = handlers::kit::NewTemplateMail(wire.templates);
  settings->LoginGuard = wire.s.Guard;
  settings->Box = wire.s.Box;
  settings->DemoMode = wire.cfg.Demo.Mode;
  if (auto brand = std::dynamic_pointer_cast<webapp::SettingsBrandingSource>(wire.deps.Branding)) {
    settings->InvalidateBranding = [brand] { brand->Invalidate(); };
  }
  settings->CheckBranding = handlers::appearance::ValidateBrandingSetting;
  settings->CheckCSS = handlers::appearance::ValidateCustomCSS;
  if (appearance) settings->InvalidateAppearance = [appearance] { appearance->Invalidate(); };
  // The policy is set as the encryption policy's endpoint sets it.
  settings->SetE2EPolicy = [store = wire.store](const http::Request& r, std::string_view word) {
    return handlers::e2epolicyapi::SetRequestPolicy(r, *store, word);
  };
  auto instance = std::make_shared<handlers::settingsadmin::InstanceSettings>();
  instance->Store = wire.store;
  auto protection = std::make_shared<handlers::settingsadmin::Protection>();
  protection->Store = wire.store;
  protection->Shares = wire.shareService;
  handlers::settingsadmin::RegisterSettings(wire.set, settings, instance, protection);
}

// The kept versions of files as the key-file watcher sees them.
class keptVersions final : public e2ewatch::Versions {
 public:
  explicit keptVersions(std::shared_ptr<versioning::Service> s) : s_(std::move(s)) {}
  base::Result<std::vector<model::NodeVersion>> List(const base::Context& ctx, int64_t node_id) override {
    return s_->List(ctx, node_id);
  }
  base::Status HardDeleteVersion(const base::Context& ctx, int64_t version_id) override {
    return s_->HardDeleteVersion(ctx, version_id);
  }

 private:
  std::shared_ptr<versioning::Service> s_;
};

// The clean-up's services over the running ones.
class cleanupVersions final : public handlers::e2epolicyapi::E2ECleanupVersions {
 public:
  explicit cleanupVersions(std::shared_ptr<versioning::Service> s) : s_(std::move(s)) {}
  base::Status HardDeleteVersion(const base::Context& ctx, int64_t version_id) override {
    return s_->HardDeleteVersion(ctx, version_id);
  }
  base::Result<std::vector<model::NodeVersion>> List(const base::Context& ctx, int64_t node_id) override {
    return s_->List(ctx, node_id);
  }

 private:
  std::shared_ptr<versioning::Service> s_;
};

class cleanupTrash final : public handlers::e2epolicyapi::E2ECleanupTrash {
 public:
  explicit cleanupTrash(std::shared_ptr<trash::Service> s) : s_(std::move(s)) {}
  base::Result<std::pair<std::vector<handlers::e2epolicyapi::E2ETrashEntry>, int64_t>> List(
      const base::Context& ctx, std::optional<int64_t> storage_id, int64_t limit, int64_t offset) override {
    auto page = TRY(s_->List(ctx, storage_id, limit, offset));
    std::vector<handlers::e2epolicyapi::E2ETrashEntry> out;
    out.reserve(page.first.size());
    for (const auto& e : page.first) out.push_back({e.ID, e.Path});
    return std::make_pair(std::move(out), page.second);
  }
  base::Status PurgeOne(const base::Context& ctx, int64_t node_id) override { return s_->PurgeOne(ctx, node_id); }

 private:
  std::shared_ptr<trash::Service> s_;
};

class cleanupThumbs final : public handlers::e2epolicyapi::E2ECleanupThumbs {
 public:
  explicit cleanupThumbs(std::shared_ptr<thumb::Thumbnailer> s) : s_(std::move(s)) {}
  void Forget(const base::Context& ctx, int64_t node_id) override { s_->Forget(ctx, node_id); }

 private:
  std::shared_ptr<thumb::Thumbnailer> s_;
};

class cleanupIndex final : public handlers::e2epolicyapi::E2ECleanupIndex {
 public:
  explicit cleanupIndex(std::shared_ptr<search::DiskIndex> s) : s_(std::move(s)) {}
  base::Status IndexNodeContent(const base::Context& ctx, const model::Node& node, std::string_view text) override {
    return s_->IndexNodeContent(ctx, node, text);
  }

 private:
  std::shared_ptr<search::DiskIndex> s_;
};

// The key-file watcher, after each file write's event, and the .tve
// watcher.
void wireKeyFileWatch(wiring& wire) {
  auto teller = std::make_shared<e2ewatch::Teller>();
  teller->Store = wire.store;
  teller->Notify = wire.s.Notify;
  teller->Tasks = &wire.hooks.Tasks();
  auto watch = std::make_shared<e2ewatch::Watch>();
  watch->Store = wire.store;
  if (wire.s.Kept && wire.s.Kept->Versions) watch->Kept = std::make_shared<keptVersions>(wire.s.Kept->Versions);
  if (wire.s.Storages) watch->Drivers = [c = wire.s.Storages](int64_t id) { return c->Resolve(id); };
  watch->Tell = teller;
  wire.hooks.ConfigureKeyFileHook([watch](const base::Context& ctx, int64_t storage_id, const model::Node& node,
                                          const std::string& origin, bool replaced) {
    watch->OnWritten(ctx, storage_id, node, origin, replaced);
  });
  // The .tve watcher, before each file write's event.
  auto tve = std::make_shared<e2ewatch::TveWatch>();
  tve->Store = watch->Store;
  tve->Kept = watch->Kept;
  tve->Drivers = watch->Drivers;
  tve->Tell = teller;
  wire.hooks.ObserveWrites("e2e.tve-header", [tve](const base::Context& ctx, int64_t storage_id,
                                                   const model::Node& node, const std::string& origin, bool replaced) {
    tve->OnWritten(ctx, storage_id, node, origin, replaced);
  });
}

// The encryption policy's administration and the file side's questions,
// over the one policy service and its requests.
void wireE2EPolicy(wiring& wire) {
  auto admin = std::make_shared<handlers::e2epolicyapi::E2EPolicyAdmin>();
  admin->Store = wire.store;
  admin->Policy = wire.s.E2EPolicy;
  admin->MultiTenant = wire.cfg.MultiTenant;
  admin->Requests = wire.s.E2ERequests;
  auto files = std::make_shared<handlers::e2epolicyapi::E2EPolicyFiles>();
  files->Store = wire.store;
  files->Policy = wire.s.E2EPolicy;
  files->Requests = wire.s.E2ERequests;
  // The encrypted folder's own endpoints stand whether or not a policy is
  // kept.
  auto e2e = std::make_shared<handlers::e2epolicyapi::E2E>();
  e2e->Store = wire.store;
  e2e->ACL = handlers::kit::NewACLOver(LinkedACL(wire.store, wire.s.Storages));
  e2e->Escrow = wire.s.Escrow;
  e2e->Notify = wire.s.Notify;
  if (wire.s.Storages) e2e->Drivers = [c = wire.s.Storages](int64_t id) { return c->Resolve(id); };
  if (wire.s.Kept && wire.s.Kept->Versions) e2e->Versions = std::make_shared<cleanupVersions>(wire.s.Kept->Versions);
  if (wire.s.Kept && wire.s.Kept->Trash) e2e->Trash = std::make_shared<cleanupTrash>(wire.s.Kept->Trash);
  if (wire.s.Thumbs) e2e->Thumbs = std::make_shared<cleanupThumbs>(wire.s.Thumbs);
  if (wire.s.Index) e2e->Index = std::make_shared<cleanupIndex>(wire.s.Index);
  handlers::e2epolicyapi::RegisterE2E(wire.set, e2e);
  // A converting client's uploads keep no version of the plaintext they
  // replace, where the caller may destroy that history.
  if (wire.manager) {
    wire.manager->E2EConversion = [e2e](const base::Context& ctx, int64_t storage_id, std::string_view path,
                                        bool convert, std::string_view head) {
      return e2e->e2eConversionContext(ctx, storage_id, path, convert, head);
    };
  }
  wireKeyFileWatch(wire);
  if (!admin->Policy || !admin->Requests) return;
  handlers::e2epolicyapi::RegisterE2EPolicy(wire.set, admin, files);
}

// The share link API and the public download page, with the folder
// archives of shared folders kept under the cache folder and rebuilt ahead
// of demand for every active folder share.
void wireShareLinks(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& s = wire.s;
  const auto& store = wire.store;
  const auto& deps = wire.deps;
  auto shares = handlers::shares::NewShare(
      wire.shareService, store, [c = s.Storages](int64_t id) { return c->Resolve(id); }, cfg.PublicURL);
  wire.shares = shares;
  shares->AttachACL(LinkedACL(store, s.Storages));
  shares->Body = s.Bodies;
  shares->ZipCache = newShareZipCache(cfg);
  wire.shareZips = std::make_shared<sharezip::Warmer>(
      shares->ZipCache, handlers::shares::ActiveFolderShares(store, shares->ACL, shares->StorageResolver),
      [c = s.Storages](int64_t id) { return c->Resolve(id); }, std::chrono::seconds(300),
      [log = base::DefaultLogger()](const std::string& line) { log.Info(line); });
  shares->Thumbs = wire.manager->Thumbs;
  shares->ThumbDir = cfg.Thumbs.CacheDir;
  shares->Branding = deps.Branding;
  shares->Templates = deps.Templates;
  shares->DefaultLocale = cfg.DefaultLocale;
  shares->Tenants = wire.tenants;
  if (wire.captcha.Endpoints) {
    shares->CaptchaProtected = [c = wire.captcha.Endpoints](const base::Context& ctx, std::string_view form) {
      return c->Protected(ctx, form);
    };
  }
  if (deps.Embed) shares->Shell = webapp::PublicShellHandler(deps.Embed, cfg.BasePath, deps.Brander, deps.Templates);
  handlers::shares::RegisterShare(wire.set, shares);
}

// File requests at /d/{token}, uploads into a folder without an account,
// and the public link API of the browser application's public pages.
void wireDropsAndPublicAPI(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& deps = wire.deps;
  const auto& shares = wire.shares;
  const auto& captcha = wire.captcha;
  auto drop = handlers::shares::NewDrop(wire.store, wire.layer, wire.shareService, wire.s.Notify, cfg.PublicURL);
  wire.drop = drop;
  drop->ACL = shares->ACL;
  drop->Templates = deps.Templates;
  drop->Branding = deps.Branding;
  drop->DefaultLocale = cfg.DefaultLocale;
  drop->Tenants = wire.tenants;
  drop->Shell = shares->Shell;
  if (captcha.Endpoints) {
    drop->CaptchaProtected = shares->CaptchaProtected;
    drop->GateUpload = [c = captcha.Endpoints](http::ResponseWriter& w, const http::Request& r,
                                               std::string_view token) { return !c->GateDropUpload(w, r, token); };
  }
  if (auto spool = stagingSpool(wire.s, ".drop-spool"); !spool.empty()) drop->SpoolDir = spool;
  handlers::shares::RegisterDrop(wire.set, drop);

  auto publicAPI = std::make_shared<handlers::shares::PublicAPI>();
  publicAPI->Templates = deps.Templates;
  publicAPI->ACL = shares->ACL;
  publicAPI->Store = wire.store;
  publicAPI->Service = wire.shareService;
  publicAPI->Brand = deps.Branding;
  publicAPI->StorageResolver = shares->StorageResolver;
  publicAPI->DropHandler = drop;
  publicAPI->DefaultLocale = cfg.DefaultLocale;
  // Answers submitted on app pages are checked against the app's form.
  publicAPI->Surfaces = handlers::kit::NewSurfaceRules();
  // App page links are served by the app registry: their events, files
  // and titles. Interface language packs come from its running apps.
  if (auto apps = wire.s.Apps) {
    publicAPI->Apps = NewAppRegistry(apps, wire.cfg.MultiTenant);
    shares->Apps = publicAPI->Apps;
    // A page's job runs as the link's creator through the operations queue.
    if (wire.s.Ops) {
      publicAPI->SubmitAction = [ops = wire.s.Ops](const base::Context& ctx, std::string_view kind, int64_t storage,
                                                   int64_t dest_storage, const std::vector<std::string>& sources,
                                                   std::string_view dest) -> base::Result<int64_t> {
        auto op = ops->SubmitTo(ctx, kind, storage, dest_storage, sources, dest);
        if (!op) return base::Fail(op.error());
        return op->ID;
      };
    }
    publicAPI->UILocalePack = [apps](std::string_view code) { return apps->UILocale(code); };
    publicAPI->UILocaleList = [apps] {
      std::vector<handlers::shares::UILocaleEntry> out;
      for (const runtime::UILocaleInfo& i : apps->UILocaleList()) out.push_back({i.Code, i.Plugin, i.RTL});
      return out;
    };
  }
  publicAPI->kitACL = shares->kitACL;
  if (captcha.Endpoints) {
    publicAPI->Gate = [c = captcha.Endpoints](http::ResponseWriter& w, const http::Request& r, std::string_view form,
                                              const nlohmann::json& body) {
      auto field = [&](const char* k) {
        auto it = body.find(k);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      handlers::authapi::CaptchaFields f{field("captcha_token"), field("cf-turnstile-response"),
                                         field("g-recaptcha-response"), field("turnstile_token"),
                                         field("captcha_local")};
      return !c->Gate(w, r, form, f);
    };
  }
  handlers::shares::RegisterPublicAPI(wire.set, publicAPI);
}

// Uploads by uploader key, the keys, deletion links, the screenshot-tool
// endpoint: each over its own core as the acting account.
void wireUploads(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& manager = wire.manager;
  auto uploadCoreOps = [&](std::string origin) {
    auto ops = std::make_shared<handlers::scopedops::AIOps>(wire.store, manager->StorageResolver, cfg.PublicURL);
    ops->AttachE2EPolicy(wire.s.E2EPolicy);
    ops->SetOrigin(std::move(origin));
    ops->AttachTenants(std::make_shared<const tenanturl::Resolver>(wire.tenants));
    ops->AttachACL(manager->ACL);
    ops->AttachThumbs(manager->Thumbs);
    ops->AttachSearchIndex(manager->Index);
    ops->AttachStaged(wire.s.Staged);
    ops->AttachBody(wire.s.Bodies);
    ops->AttachQuota(manager->Quota);
    ops->AttachShares(wire.shareService);
    ops->AttachArchives(wire.archiveKit);
    ops->AttachLayer(wire.layer);
    return ops;
  };
  const auto& shortLinks = wire.shortLinks;
  auto uploads = handlers::uploads::NewUploads(uploadCoreOps("uploader"));
  uploads->multiTenant = cfg.MultiTenant;
  uploads->SpoolDir = wire.drop->SpoolDir;
  uploads->Shorten = [shortLinks](const base::Context& ctx, const model::User& u, std::string_view ip,
                                  std::string_view url, std::string_view link, std::string_view name) {
    return shortLinks->ForUpload(ctx, u, ip,
                                 handlers::kit::ShortenTarget{"share", std::string(url), std::string(link),
                                                              std::string(name)});
  };
  auto uploaders = std::make_shared<handlers::uploads::Uploaders>();
  uploaders->ShortLinks = [shortLinks](const http::Request& r) { return shortLinks->Available(r); };
  uploaders->ops = uploadCoreOps("uploader");
  uploaders->core = std::make_shared<handlers::uploads::UploadCore>(uploaders->ops);
  auto uploadDelete = std::make_shared<handlers::uploads::UploadDelete>();
  uploadDelete->ops = uploadCoreOps("uploader");
  uploadDelete->multiTenant = cfg.MultiTenant;
  uploadDelete->Branding = wire.deps.Branding;
  uploadDelete->DefaultLocale = cfg.DefaultLocale;
  uploadDelete->Templates = wire.deps.Templates;
  auto sharex = std::make_shared<handlers::uploads::ShareX>();
  sharex->ops = uploadCoreOps("sharex");
  sharex->SpoolDir = wire.drop->SpoolDir;
  handlers::uploads::RegisterUploads(wire.set, uploads, uploaders, uploadDelete, sharex);
}

// The file manager's tag service as the AI doors' tags see it.
class aiTagDoor final : public handlers::scopedops::AITagService {
 public:
  aiTagDoor(std::shared_ptr<db::Store> store, std::shared_ptr<handlers::kit::ACLResolver> acl)
      : store_(std::move(store)), acl_(std::move(acl)) {}

  int Level(const base::Context& ctx, const model::Node& node) const override { return ops().level(ctx, node); }
  base::Result<std::vector<handlers::scopedops::aiTagItem>> Visible(const base::Context& ctx,
                                                                    const model::Node& node) const override {
    auto c = handlers::meta::tagCallerOf(ctx);
    if (!c) return base::Fail(handlers::scopedops::kErrAccessDenied);
    return itemsOut(handlers::meta::itemsOf(TRY(ops().visibleOnNode(ctx, *c, node.ID))));
  }
  base::Result<std::vector<handlers::scopedops::aiTagItem>> Replace(
      const base::Context& ctx, const model::Node& node, int level,
      const std::vector<handlers::scopedops::aiTagItem>& items) const override {
    auto c = handlers::meta::tagCallerOf(ctx);
    if (!c) return base::Fail(handlers::scopedops::kErrAccessDenied);
    std::vector<handlers::meta::tagItem> in;
    for (const auto& it : items) in.push_back({it.name, it.kind, ""});
    return itemsOut(TRY(ops().set(ctx, *c, node, level, {}, "", in)));
  }
  bool BadInput(const base::Error& err) const override { return handlers::meta::badTagInput(err); }
  bool TeamRefusal(const base::Error& err) const override { return base::Is(err, handlers::meta::kErrTeamTagLevel); }

 private:
  handlers::meta::tagOps ops() const { return handlers::meta::tagOps{store_.get(), acl_.get()}; }
  static std::vector<handlers::scopedops::aiTagItem> itemsOut(const std::vector<handlers::meta::tagItem>& items) {
    std::vector<handlers::scopedops::aiTagItem> out;
    for (const auto& it : items) out.push_back({it.Name, it.Kind, it.Key});
    return out;
  }
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<handlers::kit::ACLResolver> acl_;
};

// What the assistant's toolbox needs of the MCP file server and its core.
std::shared_ptr<const handlers::assistant::AssistantFiles> assistantFilesOf(
    const std::shared_ptr<handlers::scopedops::AIMCP>& mcp) {
  auto files = std::make_shared<handlers::assistant::AssistantFiles>();
  std::shared_ptr<handlers::scopedops::AIOps> ops = mcp->ops;
  files->server = [mcp](const base::Context& c) { return mcp->ServerFor(c); };
  files->resolve = [ops](const base::Context& c,
                         std::string_view p) -> base::Result<handlers::assistant::ResolvedPath> {
    auto r = ops->resolveStorage(c, p);
    if (!r) return base::Fail(r.error());
    return handlers::assistant::ResolvedPath{r->storage.ID, r->storage.Name, r->rel};
  };
  files->there = [ops](const base::Context& c, std::string_view p) { return static_cast<bool>(ops->Info(c, p)); };
  files->driver = ops->resolver();
  files->versionsKept = [ops] { return ops->Doors() != nullptr && static_cast<bool>(ops->Doors()->VersionsSnapshot); };
  return files;
}

// The AI file API under /api/ai: the core acting as the token's user, with
// origin "ai", the file manager's tags and its tag search terms.
void wireAIFiles(wiring& wire) {
  const auto& manager = wire.manager;
  auto ai = handlers::scopedops::NewAI(wire.store, manager->StorageResolver, wire.shareService, wire.cfg.PublicURL);
  auto& ops = *ai->ops;
  ops.AttachE2EPolicy(wire.s.E2EPolicy);
  ops.AttachTenants(std::make_shared<const tenanturl::Resolver>(wire.tenants));
  ops.AttachACL(manager->ACL);
  ops.AttachThumbs(manager->Thumbs);
  ops.AttachSearchIndex(manager->Index);
  ops.AttachStaged(wire.s.Staged);
  ops.AttachBody(wire.s.Bodies);
  ops.AttachQuota(manager->Quota);
  ops.AttachArchives(wire.archiveKit);
  ops.AttachLayer(wire.layer);
  ops.AttachTags(std::make_shared<const aiTagDoor>(wire.store, manager->ACL));
  ai->TagFilter = [store = wire.store](const base::Context& ctx, const std::vector<std::string>& include,
                                       const std::vector<std::string>& exclude)
      -> base::Result<handlers::scopedops::AITagMatch> {
    auto m = TRY(handlers::meta::ResolveTagFilter(ctx, store.get(), "", include, exclude));
    return handlers::scopedops::AITagMatch{std::move(m.Filter), std::move(m.Nodes)};
  };
  // The door rows: the file manager's handlers this server has.
  auto doors = std::make_shared<handlers::scopedops::AIDoors>();
  auto have = [&](const char* action) { return wire.set.Has(action) ? wire.set.Get(action) : http::Handler(); };
  doors->SubmitCopy = have("Ops.SubmitCopy");
  doors->OpsList = have("Ops.List");
  doors->OpsStatus = have("Ops.Status");
  doors->OpsCancel = have("Ops.Cancel");
  doors->TrashList = have("Trash.List");
  doors->TrashRestore = have("Trash.Restore");
  doors->VersionsList = have("Versions.List");
  doors->VersionsRestore = have("Versions.Restore");
  doors->VersionsSnapshot = have("Versions.Snapshot");
  doors->ArchiveCreate = have("Archive.Create");
  doors->ArchiveExtract = have("Archive.Extract");
  doors->SharesList = have("SharesMine.List");
  doors->ShareCreate = have("Share.HandleCreate");
  doors->NotificationsList = have("Notifications.List");
  doors->NotificationRead = have("Notifications.MarkRead");
  doors->NotificationsReadAll = have("Notifications.MarkAllRead");
  doors->SetStar = have("Meta.SetStar");
  doors->CommentsList = have("Comments.List");
  doors->CommentCreate = have("Comments.Create");
  doors->CommentDelete = have("Comments.Delete");
  doors->GrantsList = have("Grants.List");
  doors->GrantsSearchUsers = have("Grants.SearchUsers");
  doors->GrantsCreate = have("Grants.Create");
  doors->GrantsDelete = have("Grants.Delete");
  doors->GrantsDeleteGroup = have("Grants.DeleteGroup");
  doors->AppActions = have("AppPlugins.Actions");
  doors->AppRun = have("AppPlugins.Run");
  ops.AttachDoors(std::move(doors));
  handlers::scopedops::RegisterAI(wire.set, ai);
  auto mcp = std::make_shared<handlers::scopedops::AIMCP>();
  mcp->ops = ai->ops;
  mcp->TagFilter = ai->TagFilter;
  mcp->AttachAdmin(wire.aiAdmin);
  handlers::scopedops::RegisterAIMCP(wire.set, mcp);
  wire.assistantFiles = assistantFilesOf(mcp);
}

// The file manager's assistant: its chat acts through the MCP file server
// wired above, as the caller, under the manager's permissions.
void wireAssistantChat(wiring& wire) {
  auto a = std::make_shared<handlers::assistant::Assistant>();
  a->Store = wire.store;
  a->Config = wire.assistantConfig;
  a->MCP = wire.assistantFiles;
  a->ACL = wire.manager->ACL;
  a->DoorOrigin = [](const base::Context& ctx, const http::Request& r) {
    return handlers::scopedops::WithDoorOrigin(ctx, r);
  };
  handlers::assistant::RegisterAssistant(wire.set, a);
  wire.assistant = a;
}

// The hosted sign-up, mounted only when the configuration turns it on: its
// confirmation mails go through the share mails' mail service and the mail
// templates, checkout and payment events through the payment provider.
void wireCloud(wiring& wire) {
  const auto& cfg = wire.cfg;
  if (!cfg.Cloud.Enabled) return;
  auto log = base::DefaultLogger();
  auto svc = std::make_shared<cloud::Service>(wire.store, wire.mail, cfg.Cloud.PlansJSON, cfg.Cloud.BaseHost);
  svc->Templates = wire.templates;
  svc->ValidEmail = [](std::string_view a) { return handlers::accountrules::ValidEmailAddress(a); };
  svc->ReturnTokenWithoutMail = cfg.Cloud.DevReturnToken;
  if (std::string page = wire.tenants.Fallback(); !page.empty()) svc->VerifyPage = page + "/signup/verify";
  if (cfg.Cloud.DevReturnToken) {
    log.Warn("cloud: sign-up confirmation codes are handed back in the answer when no mail goes out "
             "(cloud.dev_return_token); anyone can then claim any address - never on a public server");
  }
  auto stripe = std::make_shared<cloud::StripeClient>();
  stripe->Secret = std::string(base::TrimSpace(cfg.Cloud.StripeSecret));
  stripe->APIBase = cfg.Cloud.PaymentAPIBase;
  if (stripe->Configured()) {
    if (auto st = cloud::CheckAPIBase(stripe->APIBase); !st) {
      log.Error("cloud: card checkout will fail", {{"err", st.error()}});
    }
  }
  auto h = std::make_shared<handlers::cloud::Cloud>();
  h->Svc = svc;
  h->Stripe = stripe;
  h->MultiTenant = cfg.MultiTenant;
  h->WebhookSecret = cfg.Cloud.StripeWebhookSecret;
  h->Origin = [tenants = wire.tenants](const base::Context& ctx, int64_t id) { return tenants.ForProvider(ctx, id); };
  handlers::cloud::RegisterCloud(wire.set, h);
}

// The capabilities answer every page reads first: the inventory, the
// configuration's switches, and what the caller may use.
void wireCapabilities(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& s = wire.s;
  auto c = std::make_shared<handlers::capsapi::Capabilities>();
  c->Service = s.Capabilities;
  c->Store = wire.store;
  c->MultiTenant = cfg.MultiTenant;
  c->E2EVault = cfg.E2EVault;
  c->PublicURLSet = cfg.PublicURLSet;
  c->CloudEnabled = cfg.Cloud.Enabled;
  c->Tenants = std::make_shared<const tenanturl::Resolver>(wire.tenants);
  c->Escrow = s.Escrow;
  c->Archive = wire.archives;
  c->E2EPolicy = s.E2EPolicy;
  if (s.Ops) {
    c->Queued.push_back("rename");
    if (s.Kept && s.Kept->Trash) {
      c->Queued.push_back("restore");
      c->Queued.push_back("purge");
    }
  }
  if (wire.shareService) {
    c->ShareMaxTTLDays = [sh = wire.shareService](const base::Context& ctx) { return sh->MaxTTLDays(ctx); };
  }
  if (wire.assistant) {
    c->Assistant = [a = wire.assistant](const base::Context& ctx) { return a->Capability(ctx); };
  }
  if (wire.auth) {
    c->SSO = [a = wire.auth](const http::Request& r) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& m : a->SSOFor(r)) out.emplace_back(m.ID, m.Label);
      return out;
    };
  }
  if (wire.mail) c->MailReady = [m = wire.mail](const base::Context& ctx) { return m->Ready(ctx); };
  if (wire.shortLinks) c->ShortLinks = [sl = wire.shortLinks](const http::Request& r) { return sl->Available(r); };
  if (wire.manager) {
    c->LinkDays = [acl = wire.manager->ACL](const base::Context& ctx) -> int64_t {
      return handlers::shares::LinkSettings(ctx, acl.get()).ShareLinkMaxDays.value_or(0);
    };
    c->DraftsFor = [m = wire.manager](const http::Request& r) { return m->draftsFor(r); };
    c->DraftsLimit = [m = wire.manager](const base::Context& ctx) { return m->draftsLimit(ctx); };
  }
  if (s.Apps) c->AppDocs = AppDocTypes(s.Apps);
  c->Release = std::string(version::Version());
  c->Commit = std::string(version::Commit());
  c->Built = std::string(version::BuildTime());
  handlers::capsapi::Register(wire.set, c);
}

// The S3-compatible API over the same storages, sign-in and write path.
void wireS3(wiring& wire) {
  const auto& cfg = wire.cfg;
  const auto& s = wire.s;
  s3::Config s3c;
  s3c.Enabled = cfg.S3.Enabled;
  s3c.Store = wire.store;
  s3c.Auth = wire.protocols;
  s3c.ACL = wire.protocolACL;
  s3c.Resolver = [c = s.Storages](int64_t id) { return c->Resolve(id); };
  s3c.Staging = s.Bodies ? s.Bodies->Staging() : nullptr;
  s3c.PublicURL = cfg.PublicURL;
  s3c.Quota = NewUploadQuota(wire.store);
  s3c.Body = s.Bodies;
  s3c.MultiTenant = cfg.MultiTenant;
  s3c.E2EPolicy = s.E2EPolicy;
  s3c.Index = s.Index;
  s3c.Domain = cfg.S3.Domain;
  s3c.Hooks = &wire.hooks;
  s3c.Thumbs = s.Thumbs;
  s3c.Trash = callerfs::PutInTrash;
  s3c.Versioning = NewStoredVersions(wire.store);
  auto s3api = std::make_shared<s3::Handler>(std::move(s3c));
  wire.set.Set("s3api.Handler", [s3api](http::ResponseWriter& w, http::Request& r) { s3api->ServeHTTP(w, r); });
}

// The job queue's, the search index's and the thumbnails' administration,
// the audit log, and the
// administration panel's search over the list endpoints registered before
// it.
void wireAdministration(wiring& wire) {
  auto jobs = handlers::queueadmin::NewQueue(wire.s.Queue);
  jobs->AttachStore(wire.store);
  handlers::queueadmin::RegisterQueue(wire.set, jobs);
  auto searchAdmin = std::make_shared<handlers::searchadmin::SearchAdmin>();
  searchAdmin->Index = wire.s.Index;
  searchAdmin->Store = wire.store;
  searchAdmin->Specs = SearchSettingSpecs();
  handlers::searchadmin::RegisterSearchAdmin(wire.set, searchAdmin);
  auto thumbTools = std::make_shared<handlers::thumbrepair::ThumbRepair>();
  thumbTools->Store = wire.store;
  thumbTools->Ops = wire.s.Ops;
  thumbTools->Specs = ThumbSettingSpecs();
  if (wire.s.Thumbs) thumbTools->ForgetSettings = [t = wire.s.Thumbs] { t->ForgetSettings(); };
  handlers::thumbrepair::RegisterThumbRepair(wire.set, thumbTools);
  auto auditLog = std::make_shared<handlers::audit::Audit>();
  auditLog->Store = wire.store;
  auditLog->DemoMode = wire.cfg.Demo.Mode;
  handlers::audit::RegisterAudit(wire.set, auditLog);
  auto dashboard = std::make_shared<handlers::dashboard::Dashboard>();
  dashboard->Store = wire.store;
  dashboard->Caps = wire.s.Capabilities;
  dashboard->Queue = handlers::dashboard::QueueStatsOf(wire.s.Queue);
  dashboard->DemoMode = wire.cfg.Demo.Mode;
  handlers::dashboard::RegisterDashboard(wire.set, dashboard);
  handlers::quotaapi::CoverageFunc coverage;
  if (wire.s.Sync) {
    coverage = [w = wire.s.Sync](const base::Context& ctx, const model::Storage& st) -> std::optional<nlohmann::json> {
      auto c = w->CatalogueCoverage(ctx, st);
      if (!c) return std::nullopt;
      return nlohmann::json(*c);
    };
  }
  handlers::quotaapi::RegisterQuota(wire.set, handlers::quotaapi::NewQuota(NewUploadQuota(wire.store), wire.store,
                                                                           wire.manager->ACL, std::move(coverage)));
  // Usage reports through the report storage's own driver, found by name.
  auto usageReports = std::make_shared<handlers::usageapi::Usage>();
  usageReports->Service = std::make_shared<usage::Service>(
      std::make_shared<dbsetting::StoreOf<db::Store>>(wire.store),
      [store = wire.store, storages = wire.s.Storages](const base::Context& ctx,
                                                       std::string_view name) -> base::Result<storage::DriverPtr> {
        if (!storages) return base::Fail(base::Errorf("no storage resolver"));
        auto st = store->GetStorageByName(ctx, name);
        if (!st) return base::Fail(st.error());
        return storages->Resolve(st->ID);
      },
      std::chrono::hours(1));
  handlers::usageapi::RegisterUsage(wire.set, usageReports);
  wire.panel = handlers::panelsearch::NewPanelSearch(wire.store, wire.manager->ACL);
  handlers::panelsearch::RegisterPanelSearch(wire.set, wire.panel);
}

// The assistant's configuration, shared by its administration and its
// chat: the settings rows of the catalogue, the API key sealed by the
// server's box, providers reached through one client (TLS verified against
// the assistant's own roots when a CA file is set).
void wireAssistant(wiring& wire) {
  auto config = std::make_shared<handlers::assistant::AssistantConfig>();
  config->Store = std::make_shared<dbsetting::StoreOf<db::Store>>(wire.store);
  config->Box = wire.s.Box;
  config->Client = tavmo::assistant::NewHTTPClient(wire.cfg.Assistant.CAFile);
  wire.assistantConfig = config;
  auto admin = std::make_shared<handlers::assistant::AssistantAdmin>();
  admin->Config = config;
  handlers::assistant::RegisterAssistantAdmin(wire.set, admin);
}

// The mail service as the sender of the template editor's test mails.
class templateSender final : public templates::MessageSender {
 public:
  explicit templateSender(std::shared_ptr<mailer::Service> m) : m_(std::move(m)) {}
  base::Status SendMessage(const base::Context& ctx, std::string_view to, const mailer::Message& m) override {
    return m_->SendMessage(ctx, to, m);
  }

 private:
  std::shared_ptr<mailer::Service> m_;
};

// The template editor over the one renderer, its test mails through the
// share mails' mail service.
void wireTemplatesAdmin(wiring& wire) {
  auto h = std::make_shared<handlers::templatesadmin::TemplatesAdmin>();
  h->Store = wire.store;
  h->Templates = wire.templates;
  if (auto mail = wire.mail) {
    h->Send = std::make_shared<templateSender>(mail);
    h->Ready = [mail](const base::Context& ctx) { return mail->Ready(ctx); };
  }
  handlers::templatesadmin::Register(wire.set, h);
}

// The webhook targets; without the notification service they are kept
// but cannot be tested.
void wireWebhooksAdmin(wiring& wire) {
  auto h = std::make_shared<handlers::webhooksadmin::WebhooksAdmin>();
  h->Store = wire.store;
  h->Notify = wire.s.Notify;
  h->Box = wire.s.Box;
  handlers::webhooksadmin::Register(wire.set, h);
}


// The app actions of the file manager: their jobs run through the
// operations queue as the person who queued them, and their outputs are
// written through the HTTP doors' file layer. While apps are off the routes
// keep their "not built" answer, and the AI doors say app actions are not
// available.
void wireAppActions(wiring& wire) {
  if (!wire.s.Apps || !wire.s.Ops) return;
  runtime::JobsOptions o;
  o.Apps = wire.s.Apps;
  o.Store = wire.store;
  o.Files = *wire.layer;
  std::shared_ptr<runtime::OutputSink> sink = runtime::FilesOutputSink(*wire.layer);
  o.Sink = sink;
  o.Submit = [ops = wire.s.Ops](const base::Context& ctx, std::string_view kind, int64_t storage, int64_t dest_storage,
                                const std::vector<std::string>& sources, std::string_view dest) {
    return ops->SubmitTo(ctx, kind, storage, dest_storage, sources, dest);
  };
  auto jobs = std::make_shared<runtime::Jobs>(std::move(o));
  wire.s.Ops->SetPluginRunner(jobs);
  // The schedule's work is queued as jobs nobody is behind.
  wire.s.Apps->SetJobQueue(jobs);
  // Calls check the person they run for against the same access sets.
  wire.s.Apps->SetACL(wire.layer->ACL);
  // A file an app links to that the catalogue has not seen yet is
  // recorded from the storage first.
  auto syncer = std::make_shared<writepath::Syncer>(callerfs::NewSyncer(*wire.layer, "plugin"));
  wire.s.Apps->SetCatalogueInput([store = wire.store, resolver = wire.layer->Resolver, syncer](
                                     const base::Context& ctx, int64_t storage_id, std::string_view path) {
    return handlers::fm::CatalogueOnDemand(ctx, store.get(), resolver, syncer.get(), storage_id, path);
  });
  // The app permissions a person holds, as calls tell the app: what the
  // permission result decides for each one the manifest declares.
  wire.s.Apps->SetHeldPermissions([acl = wire.layer->ACL](const model::User& u, const runtime::Installed& app) {
    std::vector<std::string> held;
    if (!acl) {
      for (const auto& p : app.Manifest.UserPermissions) held.push_back(p.ID);
      return held;
    }
    auto perms = acl->Perms(base::Background(), &u);
    if (!perms || !*perms) return held;
    for (const auto& p : app.Manifest.UserPermissions) {
      if ((*perms)->AppAllowed("app." + app.Row.Name + "." + p.ID, p.Default).first) held.push_back(p.ID);
    }
    return held;
  });
  wire.s.Ops->SetDecorator(
      [jobs](const base::Context& ctx, std::vector<ops::Op>& list) { jobs->DecorateOps(ctx, list); });
  // The words of app locks in listings and lock refusals: the holding
  // app's label and its reason, worded from its own messages. Held weakly:
  // a lookup outliving its server answers nothing.
  std::weak_ptr<runtime::Registry> reg = wire.s.Apps;
  handlers::kit::SetLockReasons([reg](const model::AppPluginLock& lock) -> std::pair<std::string, pluginwire::Text> {
    if (auto r = reg.lock()) return r->LockReason(lock);
    if (lock.Reason.starts_with("msg:")) return {};
    return {lock.Reason, {}};
  });
  handlers::kit::SetAppLabels([reg](std::string_view app) -> pluginwire::Text {
    if (auto r = reg.lock()) return r->AppLabel(app);
    return {};
  });
  auto h = std::make_shared<handlers::appplugins::AppPlugins>();
  h->Jobs = jobs;
  h->Files = wire.layer;
  h->Store = wire.store;
  if (wire.manager) {
    h->ACL = wire.manager->ACL;
    h->Lifts = wire.manager->DownloadLifts;
  } else {
    h->ACL = handlers::kit::NewACLOver(LinkedACL(wire.store, wire.s.Storages));
  }
  h->Assoc = wire.s.Assoc;
  h->Surfaces = handlers::kit::NewSurfaceRules();
  // Interfaces save as the person, through the jobs' sink.
  h->Sink = sink;
  // A save that names its co-editing session is judged by the session.
  if (auto coedit = wire.coedit) {
    using side = handlers::appplugins::AppPlugins;
    auto c = std::make_shared<side::coeditSide>();
    c->Holds = [coedit](http::Request& r, std::string_view app, storage::Driver& drv, int64_t storage_id,
                        std::string_view path) {
      handlers::CoEditApp a;
      a.Name = std::string(app);
      handlers::CoEditHold held = coedit->coeditSaveHolds(r, a, drv, storage_id, path);
      return side::coeditHold{held.Holds, held.Unchanged, held.SavedTo};
    };
    c->Saved = [coedit](http::Request& r, std::string_view app, storage::Driver& drv, int64_t storage_id,
                        std::string_view requested, std::string_view written) {
      handlers::CoEditApp a;
      a.Name = std::string(app);
      coedit->coeditSaved(r, a, drv, storage_id, requested, written);
    };
    h->Coedit = std::move(c);
  }
  // Interfaces read files through the file manager's preview.
  if (wire.set.Has("Manager.List")) h->Preview = wire.set.Get("Manager.List");
  if (auto office = wire.office) {
    h->EditorLang = [office](const base::Context& ctx) { return office->FixedEditorLang(ctx); };
  }
  // The results of app jobs land beside the person's files: the first
  // storage, by id, where they may add files at the top is their home.
  wire.s.Apps->SetHomeResolver([store = wire.store, acl = h->ACL](const model::User& u) {
    return handlers::appplugins::homeOf(base::Background(), store.get(), acl.get(), &u);
  });
  handlers::appplugins::Register(wire.set, h);
}

// With apps off (or no operations queue) the user routes of apps say so;
// registered after the doors, which then know app actions are not there.
void wireAppsOff(wiring& wire) {
  if (wire.set.Has("AppPlugins.Actions")) return;
  handlers::appplugins::Register(wire.set, std::make_shared<handlers::appplugins::AppPlugins>());
}

// The platform operator's app administration; while apps are off its
// routes but the list say so.
// The registry as the administration's update checker.
class appUpdates final : public handlers::appadmin::UpdateChecker {
 public:
  explicit appUpdates(std::shared_ptr<runtime::Registry> reg) : reg_(std::move(reg)) {}
  base::Result<handlers::appadmin::UpdateReport> CheckUpdates(const base::Context& ctx) override {
    runtime::UpdateReport r = TRY(reg_->CheckUpdates(ctx));
    return handlers::appadmin::UpdateReport{r.CheckedAt, r.Checked, r.Updated, r.Available, r.NeedsApproval, r.Failed};
  }
  bool BackgroundUpdates() const override { return reg_->BackgroundUpdates(); }
  std::optional<base::Time> LastChecked() const override {
    base::Time t = reg_->LastUpdateCheck(base::Background());
    if (base::IsZero(t)) return std::nullopt;
    return t;
  }

 private:
  std::shared_ptr<runtime::Registry> reg_;
};

// Installs from a repository or from addresses, and upgrades from an
// app's own source, read through the registry's guarded downloads.
class appFetcher final : public handlers::appadmin::AppFetcher {
 public:
  explicit appFetcher(std::shared_ptr<runtime::Registry> reg) : reg_(std::move(reg)) {}
  base::Result<runtime::InstallInput> FetchGitHub(const base::Context& ctx, std::string_view repo,
                                                  std::string_view ref, std::string_view commit, bool review) override {
    return reg_->FetchGitHub(ctx, repo, ref, commit, review);
  }
  base::Result<runtime::InstallInput> FetchURL(const base::Context& ctx, std::string_view url,
                                               std::string_view manifest_url, std::string_view sha256,
                                               std::string_view signature, bool review) override {
    return reg_->FetchURL(ctx, url, manifest_url, sha256, signature, review);
  }
  base::Result<runtime::InstallInput> FetchNewer(const base::Context& ctx, int64_t id, bool review) override {
    return review ? reg_->ReviewUpdate(ctx, id) : reg_->FetchUpdate(ctx, id);
  }

 private:
  std::shared_ptr<runtime::Registry> reg_;
};

std::shared_ptr<const handlers::appadmin::AppPluginsAdmin> wireAppPluginsAdmin(wiring& wire) {
  auto h = std::make_shared<handlers::appadmin::AppPluginsAdmin>();
  h->Registry = wire.s.Apps;
  if (wire.s.Apps) {
    h->Updates = std::make_shared<appUpdates>(wire.s.Apps);
    h->Fetch = std::make_shared<appFetcher>(wire.s.Apps);
  }
  if (!wire.cfg.AppPluginsDisabled) h->DisabledReason = wire.s.AppsError;
  h->Assoc = wire.s.Assoc;
  if (!wire.cfg.DataDir.empty()) h->TmpDir = (std::filesystem::path(wire.cfg.DataDir) / "tmp").string();
  // A removed app forgets the store it came from, so a later install of
  // the same name starts afresh.
  if (auto store = wire.s.AppStore) {
    h->OnRemoved = [store](const base::Context& ctx, std::string_view name) {
      store->ForgetSource(base::WithoutCancel(ctx), name);
    };
  }
  handlers::appadmin::Register(wire.set, h);
  return h;
}

// What store installs borrow of the app administration and of the
// plug-in requests.
class appStoreSide final : public handlers::appstoreadmin::AppSide {
 public:
  explicit appStoreSide(std::shared_ptr<const handlers::appadmin::AppPluginsAdmin> admin) : admin_(std::move(admin)) {}
  void Fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const override {
    admin_->fail(w, r, err);
  }
  void FileTypesOf(const http::Request& r, nlohmann::ordered_json& review, const appmanifest::Manifest* m,
                   const runtime::Installed* installed) const override {
    admin_->fileTypesOf(r, review, m, installed);
  }
  std::set<std::string> HandledBy(const runtime::Installed* app) const override {
    return handlers::appadmin::AppPluginsAdmin::handledBy(app);
  }
  std::vector<std::string> Place(const http::Request& r, std::string_view app,
                                 const std::vector<assoc::Placement>& placements,
                                 const std::set<std::string>* added) const override {
    return admin_->place(r, app, placements, added);
  }
  nlohmann::ordered_json Said(const http::Request& r, const runtime::Status& s) const override {
    return runtime::ToJSON(handlers::appadmin::sayStatusFor(r, s));
  }
  int InstallStatus(const base::Error& err) const override { return handlers::plugins::installStatus(err); }
  pluginreq::Actor ActorOf(const http::Request& r) const override { return handlers::plugins::actorOf(r); }
  nlohmann::ordered_json RequestView(const model::PluginRequest& q, std::string_view lang) const override {
    return handlers::plugins::pluginRequestView(q, lang, false);
  }

 private:
  std::shared_ptr<const handlers::appadmin::AppPluginsAdmin> admin_;
};

// The app store's administration; while apps are off its routes say so.
void wireAppStoreAdmin(wiring& wire, std::shared_ptr<const handlers::appadmin::AppPluginsAdmin> admin) {
  auto h = std::make_shared<handlers::appstoreadmin::AppStore>();
  h->Svc = wire.s.AppStore;
  h->Demo = wire.cfg.Demo.Mode;
  h->Apps = wire.s.Apps;
  h->Requests = wire.s.PluginRequests;
  h->Groups = handlers::appstoreadmin::CatalogueGroups(wire.store);
  h->Plugins = wire.s.Plugins;
  h->Admin = std::make_shared<appStoreSide>(std::move(admin));
  // The store screen people use: the same services, and no public address.
  auto user = std::make_shared<handlers::appstoreadmin::AppStore>(*h);
  if (wire.cfg.PublicURLSet) h->PublicURL = wire.cfg.PublicURL;
  handlers::appstoreadmin::MountAdmin(wire.set, h);
  handlers::appstoreadmin::MountUser(wire.set, user);
}

// What apps reach of people: on a multi-tenant instance a person's
// tenant bounds the directory and whom a notice may reach; an app's
// listing of its state shows only paths the person may see.
void wireAppOutbound(wiring& wire) {
  if (!wire.s.Apps) return;
  if (wire.cfg.MultiTenant) {
    wire.s.Apps->SetUserScope([store = wire.store](const base::Context& ctx, const model::User& u) {
      return tenant::WithScope(ctx, auth::ScopeForUser(ctx, *store, &u));
    });
  }
  wire.s.Apps->SetVisibility([store = wire.store, resolver = wire.protocolACL](
                                 const base::Context& ctx, const model::User* user, int64_t storage_id,
                                 std::string_view path) {
    auto st = store->GetStorage(ctx, storage_id);
    if (!st || !resolver) return false;
    auto set = resolver->LoadSet(ctx, user, &*st);
    return set && set->CanSee(path);
  });
}

// The platform operator's storage plug-ins; while they are off every
// route says so.
void wirePlugins(wiring& wire) {
  auto h = std::make_shared<handlers::plugins::Plugins>();
  h->Manager = wire.s.Plugins;
  h->Store = wire.s.AppStore;
  handlers::plugins::Register(wire.set, h);
  if (!wire.s.PluginRequests) return;
  auto req = std::make_shared<handlers::plugins::PluginRequests>();
  req->Svc = wire.s.PluginRequests;
  req->Assoc = wire.s.Assoc;
  req->Apps = wire.s.Apps;
  req->Store = wire.s.AppStore;
  req->StoreFail = handlers::appstoreadmin::storeFail;
  handlers::plugins::Register(wire.set, std::shared_ptr<const handlers::plugins::PluginRequests>(req));
}

// App interfaces under /_appui/, from the interface origin of each
// request; the registry learns the configured origin.
void wireAppUI(wiring& wire) {
  if (!wire.s.Apps) return;
  if (std::string ui = hostsplit::ConfiguredUIOrigin(wire.cfg); !ui.empty()) wire.s.Apps->SetUIOrigin(ui);
  wire.set.Set("wasmplugin.UIHandler", wire.s.Apps->UIHandler(hostsplit::InterfaceOrigin(wire.cfg)));
}

// The bell, each person's notification settings and the administrators'
// notification endpoints; without the service they answer 503.
void wireNotifications(wiring& wire) {
  auto bell = std::make_shared<handlers::notifications::Notifications>();
  bell->Service = wire.s.Notify;
  bell->Pushes = wire.s.Notify;
  bell->Digests = wire.s.Notify;
  bell->Store = wire.store;
  bell->ACL = wire.manager->ACL;
  if (wire.cfg.MultiTenant) {
    bell->UserScope = [store = wire.store](const base::Context& ctx, const model::User& u) {
      return tenant::WithScope(ctx, auth::ScopeForUser(ctx, *store, &u));
    };
  }
  handlers::notifications::RegisterNotifications(wire.set, bell);
  // Pushes carry what the bell would show the person.
  if (wire.s.Notify) {
    wire.s.Notify->SetViewer(
        [weak = std::weak_ptr<handlers::notifications::Notifications>(bell)](const base::Context& ctx,
                                                                          int64_t user) -> base::Result<notify::ReaderView> {
          auto b = weak.lock();
          if (!b) return base::Fail("notify: the bell is gone");
          return b->DigestViewer(ctx, user);
        });
  }
}

// Route guards: sign-in and tokens, permissions, delegated administration.
void wireRouteGuards(wiring& wire) {
  auth::SetPermissionStore(wire.store);
  wire.deps.RouteGuards = handlers::panelsearch::WithPanelGuard(
      handlers::kit::WithPermissionGuards(
          requestauth::NewGuards(tokenguards::New(routes::RefusingGuards(wire.cfg.MultiTenant), wire.store, wire.oauth),
                                 wire.store, wire.cfg.MultiTenant),
          wire.manager->ACL),
      wire.panel);
}

}  // namespace

base::Result<BuiltHandlers> buildHandlers(const base::Context& root, const config::Config& cfg,
                                          const HandlerServices& s, routes::Deps& deps, writehook::Hooks& hooks) {
  wiring wire(root, cfg, s, deps, hooks);
  // Every write path announces its changes through the one service.
  // Written files go to the antivirus scan from there too.
  hooks.Configure(s.Notify, s.AVScan);
  hooks.ConfigureSaveScan(s.AVSaveScan);
  // The handlers' file events reach the service through one bounded pool.
  std::function<void()> stopFileEvents;
  if (s.Notify) {
    auto events = std::make_shared<handlers::kit::FileEvents>(s.Notify);
    handlers::kit::SetFileEvents(events);
    stopFileEvents = [events] {
      events->Stop();
      handlers::kit::SetFileEvents(nullptr);
    };
  }
  handlers::fm::setAntivirusHooks(s.AVScan, s.AVSaveScan);
  // Shared values.
  auto branding = std::make_shared<webapp::SettingsBrandingSource>(s.Store, cfg.MultiTenant);
  auto appearance = std::make_shared<webapp::AppearanceSource>(s.Store);
  branding->AttachAppearance(appearance);
  deps.Branding = branding;
  handlers::appearance::RegisterAppearance(deps.Handlers, wire.store, branding, appearance);
  deps.Brander = std::make_shared<webapp::ShellBrander>(deps.Branding, cfg.BasePath, std::make_shared<brandicon::Cache>());
  // A push shows the 192-pixel icon of the person's tenant's brand, named
  // relative to the app's manifest, which the service worker that shows it
  // sits beside.
  if (s.Notify && deps.Embed) {
    if (auto app = webapp::StripPrefix(deps.Embed, "admin")) {
      if (auto manifest = app->ReadFile("manifest.webmanifest")) {
        s.Notify->SetPushIcon([manifest = *manifest, brander = deps.Brander, branding](
                                  const base::Context& ctx, const model::User* person) {
          return brander->PushIcon(manifest, branding->ForProvider(ctx, person ? person->ProviderID : std::nullopt));
        });
      }
    }
  }
  // One renderer of mails and public pages: the tenants' and the instance's
  // edited templates over the built-in ones, branded by the appearance
  // settings of the tenant or of the host a visitor came to.
  wire.templates = std::make_shared<templates::Renderer>(s.Store, cfg.MultiTenant);
  {
    auto brandHook = webapp::TemplateBrandHook(branding);
    auto tenants = wire.tenants;
    wire.templates->SetBrand(
        [brandHook, tenants](const base::Context& ctx, const templates::Target& t) {
          templates::Brand b = brandHook(ctx, t);
          if (b.SiteURL.empty()) b.SiteURL = tenants.ForProvider(ctx, t.TenantID);
          return b;
        },
        hostsplit::TemplateTenantForHost(s.Store));
  }
  deps.Templates = webapp::NewTemplatePages(wire.templates);

  TRY(wireSignIn(wire));
  wireDAV(wire);
  wireFileManager(wire);
  wireVault(wire);
  wireOnlyOffice(wire);
  wireAccountAndOps(wire);
  wireTrash(wire);
  wireArchives(wire);
  wireTicketUploads(wire);
  wireOverwriteGuard(wire);
  TRY(wireShareLists(wire));
  wireUsers(wire);
  wireGroups(wire);
  wirePermissions(wire);
  wireReplication(wire);
  wireStorageAdmin(wire);
  wireTenants(wire);
  wireShareLinks(wire);
  wireSettings(wire, appearance);
  wireE2EPolicy(wire);
  wireDropsAndPublicAPI(wire);
  wireUploads(wire);
  deps.Handlers.Set("metrics.Handler", metrics::Handler());
  deps.Handlers.Set("printframe.Handler", printframe::Handler(cfg.FrameAncestors));
  wireS3(wire);
  wireAdministration(wire);
  wireAssistant(wire);
  wireNotifications(wire);
  wireTemplatesAdmin(wire);
  wireWebhooksAdmin(wire);
  wireAppActions(wire);
  wireAppStoreAdmin(wire, wireAppPluginsAdmin(wire));
  wirePlugins(wire);
  wireAppUI(wire);
  wireAppOutbound(wire);
  // The AI clients' administration replays the handlers registered above
  // (the AI file API itself is none of them).
  wire.aiAdmin = std::make_shared<const aiadmin::AIAdmin>(deps.Handlers, wire.store, cfg.Demo.Mode);
  deps.AIAdminHandlers = std::shared_ptr<const routes::HandlerSet>(wire.aiAdmin, &wire.aiAdmin->Handlers());
  // Last: its doors hand work to the handlers registered above.
  wireAIFiles(wire);
  wireAppsOff(wire);
  wireAssistantChat(wire);
  wireCapabilities(wire);
  wireCloud(wire);
  wireRouteGuards(wire);
  return BuiltHandlers{wire.live,      wire.protocols,           wire.shareZips, wire.mail,
                       wire.templates, std::move(stopFileEvents), wire.office,     wire.assistant};
}

}  // namespace tavmo::server
