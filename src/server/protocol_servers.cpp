#include "server/protocol_servers.h"

#include <filesystem>
#include <system_error>

#include "access/acl/acl.h"
#include "base/log.h"
#include "content/filebody/filebody.h"
#include "files/trash/tree.h"
#include "protocols/ftpsrv/server.h"
#include "protocols/nfssrv/server.h"
#include "protocols/sftpsrv/server.h"
#include "server/listeners.h"
#include "server/ops.h"
#include "server/storage_cache.h"
#include "server/uploads.h"
#include "signin/auth/token_guards.h"

namespace tavmo::server {

base::Result<protocolsync::TrashPut> PutInTrash(const base::Context& ctx, storage::Driver& drv, std::string_view path) {
  auto out = TRY(trash::Put(ctx, drv, path));
  return protocolsync::TrashPut{out.Key, out.Trashed, out.Missing, out.Files};
}

namespace {

std::unique_ptr<sftpsrv::Server> newSFTP(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                         std::shared_ptr<protocolauth::Resolver> auth,
                                         std::shared_ptr<StorageCache> storages,
                                         std::shared_ptr<filebody::Resolver> bodies) {
  base::Logger log = base::DefaultLogger();
  if (!cfg.SFTP.Enabled) {
    log.Info("sftp: off (sftp.enabled, TAVMO_SFTP)");
    return nullptr;
  }
  sftpsrv::Config sc;
  sc.Enabled = true;
  sc.Addr = cfg.SFTP.Addr;
  sc.HostKeyDir = cfg.SFTP.HostKeyDir.empty() ? (std::filesystem::path(cfg.DataDir) / "ssh").string()
                                              : cfg.SFTP.HostKeyDir;
  sc.Banner = cfg.SFTP.Banner;
  sc.MaxSpool = cfg.SFTP.MaxSpool;
  sc.IdleTimeout = cfg.SFTP.IdleTimeout;
  sc.Store = store;
  sc.Auth = std::move(auth);
  sc.ACL = std::make_shared<acl::Resolver>(store, auth::loaderFor(store));
  sc.Resolver = [storages](int64_t id) { return storages->Resolve(id); };
  sc.Body = std::move(bodies);
  sc.Quota = NewUploadQuota(store);
  sc.Trash = PutInTrash;
  sc.Versioning = NewStoredVersions(store);
  sc.SpoolDir = cfg.Upload.StagingDir;
  sc.MultiTenant = cfg.MultiTenant;
  std::error_code ec;
  std::filesystem::create_directories(sc.SpoolDir, ec);
  auto srv = sftpsrv::New(std::move(sc));
  if (!srv) {
    log.Error("sftp: not started", {{"err", srv.error()}});
    return nullptr;
  }
  return std::move(*srv);
}

std::unique_ptr<ftpsrv::Server> newFTP(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                       std::shared_ptr<protocolauth::Resolver> auth,
                                       std::shared_ptr<StorageCache> storages,
                                       std::shared_ptr<filebody::Resolver> bodies) {
  base::Logger log = base::DefaultLogger();
  if (!cfg.FTPS.Enabled) {
    log.Info("ftps: off (ftps.enabled, TAVMO_FTPS)");
    return nullptr;
  }
  ftpsrv::Config fc;
  fc.Enabled = true;
  fc.Addr = cfg.FTPS.Addr;
  fc.PublicHost = cfg.FTPS.PublicHost;
  fc.PassivePortMin = static_cast<int>(cfg.FTPS.PassivePortMin);
  fc.PassivePortMax = static_cast<int>(cfg.FTPS.PassivePortMax);
  fc.CertFile = cfg.FTPS.CertFile;
  fc.KeyFile = cfg.FTPS.KeyFile;
  fc.CertDir = (std::filesystem::path(cfg.DataDir) / "ftps").string();
  fc.Banner = cfg.FTPS.Banner;
  fc.AllowPlain = cfg.FTPS.AllowPlain;
  fc.IdleTimeout = static_cast<int>(cfg.FTPS.IdleTimeout);
  fc.Store = store;
  fc.Auth = std::move(auth);
  fc.ACL = std::make_shared<acl::Resolver>(store, auth::loaderFor(store));
  fc.Resolver = [storages](int64_t id) { return storages->Resolve(id); };
  fc.Body = std::move(bodies);
  fc.Quota = NewUploadQuota(store);
  fc.Trash = PutInTrash;
  fc.Versioning = NewStoredVersions(store);
  fc.SpoolDir = cfg.Upload.StagingDir;
  fc.MultiTenant = cfg.MultiTenant;
  std::error_code ec;
  std::filesystem::create_directories(fc.SpoolDir, ec);
  auto srv = ftpsrv::New(std::move(fc));
  if (!srv) {
    log.Error("ftps: not started", {{"err", srv.error()}});
    return nullptr;
  }
  return std::move(*srv);
}

std::unique_ptr<nfssrv::Server> newNFS(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                       std::shared_ptr<protocolauth::Resolver> auth,
                                       std::shared_ptr<StorageCache> storages,
                                       std::shared_ptr<filebody::Resolver> bodies) {
  base::Logger log = base::DefaultLogger();
  if (!cfg.NFS.Enabled) {
    log.Info("nfs: off (nfs.enabled, TAVMO_NFS)");
    return nullptr;
  }
  nfssrv::Config nc;
  nc.Enabled = true;
  nc.Addr = cfg.NFS.Addr;
  nc.Store = store;
  nc.Auth = std::move(auth);
  nc.ACL = std::make_shared<acl::Resolver>(store, auth::loaderFor(store));
  nc.Resolver = [storages](int64_t id) { return storages->Resolve(id); };
  nc.Body = std::move(bodies);
  nc.Quota = NewUploadQuota(store);
  nc.Trash = PutInTrash;
  nc.Versioning = NewStoredVersions(store);
  nc.SpoolDir = cfg.Upload.StagingDir;
  nc.MultiTenant = cfg.MultiTenant;
  std::error_code ec;
  std::filesystem::create_directories(nc.SpoolDir, ec);
  auto srv = nfssrv::New(std::move(nc));
  if (!srv) {
    log.Error("nfs: not started", {{"err", srv.error()}});
    return nullptr;
  }
  return std::move(*srv);
}

}  // namespace

std::unique_ptr<ProtocolServers> NewProtocolServers(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                                    std::shared_ptr<protocolauth::Resolver> auth,
                                                    std::shared_ptr<StorageCache> storages,
                                                    std::shared_ptr<filebody::Resolver> bodies) {
  auto p = std::make_unique<ProtocolServers>();
  if (auth) p->sftp_ = newSFTP(cfg, store, auth, storages, bodies);
  if (auth) p->ftp_ = newFTP(cfg, store, auth, storages, bodies);
  if (auth) p->nfs_ = newNFS(cfg, store, auth, storages, bodies);
  return p;
}

ProtocolServers::~ProtocolServers() { Stop(); }

void ProtocolServers::Start(const base::Context& root) {
  if (sftp_) {
    tasks_.Go("sftp-listener", [s = sftp_.get(), root] {
      serveListener(root, "sftp", [s] { return s->ListenAndServe(); });
    });
  }
  if (ftp_) {
    tasks_.Go("ftps-listener", [s = ftp_.get(), root] {
      serveListener(root, "ftps", [s] { return s->ListenAndServe(); });
    });
  }
  if (nfs_) {
    tasks_.Go("nfs-listener", [s = nfs_.get(), root] {
      serveListener(root, "nfs", [s] { return s->ListenAndServe(); });
    });
  }
}

void ProtocolServers::Stop() {
  if (sftp_) (void)sftp_->Close();
  if (ftp_) (void)ftp_->Close();
  if (nfs_) (void)nfs_->Close();
  tasks_.Wait();
}

}  // namespace tavmo::server
