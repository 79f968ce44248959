#include "httpapi/hostsplit/hostsplit.h"

#include <mutex>

#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "edge/clientip/clientip.h"
#include "catalogue/db/tenant_hosts.h"
#include "lib/http/answers.h"

namespace tavmo::hostsplit {

namespace {

constexpr std::array<std::string_view, 23> kReservedSegments = {
    "api",    "admin",  "drive",   "files",       "s",           "d",           "p",
    "z",      "embed",  "dav",     "s3",          "healthz",     "metrics",     "assets",
    "static", "_appui", "_print",  "tavmo-frame", ".well-known", "favicon.ico", "robots.txt",
    "manifest.webmanifest", "sw.js"};

// The lower-cased host (with its port when written) of an origin, or empty.
std::string originHost(std::string_view origin) {
  std::string_view o = base::TrimSpace(origin);
  if (o.empty()) return "";
  auto u = base::ParseURL(o);
  if (!u) return "";
  return base::ToLower(u->host);
}

std::string hostNameOf(std::string_view address) {
  std::string_view a = base::TrimSpace(address);
  if (a.empty()) return "";
  auto u = base::ParseURL(a);
  if (!u) return "";
  return base::ToLower(u->Hostname());
}

std::string withoutTrailingSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void refuse(http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); }

// Whether a host is the domain or one of its subdomains, ignoring a port.
bool s3HostMatches(std::string_view host, std::string_view domain) {
  std::string h = base::ToLower(host);
  if (size_t colon = h.rfind(':'); colon != std::string::npos && h.find(']') == std::string::npos) h.resize(colon);
  std::string d = base::ToLower(domain);
  return !d.empty() && (h == d || h.ends_with("." + d));
}

}  // namespace

