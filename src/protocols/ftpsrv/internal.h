// The parts of the FTP server its files share (not for other packages):
// the server record, the certificate source, the framework's driver, the
// file system of one client and its transfers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/acl/acl.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/model/files.h"
#include "content/filebody/filebody.h"
#include "content/writepath/writepath.h"
#include "lib/ftp/server.h"
#include "lib/ftp/tls.h"
#include "protocols/ftpsrv/server.h"
#include "files/callerfs/caller.h"
#include "files/callerfs/files.h"
#include "protocols/protocolauth/protocolauth.h"

namespace tavmo::ftpsrv {

// Addr, MaxSpool, IdleTimeout and the passive range where unset or unusable.
void applyDefaults(Config& cfg);

// Modification times and sizes of a certificate pair's files.
struct fileStamp {
  base::Time certMod;
  base::Time keyMod;
  int64_t certSize = 0;
  int64_t keySize = 0;
  bool operator==(const fileStamp&) const = default;
};
base::Result<fileStamp> stampOf(const std::string& cert, const std::string& key);

// The certificate in use, loaded again when its files change.
class certSource {
 public:
  static base::Result<std::shared_ptr<certSource>> New(std::string cert_path, std::string key_path, base::Logger log);
  // The certificate for a handshake (see the package comment).
  std::shared_ptr<const ftp::Certificate> get();

 private:
  certSource(std::string c, std::string k, base::Logger log)
      : certPath_(std::move(c)), keyPath_(std::move(k)), log_(std::move(log)) {}
  std::string certPath_;
  std::string keyPath_;
  base::Logger log_;
  std::mutex mu_;
  std::shared_ptr<const ftp::Certificate> cert_;
  fileStamp seen_;
  std::optional<fileStamp> failed_;
  bool missing_ = false;
};

// A self-signed P-256 pair for host ("localhost" when empty), each file 0600.
base::Status generateSelfSigned(const std::string& cert_path, const std::string& key_path, std::string_view host);
// The TLS configuration of cfg: the configured pair, or one made in CertDir.
base::Result<std::shared_ptr<ftp::TLSConfig>> tlsConfig(const Config& cfg, base::Logger& log);

class driver;

// The server record the driver and every client's file system share.
struct server {
  Config cfg;
  // What every client's context derives from; cancelled at Close.
  base::Context root;
  base::CancelFunc stop;
  writepath::Syncer syncer;
  // The catalogue rows of stored uploads, many connections' in one commit.
  std::unique_ptr<writepath::WriteGroup> writes;
  std::shared_ptr<ftp::TLSConfig> tls;
  std::unique_ptr<driver> drv;
  std::unique_ptr<ftp::Server> ftp;
  std::mutex mu;
  bool started = false;
  bool closed = false;
};

// The server name (SNI) a client asked for, kept as its extra value.
struct serverName {
  std::string name;
};

class driver final : public ftp::Driver {
 public:
  explicit driver(server& s) : srv_(s) {}

  base::Result<ftp::Settings> GetSettings() override;
  std::string ClientConnected(ftp::Client& c) override;
  void ClientDisconnected(ftp::Client& c) override;
  base::Status PreAuthUser(ftp::Client& c, std::string_view user) override;
  base::Status VerifyConnection(ftp::Client& c, std::string_view user, std::string_view server_name) override;
  base::Result<std::unique_ptr<ftp::FileSystem>> AuthUser(ftp::Client& c, std::string_view user,
                                                          std::string_view password) override;
  std::shared_ptr<ftp::TLSConfig> GetTLSConfig() override { return srv_.tls; }

  // The passive address, resolved once (up to 24 tries).
  base::Result<std::string> passiveHostWithRetry();

 private:
  server& srv_;
  std::mutex liveMu_;
  std::unordered_map<uint32_t, std::shared_ptr<protocolauth::LiveSession>> live_;
  // Each signed-in client's context ends when it leaves.
  std::unordered_map<uint32_t, base::CancelFunc> ends_;
  std::mutex hostMu_;
  std::string host_;
  bool hostResolved_ = false;
};

class fs final : public ftp::FileSystem {
 public:
  fs(server& srv, protocolauth::PrincipalPtr p, base::Context ctx);

  base::Result<std::vector<ftp::FileInfo>> ReadDir(const std::string& path) override;
  base::Result<ftp::FileInfo> Stat(const std::string& path) override;
  base::Status Mkdir(const std::string& path) override;
  base::Status Remove(const std::string& path) override;
  base::Status RemoveDir(const std::string& path) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Status Chtimes(const std::string& path, base::Time mtime) override;
  base::Result<int64_t> GetAvailableSpace(const std::string& path) override;
  base::Result<std::unique_ptr<ftp::Transfer>> GetHandle(const std::string& path, int flags, int64_t offset) override;

  server& srv() const { return srv_; }
  const base::Context& ctx() const { return caller_.ctx(); }

 private:
  base::Result<std::unique_ptr<ftp::Transfer>> openRead(const std::string& path, int64_t offset);
  base::Result<std::unique_ptr<ftp::Transfer>> openWrite(const std::string& path, int flags, int64_t offset);

  server& srv_;
  callerfs::Caller caller_;
  callerfs::Files files_;
};

// The client's answer for an error of the file layer, a storage or a
// driver.
base::Error mapStorageErr(const base::Error& err);
std::string mimeOf(std::string_view path);

}  // namespace tavmo::ftpsrv
