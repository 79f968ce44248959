#include "httpapi/handlers/shortlinks/route_door.h"

#include <zlib.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/clientip/clientip.h"
#include "edge/srvtext/srvtext.h"
#include "lib/crypto/hash.h"
#include "lib/http/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/shares/publicpage.h"

namespace tavmo::handlers::shortlinks {
namespace {

constexpr size_t kMaxQuery = 1024;
constexpr auto kFresh = std::chrono::seconds(60);
constexpr std::string_view kDoorCSP =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct ownPageKind {
  std::string_view code;
  int status;
};
constexpr ownPageKind kUnavailable{"route_unavailable", 503};
constexpr ownPageKind kBusy{"route_busy", 429};
constexpr ownPageKind kMiss{"route_miss", 404};

// The gzip form of body at the best level; empty when compression fails.
std::string gzipBest(std::string_view body) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, body.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  out.resize(n);
  return out;
}

std::string withoutTrailingSlashes(std::string s) {
  while (s.ends_with("/")) s.pop_back();
  return s;
}

std::string zeroJoined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('\0');
    out += p;
    first = false;
  }
  return out;
}

}  // namespace

bool acceptsGzip(std::string_view accept_encoding) {
  for (const std::string& member : base::Split(accept_encoding, ",")) {
    std::string_view m = member;
    std::string_view name = m, params;
    if (size_t semi = m.find(';'); semi != std::string_view::npos) {
      name = m.substr(0, semi);
      params = m.substr(semi + 1);
    }
    if (base::ToLower(base::TrimSpace(name)) != "gzip") continue;
    std::string p;
    for (char c : params)
      if (c != ' ') p.push_back(c);
    return p != "q=0" && p != "q=0.0" && p != "q=0.00" && p != "q=0.000";
  }
  return false;
}

uint64_t visitKey(std::string_view app, int64_t base_id, std::string_view code) {
  std::string sum = crypto::Sha256(zeroJoined({app, std::to_string(base_id), code}));
  uint64_t k = 0;
  for (int i = 0; i < 8; i++) k = (k << 8) | static_cast<unsigned char>(sum[static_cast<size_t>(i)]);
  return k;
}

std::shared_ptr<RouteDoor> NewRouteDoor(std::shared_ptr<kit::AppRegistry> registry, std::shared_ptr<db::Store> store,
                                        tenanturl::Resolver tenants, bool multi_tenant) {
  auto d = std::make_shared<RouteDoor>();
  d->Registry = std::move(registry);
  d->Store = std::move(store);
  d->Tenants = std::move(tenants);
  d->MultiTenant = multi_tenant;
  d->Hits.Limit = 120;
  d->Hits.Window = std::chrono::seconds(60);
  d->pages_ = memcache::Cache<std::string, drawnPage>::New(1024, std::chrono::minutes(10));
  d->hosts_ = memcache::Cache<std::string, hostTenant>::New(1024, std::chrono::seconds(30));
  return d;
}

shortlink::VisitHandler RouteDoor::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r, const shortlink::Visit& v) { Serve(w, r, v); };
}

webapp::PageRenderer* RouteDoor::renderer() {
  if (Templates) return Templates.get();
  std::lock_guard lock(drawingMu_);
  if (!builtin_) builtin_ = shares::NewDefaultPages(nullptr);
  return builtin_.get();
}

hostTenant RouteDoor::tenantOfHost(const http::Request& r) {
  std::string host = tenanturl::RequestHost(&r);
  if (auto hit = hosts_.Get(host)) return *hit;
  if (!Store) return {};
  auto p = Store->GetProviderByHost(r.Context(), host);
  if (!p) return {};
  hostTenant t;
  if (*p) t = hostTenant{(*p)->ID, (*p)->IsSupertenant, true};
  hosts_.Put(host, t);
  return t;
}

void RouteDoor::Serve(http::ResponseWriter& w, http::Request& r, const shortlink::Visit& v) {
  http::Headers& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Robots-Tag", "noindex, nofollow");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Del("Set-Cookie");

  bool dedicated = !v.base.Host.empty();
  std::string lang = kit::RequestLang(r);
  // Whom the door's pages are drawn for; the host's tenant is looked up
  // once, when first needed.
  std::optional<hostTenant> host;
  auto ownTenant = [&]() -> const hostTenant& {
    if (!host) host = tenantOfHost(r);
    return *host;
  };
  auto target = [&] {
    webapp::TemplateTarget t;
    t.Lang = srvtext::Resolve(lang);
    if (t.Lang.empty()) t.Lang = "en";
    t.Host = r.host;
    t.SelfContained = true;
    if (MultiTenant) {
      if (dedicated) {
        t.TenantID = v.base.TenantID;
      } else if (const hostTenant& ht = ownTenant(); ht.found && !ht.super) {
        t.TenantID = ht.id;
      }
    }
    return t;
  };

  if (busy_.fetch_add(1) >= kRouteDoorSlots) {
    busy_.fetch_sub(1);
    h.Set("Retry-After", "1");
    return writeOwn(w, r, target(), kUnavailable.code);
  }
  base::Defer hold{[this] { busy_.fetch_sub(1); }};

  std::string client = shortlink::ClientKey(clientip::Of(r));
  if (Misses.Locked(client) || !Hits.Allow(client)) return writeOwn(w, r, target(), kBusy.code);
  if (!Registry) return writeOwn(w, r, target(), kMiss.code);

  int64_t tenant = 0;
  if (MultiTenant) {
    if (dedicated) {
      tenant = v.base.TenantID;
    } else if (const hostTenant& ht = ownTenant(); ht.found) {
      if (auto key = Registry->TenantKey(ht.id)) tenant = *key;
    }
  }
  std::string code = v.Code + (v.Preview ? "+" : "");

  kit::RouteInput in;
  in.Base.ID = v.base.ID;
  if (dedicated) {
    in.Base.URL = "https://" + v.base.Host + (v.base.Prefix.empty() ? "" : "/" + v.base.Prefix);
  } else {
    in.Base.URL = withoutTrailingSlashes(Tenants.FromRequest(r)) + "/" + v.base.Prefix;
  }
  in.Path = code;
  in.Query = r.url.raw_query.substr(0, std::min(r.url.raw_query.size(), kMaxQuery));
  in.Method = r.method;
  in.Countable = shortlink::Countable(r) && Dedupe.First(visitKey(v.base.App, v.base.ID, code), client);
  in.Locale = lang;

  auto out = Registry->Route(r.Context(), v.base.App, v.base.Route, tenant, in);
  if (!out) {
    if (base::Is(out.error(), kit::kErrRouteNotAnswered)) return writeOwn(w, r, target(), kMiss.code);
    h.Set("Retry-After", "1");
    return writeOwn(w, r, target(), kUnavailable.code);
  }
  if (!out->Redirect.empty()) {
    h.Set("Location", out->Redirect);
    w.WriteHeader(302);
    return;
  }
  if (out->Page) return writeAppPage(w, r, target(), *out->Page);
  if (out->Miss) {
    (void)Misses.Miss(client);
    return writeOwn(w, r, target(), kMiss.code);
  }
  h.Set("Retry-After", "1");
  writeOwn(w, r, target(), kUnavailable.code);
}

