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

#include "base/error.h"
#include "base/time.h"
#include "protocols/protofs/protofs.h"

namespace tavmo::ssh {
class Server;
}
namespace tavmo::tcp {
class Listener;
}

namespace tavmo::sftpsrv {

inline constexpr int64_t kDefaultMaxSpool = 68719476736;  // 64 GiB, MaxSpool when not set
inline constexpr std::string_view kDefaultAddr = ":2022";

struct Config : protofs::Services {
  bool Enabled = false;
  std::string Addr;        // empty: ":2022"
  std::string HostKeyDir;  // required
  std::string Banner;      // shown before sign-in; empty: none
  // A session without requests this long is closed; 0: never.
  base::Duration IdleTimeout{};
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

// Builds the server; no server and no error when SFTP is disabled.
base::Result<std::unique_ptr<Server>> New(Config cfg);

}  // namespace tavmo::sftpsrv
