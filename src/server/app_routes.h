// The app registry's short-link routes wired to the router: the hooks
// through which the registry learns the server's own hosts, reserved path
// segments, origins and tenants, and the table of route bases the router
// matches visits against, rebuilt whenever the registry's routes change.
#pragma once

#include <memory>

#include "apps/runtime/registry.h"
#include "catalogue/db/store_fwd.h"
#include "edge/config/config.h"
#include "httpapi/handlers/kit/app_registry.h"
#include "httpapi/shortlink/shortlink.h"
#include "lib/http/router.h"

namespace tavmo::server {

// Hands the registry the hooks over the configuration, the finished router
// and the store, and keeps snapshot filled from its route bases until the
// registry closes.
void WireAppRoutes(runtime::Registry& apps, const config::Config& cfg, http::Router router,
                   std::shared_ptr<db::Store> store, std::shared_ptr<shortlink::Snapshot> snapshot);

// The registry as the handlers ask it: route visits, tenant keys, wake-ups
// and the link shortener go to apps; the registry serves no app pages, so
// page links answer as pages that are gone, their files as not found, and
// actions as unsupported. Call failures come back as the handlers' call
// errors, "nothing to call" as their kErrRouteNotAnswered.
std::shared_ptr<handlers::kit::AppRegistry> NewAppRegistry(std::shared_ptr<runtime::Registry> apps,
                                                           bool multi_tenant);

}  // namespace tavmo::server
