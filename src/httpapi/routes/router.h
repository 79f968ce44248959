// The router of the whole server: the global middleware chain and the
// routes of the services that are built.
//
// BuildRouter runs once at start; the handler it returns is immutable and
// serves every request concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/routes/guards.h"
#include "httpapi/routes/handler_set.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"
#include "lib/http/router.h"
#include "lib/http/headers.h"
#include "edge/returnto/returnto.h"
#include "httpapi/shortlink/shortlink.h"
#include "httpapi/webapp/brander.h"
#include "httpapi/webapp/public_shell.h"
#include "httpapi/webapp/tree.h"

namespace tavmo::routes {

// What the server assembly hands to the router. Services that are not
// built are absent (null); their routes answer 501 naming the action.
struct Deps {
  config::Config Cfg;
  // The catalogue store as handlers see it.
  std::shared_ptr<db::Store> Store;
  // Allowed return-to origins of sign-in flows; built from the
  // configuration when absent.
  std::shared_ptr<returnto::Origins> ReturnOrigins;
  // Lock tenant users out of a single-tenant installation.
  bool TenantLockout = false;
  // The guards of the route groups; RefusingGuards when absent.
  std::shared_ptr<routes::Guards> RouteGuards;
  // The built handlers by action; actions not in it answer 501.
  HandlerSet Handlers;
  // The handlers the AI administration mirror ("/api/ai/admin") serves, by
  // the same action names; none: Handlers.
  std::shared_ptr<const HandlerSet> AIAdminHandlers;
  // Outside origins HTML answers may frame (the captcha widget's); none when absent.
  std::function<std::vector<std::string>(const http::Request&)> FrameSources;
  // The browser application's file tree (folders "admin" and "web").
  std::shared_ptr<const webapp::Tree> Embed;
  // Per-host and per-tenant branding of the shell; none leaves the shell
  // documents as stored.
  std::shared_ptr<webapp::BrandingSource> Branding;
  // The address of an enabled external service ("drawio", "onlyoffice"),
  // or empty; framed pages may frame it. May be empty.
  std::function<std::string(const base::Context&, std::string_view)> ExternalAddress;
  // Made by the router from Branding; read back for push icons.
  std::shared_ptr<const webapp::ShellBrander> Brander;
  // The operator's page templates; public link pages use "page.shell".
  std::shared_ptr<webapp::PageRenderer> Templates;
  // Made by the router: serves public link pages (share and file-request
  // handlers call it); none without the web application.
  http::Handler PublicShell;
  // The OAuth server's well-known documents, ahead of base-path stripping;
  // none without the OAuth server.
  http::Middleware OAuthDiscovery;
  // The short-link routing table; without one, no request is taken for a
  // short address.
  std::shared_ptr<const shortlink::Snapshot> ShortLinks;
  // The route door that serves short addresses; without one, every visit
  // answers 404 "404 page not found".
  shortlink::VisitHandler RouteVisit;
};

// tree, when given, gets the router the handler serves.
http::Handler BuildRouter(Deps& deps, http::Router* tree = nullptr);

// The first step of the chain when S3 has a domain of its own: a request
// for that host (or a bucket subdomain of it), "/healthz" aside, goes to
// the S3 handler and skips every later step.
http::Middleware S3VirtualHosts(std::string domain, http::Handler s3);

// The router BuildRouter serves, for walking its routes.
http::Router BuildRouterTree(Deps& deps);
// Whether the router answers a request without blocking (the health check,
// the root redirect, whoami, and the signed-in account when its sign-in is
// kept, through the whole chain): the HTTP server may serve those on its
// I/O threads (http::ServerOptions::inline_route), and serves again on a
// worker the ones that meet a catalogue read there.
std::function<bool(std::string_view method, std::string_view path, const http::Headers& header)> InlineRoutes(
    const config::Config& cfg);
// Whether a request's body is worth reading before its handler runs: the
// router has a route for its method and path (below the base path), so it
// is not refused unread (http::ServerOptions::body_prefetch_route).
std::function<bool(std::string_view method, std::string_view path)> BodyRoutes(const config::Config& cfg,
                                                                              http::Router tree);

}  // namespace tavmo::routes
