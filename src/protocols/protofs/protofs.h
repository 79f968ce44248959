// What the file-protocol servers share: the services their configurations
// hold (the file layer's, files/callerfs, and protocol sign-in), the shape
// of a server on a port of its own, and the connection threads (conns.h).
// Every protocol reads and writes through the caller's file system
// (files/callerfs); its rules are in src/files/README.md.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/callerfs/callerfs.h"

namespace tavmo::protocolauth {
class Resolver;
}

namespace tavmo::protofs {

// The services a protocol server works over, filled by the server wiring:
// the file layer's and protocol sign-in.
struct Services : callerfs::Services {
  std::shared_ptr<protocolauth::Resolver> Auth;
};

// A protocol server on a port of its own. One per protocol and process:
// its package's New builds it, ListenAndServe serves until Close. All
// methods are safe from any thread.
class Server {
 public:
  virtual ~Server() = default;
  // Binds the address and serves until Close; no error when Close ended it.
  virtual base::Status ListenAndServe() = 0;
  // Stops accepting and ends the connections; a second call does nothing.
  virtual base::Status Close() = 0;
  // The bound address, or "" before binding.
  virtual std::string Addr() const = 0;
};

// Checks what every server needs (Auth and the file layer's services; the
// error names pkg) and fills the file layer's defaults.
base::Status Prepare(Services& s, std::string_view pkg, int64_t max_spool);

}  // namespace tavmo::protofs
