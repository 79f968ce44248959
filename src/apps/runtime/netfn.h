// The apps' outbound HTTP request (http_request): one request to a host
// the app was granted, through the outbound transport the registry holds
// (each resolved address checked and the checked address dialled, every
// redirect's host granted again), with bounded bodies, time and redirects.
#pragma once

#include <string>

#include "apps/runtime/hostfn.h"
#include "base/time.h"
#include "content/appmanifest/permissions.h"
#include "lib/http/client.h"

namespace tavmo::runtime {

// The most bytes of a request or response body.
inline constexpr size_t kMaxHTTPBody = size_t{8} << 20;

// The handler of http_request over the transport; host_version goes into
// the User-Agent ("tavmo-app/<app> (<host_version>)").
JSONHandler HTTPRequest(http::ClientOptions transport, std::string host_version);
// The transport of one app request: redirects followed by the client, at
// most four, each hop's host granted again (and https only when asked),
// literal private addresses refused; the transport's own checks after.
http::ClientOptions AppTransport(const http::ClientOptions& transport, const appmanifest::Grants& grants,
                                 bool https_only, base::Duration timeout);

// The same over the registry's transport as it stands at each call
// (SetHTTPTransport may replace it at start).
class Registry;
JSONHandler HTTPRequestVia(const Registry* reg, std::string host_version);

}  // namespace tavmo::runtime
