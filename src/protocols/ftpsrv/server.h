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

#include "base/error.h"
#include "base/log.h"
#include "protocols/protofs/protofs.h"

namespace tavmo::ftpsrv {

inline constexpr int64_t kDefaultMaxSpool = 68719476736;  // 64 GiB, MaxSpool when not set
inline constexpr std::string_view kDefaultAddr = ":2121";
inline constexpr int kDefaultPassiveMin = 30000;
inline constexpr int kDefaultPassiveMax = 30100;
inline constexpr int kDefaultIdleTimeout = 900;

inline const base::Sentinel errAuthFailed{"authentication failed"};
inline const base::Sentinel errPublicHostUnresolved{"ftpsrv: cannot resolve public host"};

struct Config : protofs::Services {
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
  base::Logger Log = base::DefaultLogger();
  // How long a passive host that does not resolve yet waits between tries.
  base::Duration ResolveRetry = base::seconds(5);
};

struct server;

class Server final : public protofs::Server {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status ListenAndServe() override;
  base::Status Close() override;
  std::string Addr() const override;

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
