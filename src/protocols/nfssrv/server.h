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
// Close, each connection runs on a thread of its own; Close also stores what
// waits in spools. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "protocols/protofs/protofs.h"

namespace tavmo::nfssrv {

inline constexpr int64_t kDefaultMaxSpool = 17179869184;  // 16 GiB, MaxSpool when not set
inline constexpr std::string_view kDefaultAddr = ":2049";

struct Config : protofs::Services {
  bool Enabled = false;
  std::string Addr;  // empty: ":2049"
  // SpoolDir empty: /tmp.
  // A file written without COMMIT is stored once it has had no write for
  // this long; its spool is kept for reads for KeepSpool after that.
  base::Duration FlushIdle = base::seconds(1);
  base::Duration KeepSpool = base::seconds(10);
  // The file holding the key file handles are signed with (made, 0600,
  // when missing): handles then name an export's file by its catalogue
  // row and last across restarts. Empty: handles of the server's life.
  std::string HandleKeyFile;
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

// Builds the server; no server and no error when NFS is disabled.
base::Result<std::unique_ptr<Server>> New(Config cfg);

}  // namespace tavmo::nfssrv
