// Where a client reaches the server's WebSockets: the realtime socket's
// ticket answer and the co-editing relay's session answer both give an
// absolute ws:// or wss:// address, on the tenant's own address when the
// request came through one.
//
// A record filled once at start and only read afterwards; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "httpapi/tenanturl/tenanturl.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {

// The absolute WebSocket URL of path for this request: the tenant's
// address, or the request's own host (and X-Forwarded-Proto) when the
// operator set no public address.
std::string SocketURL(const http::Request& r, const tenanturl::Resolver& tenants, bool public_url_set,
                      std::string_view path);

struct SocketAddress {
  tenanturl::Resolver Tenants;
  bool PublicURLSet = false;  // the operator set the public address

  std::string URL(const http::Request& r, std::string_view path) const {
    return SocketURL(r, Tenants, PublicURLSet, path);
  }
};

}  // namespace tavmo::handlers::kit
