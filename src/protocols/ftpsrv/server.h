// The FTP server with explicit TLS (FTPS) on its own port. Callers sign in
// with a password (or an API token given as the password) through the
// protocol resolver and are admitted with "access.ftp"; a signed-in client
// is a live protocol session that revocation cuts. The storages the caller
// may see are the top-level folders; uploads are spooled and reach the
// storage in one write when the transfer ends.
//
// The certificate comes from CertFile and KeyFile, or is a self-signed
// pair made once in CertDir; either is read again at the next handshake
// after its files change. One Server per process: New builds it,
// ListenAndServe serves until Close. All methods are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backends/storage/storage.h"
#include "base/error.h"
#include "base/log.h"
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

namespace tavmo::ftpsrv {

inline constexpr int64_t kDefaultMaxSpool = 68719476736;  // 64 GiB
inline constexpr std::string_view kDefaultAddr = ":2121";
inline constexpr int kDefaultPassiveMin = 30000;
inline constexpr int kDefaultPassiveMax = 30100;
inline constexpr int kDefaultIdleTimeout = 900;

inline const base::Sentinel errAuthFailed{"authentication failed"};
inline const base::Sentinel errPublicHostUnresolved{"ftpsrv: cannot resolve public host"};

struct Config {
  bool Enabled = false;
  std::string Addr;        // empty: ":2121"
  std::string PublicHost;  // advertised in PASV replies; the self-signed certificate's name
  int PassivePortMin = 0;
  int PassivePortMax = 0;
  std::string CertFile;
  std::string KeyFile;
  std::string CertDir;  // where a self-signed pair is kept
  std::string Banner;   // empty: "tavmo"
  bool AllowPlain = false;
  int IdleTimeout = 0;  // seconds; 0 or less: 900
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
  int64_t MaxSpool = 0;  // 0 or less: 64 GiB
  bool MultiTenant = false;
  base::Logger Log = base::DefaultLogger();
  // How long a passive host that does not resolve yet waits between tries.
  base::Duration ResolveRetry = base::seconds(5);
};

struct server;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on Addr and serves until Close.
  base::Status ListenAndServe();
  // Stops the server if it was started; else nothing.
  base::Status Close();
  // The listening address, or "".
  std::string Addr() const;

 private:
  friend base::Result<std::unique_ptr<Server>> New(Config cfg);
  explicit Server(std::shared_ptr<server> s);
  std::shared_ptr<server> s_;
};

// Builds the server; no server and no error when FTP is disabled.
base::Result<std::unique_ptr<Server>> New(Config cfg);

// The IPv4 address PASV replies advertise for public_host ("" for none).
base::Result<std::string> passiveAddress(std::string_view public_host);

}  // namespace tavmo::ftpsrv
