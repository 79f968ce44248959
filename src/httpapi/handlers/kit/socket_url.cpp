#include "httpapi/handlers/kit/socket_url.h"

#include "base/strings.h"
#include "edge/basepath/basepath.h"
#include "lib/http/request.h"

namespace tavmo::handlers::kit {

std::string SocketURL(const http::Request& r, const tenanturl::Resolver& tenants, bool public_url_set,
                      std::string_view path) {
  std::string base = tenants.FromRequest(r);
  if (!public_url_set && !r.host.empty()) {
    bool secure = r.tls || base::ToLower(base::TrimSpace(r.header.Get("X-Forwarded-Proto"))) == "https";
    base = std::string(secure ? "https" : "http") + "://" + r.host + basepath::From(r.Context());
  }
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    base = "ws://" + base.substr(7);
  }
  return base + std::string(path);
}

}  // namespace tavmo::handlers::kit
