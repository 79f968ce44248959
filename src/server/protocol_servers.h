// The file protocol servers that listen on ports of their own (SFTP, FTP,
// NFS): built in New when enabled, run on a task each by Start, closed
// right after the HTTP server at shutdown.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/taskgroup.h"
#include "catalogue/db/store_fwd.h"
#include "edge/config/config.h"
#include "content/search/index.h"
#include "content/thumb/pipeline.h"
#include "content/writepath/writepath.h"
#include "protocols/protocolauth/protocolauth.h"

namespace tavmo::filebody {
class Resolver;
}
namespace tavmo::space {
class Service;
}
namespace tavmo::e2epolicy {
class Service;
}
namespace tavmo::sftpsrv {
class Server;
}
namespace tavmo::ftpsrv {
class Server;
}
namespace tavmo::nfssrv {
class Server;
}

namespace tavmo::server {

class StorageCache;

class ProtocolServers {
 public:
  ~ProtocolServers();
  // Runs each server's listener on a task of its own.
  void Start(const base::Context& root);
  // Closes every server and waits for its listener task.
  void Stop();

 private:
  friend std::unique_ptr<ProtocolServers> NewProtocolServers(const config::Config& cfg,
                                                             std::shared_ptr<db::Store> store,
                                                             std::shared_ptr<protocolauth::Resolver> auth,
                                                             std::shared_ptr<StorageCache> storages,
                                                             std::shared_ptr<filebody::Resolver> bodies,
                                                             std::shared_ptr<space::Service> space,
                                                    std::shared_ptr<search::Index> index, std::shared_ptr<thumb::Pipeline> thumbs,
                                                    std::shared_ptr<const e2epolicy::Service> policy);
  std::unique_ptr<sftpsrv::Server> sftp_;
  std::unique_ptr<ftpsrv::Server> ftp_;
  std::unique_ptr<nfssrv::Server> nfs_;
  base::TaskGroup tasks_;
};

// The enabled servers; one that cannot be built is logged and left out.
std::unique_ptr<ProtocolServers> NewProtocolServers(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                                    std::shared_ptr<protocolauth::Resolver> auth,
                                                    std::shared_ptr<StorageCache> storages,
                                                    std::shared_ptr<filebody::Resolver> bodies,
                                                    std::shared_ptr<space::Service> space,
                                                    std::shared_ptr<search::Index> index, std::shared_ptr<thumb::Pipeline> thumbs,
                                                    std::shared_ptr<const e2epolicy::Service> policy);

}  // namespace tavmo::server
