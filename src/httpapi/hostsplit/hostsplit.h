// Keeps the hosts one server answers on apart: the office editor frame
// and app interfaces confined to their own origins, the per-request lists
// of own frame paths and framed origins for the frame policy, the origin
// of same-host app interfaces, the tenant of a host, and the hooks through
// which the app registry learns which hosts and first path segments are
// the server's and publishes its short-link routes.
//
// Middlewares and list functions are built once from the configuration
// and keep no mutable state; the route table is swapped whole, atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"
#include "lib/http/router.h"
#include "edge/secheaders/secheaders.h"
#include "httpapi/shortlink/shortlink.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::hostsplit {

inline constexpr std::string_view kFramePrefix = "/tavmo-frame/";
inline constexpr std::string_view kEditorFramePath = "/tavmo-frame/editor";
inline constexpr std::string_view kAppUIPrefix = "/_appui/";
inline constexpr std::string_view kHealthPath = "/healthz";

// 1 to 255 characters of a-z, 0-9, ".", "-", ":", "[" and "]".
bool PlainHostPort(std::string_view s);

// The editor frame only on the frame origin's host, and nothing else
// there. frame gives the frame handler at the time of the request.
http::Middleware OfficeFrameHost(std::string_view frame_origin, std::string_view base_path,
                                 std::function<http::Handler()> frame);
// App interfaces (and the health check) only on the interface origin's
// host; installed only when one is configured.
http::Middleware AppUIHostSplit(std::string_view origin, std::string_view base_path);

secheaders::RequestList PageOwnFrames(const config::Config& cfg);
// external gives the address of an enabled external service ("drawio",
// "onlyoffice") or empty; captcha the captcha widget's frame origins. Both
// may be empty functions.
secheaders::RequestList PageFrameSources(const config::Config& cfg,
                                         std::function<std::string(const base::Context&, std::string_view)> external,
                                         secheaders::RequestList captcha);

// The app interface origin on the request's own host. "https" only over
// TLS or when a trusted proxy says so in X-Forwarded-Proto.
std::function<std::optional<std::string>(const http::Request&)> AppUIOrigin(std::string_view base_path);
// The configured interface origin followed by the base path (without its
// trailing "/"), or empty when none is configured.
std::string ConfiguredUIOrigin(const config::Config& cfg);
// The interface origin of every request: the configured one, else the
// request's own (AppUIOrigin).
std::function<std::optional<std::string>(const http::Request&)> InterfaceOrigin(const config::Config& cfg);

// The tenant id (0 for none or the platform's own) a host belongs to.
std::function<int64_t(const base::Context&, std::string_view host)> TemplateTenantForHost(std::shared_ptr<db::Store> store);

// Lower-case host names of public_url, app_ui_origin and the office frame
// origin.
std::set<std::string> OwnHosts(const config::Config& cfg);

using shortlink::Base;
using shortlink::Routes;

// What the app registry asks about hosts and segments.
struct RouteHosts {
  std::function<bool(const base::Context&, std::string_view host)> IsTavmoHost;
  std::function<bool(std::string_view segment)> Reserved;
  std::function<std::string(const base::Context&, int64_t tenant_id)> OwnOrigin;
  std::function<bool(const base::Context&, int64_t tenant_id)> TenantExists;
};

// The app plug-in registry as the route wiring sees it.
class RouteRegistry {
 public:
  virtual ~RouteRegistry() = default;
  virtual void SetRouteHosts(RouteHosts hosts) = 0;
  // Stores fn, calls it at once and whenever the routes change.
  virtual void SetRoutesChanged(std::function<void()> fn) = 0;
  virtual std::vector<Base> RouteBases() = 0;
};

// The first path segments of every route of the router, lower-cased.
std::set<std::string> RouterFirstSegments(const http::Router& router);

// The hooks over the configuration, the finished router and the store.
RouteHosts NewRouteHosts(const config::Config& cfg, http::Router router, std::shared_ptr<db::Store> store);
// Installs the hooks and the routes-changed function that rebuilds the
// snapshot.
void WireRouteHosts(RouteRegistry& registry, RouteHosts hosts, std::shared_ptr<shortlink::Snapshot> snapshot);

// The alarm of the route door's miss limiter.
void RouteMissAlarm(int64_t misses, const base::Logger& log = base::DefaultLogger());

}  // namespace tavmo::hostsplit
