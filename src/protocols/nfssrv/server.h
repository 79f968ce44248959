// The NFSv3 server: NFS and MOUNT on one TCP port. A client mounts an
// export path an account minted ("/x/" and 64 hex digits, optionally
// followed by a folder inside the export); the path is the secret, and the
// export fixes the account (and API token), the storage and folder, read
// or read-write access and the client networks allowed. Every mount is
// admitted with "access.nfs" and registered as a live session; revoking it
// stops the mount's service. The export's networks are checked on every
// call. NFSv3 carries no encryption: keep it on a LAN or a VPN.
//
// Writes land in a spool per file (serialised per file) and reach the
// storage in one write on COMMIT, on a stable WRITE, or when the file has
// been idle for a moment; the write verifier changes with every start, so
// clients send again what a restart lost.
//
// One Server per process: New builds it, ListenAndServe accepts until
// Close, each connection runs on a thread of its own. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backends/storage/storage.h"
#include "base/error.h"
#include "base/time.h"
#include "content/protocolsync/protocolsync.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::acl {
class Resolver;
}
namespace tavmo::e2epolicy {
class Service;
}
namespace tavmo::filebody {
class Resolver;
}
namespace tavmo::quota {
class Service;
}
namespace tavmo::space {
class Service;
}
namespace tavmo::protocolauth {
class Resolver;
}
namespace tavmo::search {
class Index;
}
namespace tavmo::thumb {
class Pipeline;
}

namespace tavmo::nfssrv {

inline constexpr int64_t kDefaultMaxSpool = 17179869184;  // 16 GiB
inline constexpr std::string_view kDefaultAddr = ":2049";

struct Config {
  bool Enabled = false;
  std::string Addr;  // empty: ":2049"
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<protocolauth::Resolver> Auth;
  std::shared_ptr<const acl::Resolver> ACL;
  std::function<base::Result<storage::DriverPtr>(int64_t storage_id)> Resolver;
  std::shared_ptr<filebody::Resolver> Body;
  std::shared_ptr<quota::Service> Quota;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  std::shared_ptr<const e2epolicy::Service> E2EPolicy;  // none: the default policy
  std::shared_ptr<space::Service> Space;                // none: one over Resolver and Quota
  // The syncer's trash and version bookkeeping; without a trash service
  // removals delete for good (with "files.purge").
  protocolsync::TrashFunc Trash;
  std::shared_ptr<protocolsync::Versions> Versioning;
  std::string SpoolDir;
  int64_t MaxSpool = 0;  // 0 or less: 16 GiB
  bool MultiTenant = false;
  // A file written without COMMIT is stored once it has had no write for
  // this long; its spool is kept for reads for KeepSpool after that.
  base::Duration FlushIdle = base::seconds(1);
  base::Duration KeepSpool = base::seconds(10);
};

struct server;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds Addr and serves until Close; no error when Close ended it.
  base::Status ListenAndServe();
  // Stops accepting, ends the connections, stores what waits in spools.
  // A second call does nothing.
  base::Status Close();
  // The bound address, or "" before binding.
  std::string Addr() const;

 private:
  friend base::Result<std::unique_ptr<Server>> New(Config cfg);
  explicit Server(std::shared_ptr<server> s);
  std::shared_ptr<server> s_;
};

// Builds the server; no server and no error when NFS is disabled.
base::Result<std::unique_ptr<Server>> New(Config cfg);

}  // namespace tavmo::nfssrv
