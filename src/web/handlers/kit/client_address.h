// The address of the client behind a request, as the trusted-proxy rules
// tell it (edge/clientip).
#pragma once

#include <string>
#include <vector>

#include "edge/clientip/clientip.h"
#include "lib/http/request.h"

namespace tavmo::handlers {

inline std::string requestClientIP(const http::Request& r) {
  std::vector<clientip::Header> headers;
  headers.reserve(r.header.size());
  for (const auto& f : r.header) headers.push_back({f.name, f.value});
  return clientip::FromRequest(clientip::Request{r.remote_addr, headers, r.tls});
}

}  // namespace tavmo::handlers
