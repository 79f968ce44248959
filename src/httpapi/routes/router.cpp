#include "httpapi/routes/router.h"

#include <algorithm>

#include "httpapi/routes/answer_guards.h"
#include "httpapi/routes/cors.h"
#include "httpapi/routes/request_log.h"
#include "httpapi/routes/routes.h"
#include "protocols/s3/endpoint.h"
#include "signin/auth/user.h"
#include "base/strings.h"
#include "edge/basepath/basepath.h"
#include "httpapi/hostsplit/hostsplit.h"
#include "lib/http/answers.h"
#include "lib/http/router.h"
#include "edge/secheaders/secheaders.h"
#include "httpapi/webapp/public_shell.h"
#include "httpapi/webapp/spa.h"

namespace tavmo::routes {

namespace {

void Health(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(200);
  (void)w.Write(R"({"status":"ok"})");
}

// The S3 handler as registered, or the not-implemented answer.
http::Handler s3Handler(const Deps& deps) { return deps.Handlers.Get("s3api.Handler"); }

}  // namespace

http::Middleware S3VirtualHosts(std::string domain, http::Handler s3) {
  return [domain = std::move(domain), s3 = std::move(s3)](http::Handler next) -> http::Handler {
    return [domain, s3, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // The S3 host gets nothing of the rest of the chain but its health route.
      if (s3::HostMatches(domain, r.host) && r.url.path != "/healthz") return s3(w, r);
      next(w, r);
    };
  };
}

http::Middleware TenantSlot(const Deps& deps, Guards& guards) {
  if (!deps.Cfg.MultiTenant && deps.TenantLockout) {
    return MaintenanceLockout(deps.Store.get(), [](const base::Context& ctx) { return auth::UserFrom(ctx); });
  }
  return guards.TenantResolver();
}

http::Router BuildRouterTree(Deps& deps) {
  const config::Config& cfg = deps.Cfg;
  if (!deps.ReturnOrigins) deps.ReturnOrigins = returnto::NewOrigins(cfg.Auth.ReturnOrigins);

  http::Router r;
  // The global chain, outermost first. Steps whose services are not built
  // (short links without an app registry, MCP discovery, permission memo)
  // are left out.
  r.Use(LoggerAt(cfg.BasePath));
  r.Use(RecovererMiddleware());
  // Requests on the S3 host are logged and recovered like the path-style
  // ones; nothing else of the chain applies to them.
  if (cfg.S3.Enabled && !cfg.S3.Domain.empty()) r.Use(S3VirtualHosts(cfg.S3.Domain, s3Handler(deps)));
  http::Handler officeFrame =
      deps.Handlers.Has("OnlyOffice.Frame") ? deps.Handlers.Get("OnlyOffice.Frame") : http::NotFoundHandler();
  r.Use(hostsplit::OfficeFrameHost(cfg.ExternalServices.OnlyOffice.FrameOrigin, cfg.BasePath,
                                   [officeFrame] { return officeFrame; }));
  if (!base::TrimSpace(cfg.AppUIOrigin).empty()) r.Use(hostsplit::AppUIHostSplit(cfg.AppUIOrigin, cfg.BasePath));
  shortlink::VisitHandler visit = deps.RouteVisit;
  if (!visit) {
    visit = [](http::ResponseWriter& w, http::Request&, const shortlink::Visit&) {
      http::Error(w, "404 page not found", 404);
    };
  }
  if (deps.ShortLinks) r.Use(shortlink::HostSplit(deps.ShortLinks, visit));
  r.Use(secheaders::Middleware(cfg.FrameAncestors, {secheaders::WithOwnFrames(hostsplit::PageOwnFrames(cfg)),
                                                    secheaders::WithFrameSources(hostsplit::PageFrameSources(
                                                        cfg, deps.ExternalAddress, deps.FrameSources))}));
  if (deps.OAuthDiscovery) r.Use(deps.OAuthDiscovery);
  r.Use(basepath::Middleware(cfg.BasePath));
  if (deps.ShortLinks) r.Use(shortlink::OwnAddress(deps.ShortLinks, visit));
  r.Use([](http::Handler next) { return APINoStore(std::move(next)); });
  r.Use([](http::Handler next) { return ErrorSentences(std::move(next)); });
  r.Use(corsNever(untrustedOrigins(cfg)));
  CORSOptions cors;
  cors.AllowedOrigins = cfg.CORS.AllowedOrigins;
  cors.AllowedMethods = cfg.CORS.AllowedMethods;
  cors.AllowedHeaders = cfg.CORS.AllowedHeaders;
  cors.ExposedHeaders = ExposedHeaders();
  r.Use(CORS(std::move(cors)));
  r.Use(originGuard(cfg, deps.Store.get()));
  r.Use(DemoGuard(cfg.Demo.Mode));

  if (!deps.RouteGuards) deps.RouteGuards = RefusingGuards(cfg.MultiTenant);
  RouteEnv env{*deps.RouteGuards, deps.Handlers};
  http::Middleware tenant = TenantSlot(deps, *deps.RouteGuards);
  PublicRoutes(r, env, deps);
  SmallGroups(r, env, tenant);
  BrandingRoutes(r, env, deps);
  LiveSocketGroup(r, env, tenant);
  UserAPIGroup(r, env, tenant);
  AdminGroup(r, env, tenant);
  AIRoutes(r, env, tenant, deps.AIAdminHandlers ? *deps.AIAdminHandlers : deps.Handlers);
  ShareXRoutes(r, env, tenant);
  r.Mount("/s3", env.H("s3api.Handler"));
  r.Mount("/dav", env.H("dav.Handler"));

  r.Get("/healthz", Health);
  // The query comes along: card checkout sends the payer back to the
  // tenant's root with "?billing=done".
  r.Get("/", [](http::ResponseWriter& w, http::Request& req) {
    std::string to = basepath::Path(req.Context(), "/admin/");
    if (!req.url.raw_query.empty()) to += "?" + req.url.raw_query;
    http::Redirect(w, req, to, 302);
  });
  if (deps.Branding && !deps.Brander) {
    deps.Brander = std::make_shared<webapp::ShellBrander>(deps.Branding, cfg.BasePath, std::make_shared<brandicon::Cache>());
  }
  if (!deps.PublicShell) deps.PublicShell = webapp::PublicShellHandler(deps.Embed, cfg.BasePath, deps.Brander, deps.Templates);
  // Where no frame address is configured, the document server's editor
  // runs in the page itself: the start page may load its script, and only
  // that origin's.
  webapp::ScriptSources scripts;
  if (deps.ExternalAddress && base::TrimSpace(cfg.ExternalServices.OnlyOffice.FrameOrigin).empty() &&
      base::TrimSpace(cfg.AppUIOrigin).empty()) {
    scripts = [external = deps.ExternalAddress](const http::Request& req) {
      std::vector<std::string> out;
      if (std::string office = external(req.Context(), "onlyoffice"); !office.empty()) out.push_back(std::move(office));
      return out;
    };
  }
  webapp::WireStatic(r, deps.Embed, cfg.BasePath, deps.Brander, std::move(scripts));
  return r;
}

http::Handler BuildRouter(Deps& deps, http::Router* tree) {
  http::Router r = BuildRouterTree(deps);
  if (tree != nullptr) *tree = r;
  // The guards' middleware may refer to the guards object.
  return [r, guards = deps.RouteGuards](http::ResponseWriter& w, http::Request& req) { r.ServeHTTP(w, req); };
}

std::function<bool(std::string_view, std::string_view, const http::Headers&)> InlineRoutes(const config::Config& cfg) {
  // The health check, the root redirect and the signed-out whoami answer
  // from memory. The signed-in account is tried there too: its sign-in is
  // kept with the catalogue's change counter (except on MySQL, whose
  // store keeps none), and a request whose answer needs any other read of
  // the catalogue is given back to a worker before it answers
  // (base/noblock.h).
  std::vector<std::string> paths = {"/healthz", "/", "/api/auth/whoami"};
  if (!base::EqualFold(cfg.DB.Driver, "mysql") && !base::EqualFold(cfg.DB.Driver, "mariadb"))
    paths.push_back("/api/auth/me");
  if (!cfg.BasePath.empty()) {
    size_t n = paths.size();
    for (size_t i = 0; i < n; ++i) paths.push_back(cfg.BasePath + paths[i]);
  }
  return [paths = std::move(paths)](std::string_view method, std::string_view path, const http::Headers& header) {
    if (method != "GET" && method != "HEAD") return false;
    // The origin guard looks up the session of a refused upgrade.
    if (header.Has("Upgrade")) return false;
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
}

std::function<bool(std::string_view, std::string_view)> BodyRoutes(const config::Config& cfg, http::Router tree) {
  return [base = cfg.BasePath, tree = std::move(tree)](std::string_view method, std::string_view path) {
    if (!base.empty()) {
      if (!path.starts_with(base)) return false;
      path.remove_prefix(base.size());
    }
    return tree.Lookup(method, path).status == 200;
  };
}

}  // namespace tavmo::routes
