// Live protocol sessions: the connections of the SFTP, FTP and NFS servers
// registered with the Resolver, so that revoking a credential (Kick) or the
// revalidator finding it no longer valid (Sweep, every 30 s) cuts them.
//
// A session is created by Resolver::Enter and owned by its connection,
// which calls Leave on every way out. Cutting sets the revoked flag (the
// NFS server asks it before serving) and starts the connection's closer
// once, on a task of its own, so no caller waits for a connection. Safe
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "protocols/protocolauth/protocolauth.h"

namespace tavmo::protocolauth {

// A snapshot row of a live session.
struct LiveInfo {
  std::string Protocol;
  std::string Remote;
  std::string Login;
  int64_t UserID = 0;
  base::Time Since;
  bool Revoked = false;
};

class LiveSession {
 public:
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const std::string Protocol;
  const std::string Remote;
  const std::string Login;
  const base::Time Since;

  bool Revoked() const { return revoked_.load(); }
  const PrincipalPtr& Principal() const { return principal_; }
  // Removes the session from its resolver; harmless twice.
  void Leave();

 private:
  friend class Resolver;
  LiveSession(uint64_t id, PrincipalPtr p, std::weak_ptr<Resolver> res, std::string protocol, std::string remote,
              std::string login, base::Time since, std::function<void()> closer);

  uint64_t id_;
  PrincipalPtr principal_;
  std::weak_ptr<Resolver> res_;
  std::function<void()> closer_;
  std::atomic<bool> revoked_{false};
  std::once_flag once_;
};

}  // namespace tavmo::protocolauth
