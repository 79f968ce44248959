#include "content/appstore/origin.h"

#include "base/strings.h"
#include "base/url.h"
#include "content/appstore/error.h"
#include "edge/outbound/outbound.h"

namespace tavmo::appstore {
namespace {

bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = outbound::ParseIP(host);
  if (!ip) return false;
  if (ip->v4) return ip->b[12] == 127;
  for (size_t i = 0; i < 15; i++) {
    if (ip->b[i] != 0) return false;
  }
  return ip->b[15] == 1;
}

}  // namespace

base::Result<std::string> NormalizeOrigin(std::string_view address, bool loopback) {
  std::string_view text = base::TrimSpace(address);
  auto url = base::ParseURL(text);
  if (!url || url->host.empty()) return base::Fail(StoreError(kStoreInvalid, base::Quote(text) + " is not a store address"));
  // A password in the address is never repeated back.
  bool extra = url->has_user || !url->raw_query.empty() || url->force_query || !url->fragment.empty() ||
               text.find('#') != std::string_view::npos || (!url->path.empty() && url->path != "/");
  if (extra) {
    std::string shown = url->has_user ? url->Redacted() : std::string(text);
    return base::Fail(
        StoreError(kStoreInvalid, "a store is named by its origin alone (scheme and host), not " + base::Quote(shown)));
  }
  std::string host = base::ToLower(url->Hostname());
  std::string port = url->Port();
  std::string scheme = base::ToLower(url->scheme);
  if (scheme == "http") {
    if (!loopback || !loopbackHost(host)) {
      return base::Fail(
          StoreError(kStoreInvalid, "a store is reached over https (plain http only for this machine, in development)"));
    }
    if (port == "80") port.clear();
  } else if (scheme == "https") {
    if (port == "443") port.clear();
  } else {
    std::string_view written = text.substr(0, text.find(':'));
    return base::Fail(StoreError(kStoreInvalid, "unsupported scheme " + base::Quote(written)));
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = scheme + "://" + host;
  if (!port.empty()) origin += ":" + port;
  return origin;
}

base::Result<std::string> instanceOrigin(std::string_view address, bool path) {
  std::string_view text = base::TrimSpace(address);
  auto refuse = [](std::string message) { return base::Fail(StoreError(kIntentInvalid, std::move(message))); };
  auto url = base::ParseURL(text);
  if (!url || url->host.empty() || !url->opaque.empty()) return refuse(base::Quote(text) + " is not a tavmo address");
  bool extra = url->has_user || !url->raw_query.empty() || url->force_query || !url->fragment.empty() ||
               text.find('#') != std::string_view::npos || (!path && !url->path.empty() && url->path != "/");
  if (extra) {
    std::string shown = url->has_user ? url->Redacted() : std::string(text);
    return refuse("a tavmo is named by its origin alone (scheme, host, port), not " + base::Quote(shown));
  }
  std::string scheme = base::ToLower(url->scheme);
  std::string host = base::ToLower(url->Hostname());
  std::string port = url->Port();
  if (scheme == "https") {
    if (port == "443") port.clear();
  } else if (scheme == "http") {
    if (port == "80") port.clear();
  } else {
    return refuse("a tavmo address is http or https, not " + base::Quote(text));
  }
  if (host.empty()) return refuse(base::Quote(text) + " is not a tavmo address");
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = scheme + "://" + host;
  if (!port.empty()) origin += ":" + port;
  return origin;
}

}  // namespace tavmo::appstore
