// The SFTP server: an SSH-2 server on its own port that serves nothing but
// the "sftp" subsystem. Callers sign in with a password (or an API token
// given as the password) or an SSH key through the protocol resolver and
// are admitted with "access.sftp"; each connection is a live protocol
// session that revocation cuts. The file tree shows every storage the
// caller may see as a top-level folder.
//
// One Server per process: New builds it (host keys loaded or made once),
// ListenAndServe accepts until Close, each connection runs on a thread of
// its own. Close refuses new connections, lets open ones end at their
// next idle moment and cuts the rest after a grace time, then waits for
// every connection thread. All methods are safe from any thread.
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
namespace tavmo::ssh {
class Server;
}
namespace tavmo::tcp {
class Listener;
}

namespace tavmo::sftpsrv {

inline constexpr int64_t kDefaultMaxSpool = 68719476736;  // 64 GiB
inline constexpr std::string_view kDefaultAddr = ":2022";

struct Config {
  bool Enabled = false;
  std::string Addr;        // empty: ":2022"
  std::string HostKeyDir;  // required
  std::string Banner;      // shown before sign-in; empty: none
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<protocolauth::Resolver> Auth;
  std::shared_ptr<const acl::Resolver> ACL;
  std::shared_ptr<const e2epolicy::Service> E2EPolicy;  // none: the default policy
  std::function<base::Result<storage::DriverPtr>(int64_t storage_id)> Resolver;
  std::shared_ptr<filebody::Resolver> Body;
  std::shared_ptr<quota::Service> Quota;
  std::shared_ptr<space::Service> Space;  // none: one over Resolver and Quota
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  // The syncer's trash and version bookkeeping; without a trash service
  // removals delete for good (with "files.purge").
  protocolsync::TrashFunc Trash;
  std::shared_ptr<protocolsync::Versions> Versioning;
  std::string SpoolDir;
  int64_t MaxSpool = 0;  // 0 or less: 64 GiB
  bool MultiTenant = false;
  // A session without requests this long is closed; 0: never.
  base::Duration IdleTimeout{};
};

struct server;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds Addr and serves until Close; no error when Close ended it.
  base::Status ListenAndServe();
  // Stops accepting and ends the connections; waits for their threads.
  // A second call does nothing.
  base::Status Close();
  // The bound address, or "" before binding.
  std::string Addr() const;

 private:
  friend base::Result<std::unique_ptr<Server>> New(Config cfg);
  explicit Server(std::shared_ptr<server> s);
  std::shared_ptr<server> s_;
};

// Builds the server; no server and no error when SFTP is disabled.
base::Result<std::unique_ptr<Server>> New(Config cfg);

}  // namespace tavmo::sftpsrv