bool PlainHostPort(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

http::Middleware OfficeFrameHost(std::string_view frame_origin, std::string_view base_path,
                                 std::function<http::Handler()> frame) {
  std::string frameHost = originHost(frame_origin);
  std::string baseFrame = withoutTrailingSlash(base_path) + std::string(kFramePrefix);
  return [frameHost, baseFrame, frame = std::move(frame)](http::Handler next) -> http::Handler {
    return [frameHost, baseFrame, frame, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const std::string& path = r.url.path;
      if (!frameHost.empty() && base::EqualFold(r.host, frameHost)) {
        if (path == kEditorFramePath && frame) {
          if (http::Handler h = frame()) return h(w, r);
        }
        return refuse(w);
      }
      if (path.starts_with(kFramePrefix) || path.starts_with(baseFrame)) return refuse(w);
      next(w, r);
    };
  };
}

http::Middleware AppUIHostSplit(std::string_view origin, std::string_view base_path) {
  std::string uiHost = originHost(origin);
  std::string base = withoutTrailingSlash(base_path);
  std::string prefix = base + std::string(kAppUIPrefix);
  return [uiHost, base, prefix](http::Handler next) -> http::Handler {
    return [uiHost, base, prefix, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      bool on = !uiHost.empty() && base::EqualFold(r.host, uiHost);
      const std::string& path = r.url.path;
      bool under = path.starts_with(prefix);
      if (on && !under && path != kHealthPath && path != base + std::string(kHealthPath)) return refuse(w);
      if (!on && under) return refuse(w);
      next(w, r);
    };
  };
}

secheaders::RequestList PageOwnFrames(const config::Config& cfg) {
  std::string publicHost;
  if (cfg.PublicURLSet) {
    std::string h = originHost(cfg.PublicURL);
    if (PlainHostPort(h)) publicHost = h;
  }
  std::string base = withoutTrailingSlash(cfg.BasePath);
  bool noUIOrigin = base::TrimSpace(cfg.AppUIOrigin).empty();
  return [publicHost, base, noUIOrigin](const http::Request& r) {
    std::vector<std::string> out;
    for (const std::string& candidate : {base::ToLower(r.host), publicHost}) {
      if (!PlainHostPort(candidate)) continue;
      if (noUIOrigin) out.push_back(candidate + base + "/_appui/");
      out.push_back(candidate + base + "/z/");
      out.push_back(candidate + base + "/_print/");
      out.push_back(candidate + base + "/api/files/pdf/");
    }
    return out;
  };
}

secheaders::RequestList PageFrameSources(const config::Config& cfg,
                                         std::function<std::string(const base::Context&, std::string_view)> external,
                                         secheaders::RequestList captcha) {
  std::string ui(base::TrimSpace(cfg.AppUIOrigin));
  std::string office(base::TrimSpace(cfg.ExternalServices.OnlyOffice.FrameOrigin));
  return [ui, office, external = std::move(external), captcha = std::move(captcha)](const http::Request& r) {
    std::vector<std::string> out;
    auto add = [&](std::string s) {
      if (!s.empty()) out.push_back(std::move(s));
    };
    if (external) {
      add(external(r.Context(), "drawio"));
      add(external(r.Context(), "onlyoffice"));
    }
    add(ui);
    add(office);
    if (captcha)
      for (auto& o : captcha(r)) add(std::move(o));
    return out;
  };
}

std::function<std::optional<std::string>(const http::Request&)> AppUIOrigin(std::string_view base_path) {
  std::string base = withoutTrailingSlash(base_path);
  return [base](const http::Request& r) -> std::optional<std::string> {
    std::string host = base::ToLower(r.host);
    if (!PlainHostPort(host)) return std::nullopt;
    bool https = r.tls;
    if (!https && base::EqualFold(r.header.Get("X-Forwarded-Proto"), "https")) {
      // Only a trusted proxy may say how the client connected.
      https = clientip::PeerTrusted(r);
    }
    return std::string(https ? "https" : "http") + "://" + host + base;
  };
}

std::string ConfiguredUIOrigin(const config::Config& cfg) {
  std::string origin = withoutTrailingSlash(base::TrimSpace(cfg.AppUIOrigin));
  if (origin.empty()) return "";
  return origin + withoutTrailingSlash(cfg.BasePath);
}

std::function<std::optional<std::string>(const http::Request&)> InterfaceOrigin(const config::Config& cfg) {
  std::string configured = ConfiguredUIOrigin(cfg);
  if (configured.empty()) return AppUIOrigin(cfg.BasePath);
  return [configured](const http::Request&) -> std::optional<std::string> { return configured; };
}

std::function<int64_t(const base::Context&, std::string_view)> TemplateTenantForHost(std::shared_ptr<db::Store> store) {
  return [store](const base::Context& ctx, std::string_view host) -> int64_t {
    std::string h = base::ToLower(base::TrimSpace(host));
    if (h.find(':') != std::string::npos && h.find(']') == std::string::npos) h.resize(h.rfind(':'));
    if (h.empty() || !store) return 0;
    auto p = store->GetProviderByHost(ctx, h);
    if (!p || !*p || (*p)->IsSupertenant) return 0;
    return (*p)->ID;
  };
}

std::set<std::string> OwnHosts(const config::Config& cfg) {
  std::set<std::string> out;
  for (const std::string* a : {&cfg.PublicURL, &cfg.AppUIOrigin, &cfg.ExternalServices.OnlyOffice.FrameOrigin}) {
    if (std::string h = hostNameOf(*a); !h.empty()) out.insert(h);
  }
  return out;
}

std::set<std::string> RouterFirstSegments(const http::Router& router) {
  std::set<std::string> out;
  (void)router.Walk([&](std::string_view, std::string_view pattern) -> base::Status {
    std::string_view p = pattern;
    if (p.starts_with("/")) p.remove_prefix(1);
    p = p.substr(0, p.find('/'));
    if (p.empty() || p.starts_with("{") || p == "*") return base::Ok();
    if (p.ends_with("*")) p.remove_suffix(1);
    if (!p.empty()) out.insert(base::ToLower(p));
    return base::Ok();
  });
  return out;
}

RouteHosts NewRouteHosts(const config::Config& cfg, http::Router router, std::shared_ptr<db::Store> store) {
  auto own = std::make_shared<const std::set<std::string>>(OwnHosts(cfg));
  bool s3 = cfg.S3.Enabled && !cfg.S3.Domain.empty();
  std::string s3Domain = cfg.S3.Domain;
  RouteHosts h;
  h.IsTavmoHost = [own, s3, s3Domain, store](const base::Context& ctx, std::string_view host) {
    if (own->count(std::string(host))) return true;
    if (s3 && s3HostMatches(host, s3Domain)) return true;
    std::string td = db::TenantDomain();
    if (!td.empty() && (host == td || std::string(host).ends_with("." + td))) return true;
    if (store) {
      auto p = store->GetProviderByHost(ctx, host);
      if (p && *p) return true;
    }
    return false;
  };
  struct Segments {
    std::once_flag once;
    std::set<std::string> set;
  };
  auto segs = std::make_shared<Segments>();
  h.Reserved = [segs, router](std::string_view segment) {
    std::string s = base::ToLower(segment);
    for (std::string_view r : kReservedSegments)
      if (s == r) return true;
    std::call_once(segs->once, [&] { segs->set = RouterFirstSegments(router); });
    return segs->set.count(s) > 0;
  };
  tenanturl::Resolver resolver(store ? std::make_shared<tenanturl::StoreOver<db::Store>>(store) : nullptr, cfg.PublicURL,
                               cfg.MultiTenant);
  h.OwnOrigin = [resolver](const base::Context& ctx, int64_t tenant_id) {
    return tenant_id != 0 ? resolver.ForProvider(ctx, tenant_id) : resolver.Fallback();
  };
  h.TenantExists = [store](const base::Context& ctx, int64_t tenant_id) {
    if (!store) return false;
    auto p = store->GetProvider(ctx, tenant_id);
    return p && !p->IsSupertenant;
  };
  return h;
}

void WireRouteHosts(RouteRegistry& registry, RouteHosts hosts, std::shared_ptr<shortlink::Snapshot> snapshot) {
  registry.SetRouteHosts(std::move(hosts));
  RouteRegistry* reg = &registry;
  registry.SetRoutesChanged([reg, snapshot] { snapshot->Store(std::make_shared<const Routes>(shortlink::NewRoutes(reg->RouteBases()))); });
}

void RouteMissAlarm(int64_t misses, const base::Logger& log) {
  log.Warn("app routes: many visits to addresses that lead nowhere in the last hour; something may be guessing",
           {{"misses", misses}});
}

}  // namespace tavmo::hostsplit
