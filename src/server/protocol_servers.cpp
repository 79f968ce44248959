#include "server/protocol_servers.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "files/callerfs/callerfs.h"
#include "protocols/ftpsrv/server.h"
#include "protocols/nfssrv/server.h"
#include "protocols/protofs/protofs.h"
#include "protocols/sftpsrv/server.h"
#include "server/listeners.h"
#include "server/ops.h"
#include "server/storage_cache.h"
#include "server/uploads.h"

namespace tavmo::server {

namespace {

// What every protocol server works over.
protofs::Services servicesOf(const config::Config& cfg, const std::shared_ptr<db::Store>& store,
                             std::shared_ptr<protocolauth::Resolver> auth, std::shared_ptr<StorageCache> storages,
                             std::shared_ptr<filebody::Resolver> bodies, std::shared_ptr<space::Service> space,
                             std::shared_ptr<search::Index> index, std::shared_ptr<thumb::Pipeline> thumbs,
                             std::shared_ptr<const e2epolicy::Service> policy) {
  protofs::Services s;
  // The server's one policy; a door without it would make its own.
  s.E2EPolicy = std::move(policy);
  s.Store = store;
  s.Index = std::move(index);
  s.Auth = std::move(auth);
  s.ACL = LinkedACL(store, storages);
  s.Resolver = [storages](int64_t id) { return storages->Resolve(id); };
  s.Body = std::move(bodies);
  s.Quota = NewUploadQuota(store);
  s.Space = std::move(space);
  s.Thumbs = std::move(thumbs);
  s.Trash = callerfs::PutInTrash;
  s.Versioning = NewStoredVersions(store);
  s.SpoolDir = cfg.Upload.StagingDir;
  s.MultiTenant = cfg.MultiTenant;
  std::error_code ec;
  std::filesystem::create_directories(s.SpoolDir, ec);
  return s;
}

// The server New built, or none (logged) when it failed.
template <class S>
std::unique_ptr<S> started(std::string_view origin, base::Result<std::unique_ptr<S>> srv) {
  if (srv) return std::move(*srv);
  base::DefaultLogger().Error(std::string(origin) + ": not started", {{"err", srv.error()}});
  return nullptr;
}

std::unique_ptr<sftpsrv::Server> newSFTP(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                         std::shared_ptr<protocolauth::Resolver> auth,
                                         std::shared_ptr<StorageCache> storages,
                                         std::shared_ptr<filebody::Resolver> bodies,
                                         std::shared_ptr<space::Service> space,
                                         std::shared_ptr<search::Index> index, std::shared_ptr<thumb::Pipeline> thumbs,
                                         std::shared_ptr<const e2epolicy::Service> policy) {
  base::Logger log = base::DefaultLogger();
  if (!cfg.SFTP.Enabled) {
    log.Info("sftp: off (sftp.enabled, TAVMO_SFTP)");
    return nullptr;
  }
  sftpsrv::Config sc;
  static_cast<protofs::Services&>(sc) = servicesOf(cfg, store, std::move(auth), std::move(storages), std::move(bodies),
                                                       std::move(space), std::move(index), std::move(thumbs),
                                                       std::move(policy));
  sc.Enabled = true;
  sc.Addr = cfg.SFTP.Addr;
  sc.HostKeyDir = cfg.SFTP.HostKeyDir.empty() ? (std::filesystem::path(cfg.DataDir) / "ssh").string()
                                              : cfg.SFTP.HostKeyDir;
  sc.Banner = cfg.SFTP.Banner;
  sc.MaxSpool = cfg.SFTP.MaxSpool;
  sc.IdleTimeout = cfg.SFTP.IdleTimeout;
  return started("sftp", sftpsrv::New(std::move(sc)));
}

std::unique_ptr<ftpsrv::Server> newFTP(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                       std::shared_ptr<protocolauth::Resolver> auth,
                                       std::shared_ptr<StorageCache> storages,
                                       std::shared_ptr<filebody::Resolver> bodies,
                                       std::shared_ptr<space::Service> space,
                                       std::shared_ptr<search::Index> index, std::shared_ptr<thumb::Pipeline> thumbs,
                                         std::shared_ptr<const e2epolicy::Service> policy) {
  base::Logger log = base::DefaultLogger();
  if (!cfg.FTPS.Enabled) {
    log.Info("ftps: off (ftps.enabled, TAVMO_FTPS)");
    return nullptr;
  }
  ftpsrv::Config fc;
  static_cast<protofs::Services&>(fc) = servicesOf(cfg, store, std::move(auth), std::move(storages), std::move(bodies),
                                                       std::move(space), std::move(index), std::move(thumbs),
                                                       std::move(policy));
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
  return started("ftps", ftpsrv::New(std::move(fc)));
}

std::unique_ptr<nfssrv::Server> newNFS(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                       std::shared_ptr<protocolauth::Resolver> auth,
                                       std::shared_ptr<StorageCache> storages,
                                       std::shared_ptr<filebody::Resolver> bodies,
                                       std::shared_ptr<space::Service> space,
                                       std::shared_ptr<search::Index> index, std::shared_ptr<thumb::Pipeline> thumbs,
                                         std::shared_ptr<const e2epolicy::Service> policy) {
  base::Logger log = base::DefaultLogger();
  if (!cfg.NFS.Enabled) {
    log.Info("nfs: off (nfs.enabled, TAVMO_NFS)");
    return nullptr;
  }
  nfssrv::Config nc;
  static_cast<protofs::Services&>(nc) = servicesOf(cfg, store, std::move(auth), std::move(storages), std::move(bodies),
                                                       std::move(space), std::move(index), std::move(thumbs),
                                                       std::move(policy));
  nc.Enabled = true;
  nc.Addr = cfg.NFS.Addr;
  nc.HandleKeyFile = (std::filesystem::path(cfg.DataDir) / "nfs" / "handle.key").string();
  return started("nfs", nfssrv::New(std::move(nc)));
}

}  // namespace

std::unique_ptr<ProtocolServers> NewProtocolServers(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                                    std::shared_ptr<protocolauth::Resolver> auth,
                                                    std::shared_ptr<StorageCache> storages,
                                                    std::shared_ptr<filebody::Resolver> bodies,
                                                    std::shared_ptr<space::Service> space,
                                         std::shared_ptr<search::Index> index, std::shared_ptr<thumb::Pipeline> thumbs,
                                         std::shared_ptr<const e2epolicy::Service> policy) {
  auto p = std::make_unique<ProtocolServers>();
  if (auth) p->sftp_ = newSFTP(cfg, store, auth, storages, bodies, space, index, thumbs, policy);
  if (auth) p->ftp_ = newFTP(cfg, store, auth, storages, bodies, space, index, thumbs, policy);
  if (auth) p->nfs_ = newNFS(cfg, store, auth, storages, bodies, space, index, thumbs, policy);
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
