// The route tables of the router: the public and top-level routes, the
// user API group with its file API, the AI file API and the administration
// group. Each function registers its routes on the root router with the
// guards and handlers of env; BuildRouter calls them in registration order.
#pragma once

#include "httpapi/routes/route_rows.h"
#include "httpapi/routes/router.h"
#include "lib/http/router.h"

namespace tavmo::routes {

// The middleware placed right after sign-in in every authenticated group:
// the maintenance lockout on a single-tenant installation that locks tenant
// users out, else the tenant resolver.
http::Middleware TenantSlot(const Deps& deps, Guards& guards);

// Public routes, the sign-in sub-router and the OAuth client endpoints.
void PublicRoutes(http::Router& r, const RouteEnv& env, const Deps& deps);
// The OAuth authorisation, thumbnail and capability groups.
void SmallGroups(http::Router& r, const RouteEnv& env, const http::Middleware& tenant);
// "/api/branding", "/api/appearance" and, with hosted sign-up, "/api/cloud".
void BrandingRoutes(http::Router& r, const RouteEnv& env, const Deps& deps);
void LiveSocketGroup(http::Router& r, const RouteEnv& env, const http::Middleware& tenant);
// The user API group with "/api/shares", "/api/app-store",
// "/api/notifications" and "/api/files".
void UserAPIGroup(http::Router& r, const RouteEnv& env, const http::Middleware& tenant);
// The file API sub-router's routes (registered on the "/api/files" router).
void FileRoutes(http::Router& files, const RouteEnv& env);
// Lets requests without a tenant scope, or of the platform's own tenant,
// through; others get the plain 404.
http::Middleware metricsSupertenantOnly();
// "/metrics" and "/api/admin".
void AdminGroup(http::Router& r, const RouteEnv& env, const http::Middleware& tenant);
// "/api/ai" and "/api/sharex". mirror: the handlers of "/api/ai/admin".
void AIRoutes(http::Router& r, const RouteEnv& env, const http::Middleware& tenant, const HandlerSet& mirror);
void ShareXRoutes(http::Router& r, const RouteEnv& env, const http::Middleware& tenant);

// The rows of a sub-router mounted at prefix, registered on r.
void MountRows(http::Router& r, const RouteEnv& env, std::string_view prefix, std::span<const RouteRow> rows,
               const http::Middleware* mw = nullptr);

}  // namespace tavmo::routes