void RouteDoor::writeOwn(http::ResponseWriter& w, const http::Request& r, const webapp::TemplateTarget& target,
                         std::string_view code) {
  int status = code == kBusy.code ? kBusy.status : code == kMiss.code ? kMiss.status : kUnavailable.status;
  std::string stem = "server.route." + std::string(code.substr(std::string_view("route_").size()));
  std::string title = srvtext::Text(target.Lang, stem + "_title");
  std::string text = srvtext::Text(target.Lang, stem + "_text");
  std::string key = zeroJoined({"own", code, target.Lang, std::to_string(target.TenantID)});
  writePage(w, r, status, title, key, [&]() -> base::Result<std::string> {
    nlohmann::json vars = {{"page", {{"title", title}}},
                           {"error", {{"code", status}, {"key", std::string(code)}, {"title", title}, {"body", text}}}};
    return renderer()->Page(r.Context(), target, "page.error", vars);
  });
}

void RouteDoor::writeAppPage(http::ResponseWriter& w, const http::Request& r, const webapp::TemplateTarget& target,
                             const kit::RoutePage& page) {
  std::string title = kit::TextGet(page.Title, target.Lang);
  std::string text = kit::TextGet(page.Body, target.Lang);
  std::string link, label;
  if (kit::CheckOutboundURL(page.Link)) {
    link = page.Link;
    label = kit::TextGet(page.LinkLabel, target.Lang);
    if (label.empty()) label = srvtext::Text(target.Lang, "server.route.go");
  }
  std::string key = zeroJoined({"app", target.Lang, std::to_string(target.TenantID),
                                crypto::Sha256Hex(zeroJoined({title, text, link, label}))});
  writePage(w, r, 200, title, key, [&]() -> base::Result<std::string> {
    nlohmann::json vars = {{"page", {{"title", title}}},
                           {"route", {{"title", title}, {"text", text}, {"link", link}, {"link_label", label}}}};
    return renderer()->Page(r.Context(), target, "page.route", vars);
  });
}

void RouteDoor::writePage(http::ResponseWriter& w, const http::Request& r, int status, std::string_view title,
                          const std::string& key, const std::function<base::Result<std::string>()>& draw) {
  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Security-Policy", kDoorCSP);
  h.Set("Vary", "Accept-Encoding");
  if (r.method == "HEAD") {
    w.WriteHeader(status);
    return;
  }
  auto page = cachedPage(key, draw);
  std::string_view body;
  std::string minimal;
  if (page) {
    body = page->body;
    if (!page->gz.empty() && acceptsGzip(r.header.Get("Accept-Encoding"))) {
      h.Set("Content-Encoding", "gzip");
      body = page->gz;
    }
  } else {
    base::DefaultLogger().Error("templates: the app route door's page did not render", {{"err", page.error()}});
    std::string t = http::HTMLEscape(title);
    minimal = "<!doctype html><meta charset=\"utf-8\"><title>" + t + "</title><h1>" + t + "</h1>";
    body = minimal;
  }
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

base::Result<drawnPage> RouteDoor::cachedPage(const std::string& key,
                                              const std::function<base::Result<std::string>()>& draw) {
  uint64_t gen = renderer()->Generation();
  base::Time now = base::Now();
  auto hit = pages_.Get(key);
  if (hit && hit->gen == gen && now - hit->at < kFresh) return *hit;
  bool marked = false;
  if (hit) {
    std::lock_guard lock(drawingMu_);
    if (drawing_.count(key)) return *hit;
    drawing_.insert(key);
    marked = true;
  }
  auto body = draw();
  if (marked) {
    std::lock_guard lock(drawingMu_);
    drawing_.erase(key);
  }
  if (!body) return base::Fail(body.error());
  drawnPage p{std::move(*body), {}, now, gen};
  p.gz = gzipBest(p.body);
  pages_.Put(key, p);
  return p;
}

}  // namespace tavmo::handlers::shortlinks
