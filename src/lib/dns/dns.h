// Canonical names from DNS: the end of a name's CNAME chain, asked of the
// system's resolvers (/etc/resolv.conf) or of one server named by address,
// within the caller's deadline.
//
// The one failure callers tell apart is a name that does not exist
// (ErrNotFound); every other failure (no answer in time, a server that
// fails or refuses) is some other error. A Resolver keeps no state besides
// its server and is safe to share between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::dns {

// The name does not exist (NXDOMAIN), or it exists with no CNAME and no
// address record.
inline const base::Sentinel ErrNotFound{"no such host"};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The canonical name of host with its final dot ("shop.example." for a
  // name without a CNAME that has address records of its own), following
  // up to 8 CNAMEs.
  virtual base::Result<std::string> LookupCNAME(const base::Context& ctx, std::string_view host) = 0;
};

// The resolver over libresolv. server is "address" or "address:port" (an
// IPv6 address in brackets with a port) of the one server to ask, empty
// for the system's. A question waits until the context's deadline, 10
// seconds when it has none.
class System final : public Resolver {
 public:
  explicit System(std::string server = "") : server_(std::move(server)) {}
  base::Result<std::string> LookupCNAME(const base::Context& ctx, std::string_view host) override;

 private:
  std::string server_;
};

}  // namespace tavmo::dns
