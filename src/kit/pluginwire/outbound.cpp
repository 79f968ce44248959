#include "kit/pluginwire/outbound.h"

#include "base/url.h"

namespace tavmo::pluginwire {

base::Status CheckOutboundURL(std::string_view address) {
  if (address.size() > 2048) return base::Fail("is longer than 2048 bytes");
  if (address.find_first_of(" \t\n\r\f\v") != std::string_view::npos) return base::Fail("holds white space");
  auto u = base::ParseURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty() || !u->opaque.empty()) {
    return base::Fail("is not an absolute http(s) address");
  }
  if (u->has_user) return base::Fail("carries a user name or password");
  return base::Ok();
}

}  // namespace tavmo::pluginwire
