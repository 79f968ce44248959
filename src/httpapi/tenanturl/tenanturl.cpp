#include "httpapi/tenanturl/tenanturl.h"

#include "base/strings.h"
#include "base/url.h"
#include "edge/clientip/clientip.h"
#include "catalogue/db/tenant_hosts.h"

namespace tavmo::tenanturl {

namespace {

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string RequestHost(const http::Request* r) {
  if (r == nullptr) return "";
  std::string host = r->host.empty() ? r->header.Get("Host") : r->host;
  std::string_view h = host;
  if (h.starts_with("[")) {
    size_t end = h.find(']');
    if (end != std::string_view::npos && end + 1 < h.size() && h[end + 1] == ':' &&
        h.find(':', end + 2) == std::string_view::npos)
      h = h.substr(1, end - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos && h.find(':') == colon) {
    h = h.substr(0, colon);
  }
  return base::ToLower(h);
}

Resolver::Resolver(std::shared_ptr<Store> s, std::string_view public_url, bool multi_tenant)
    : PublicURL(trimSlashes(base::TrimSpace(public_url))), MultiTenant(multi_tenant), store(std::move(s)) {}

std::string Resolver::Fallback() const { return trimSlashes(base::TrimSpace(PublicURL)); }

std::string Resolver::scheme(const http::Request* r) const {
  if (r != nullptr) {
    if (clientip::PeerTrusted(*r) && base::ToLower(r->header.Get("X-Forwarded-Proto")) == "http") return "http";
  }
  if (base::ToLower(base::TrimSpace(PublicURL)).starts_with("http://")) return "http";
  return "https";
}

std::string Resolver::basePath() const {
  auto u = base::ParseURL(Fallback());
  if (!u || u->host.empty()) return "";
  return trimSlashes(u->EscapedPath());
}

std::string Resolver::origin(std::string_view address, std::string_view scheme) const {
  return std::string(scheme) + "://" + trimSlashes(base::ToLower(address)) + basePath();
}

std::string Resolver::addressOf(const base::Context& ctx, const model::Provider& p, std::string_view hint) const {
  if (!p.Host.empty()) return p.Host;
  if (p.IsSupertenant) return "";
  std::string sub = db::PlatformSubdomain(&p);
  if (!sub.empty() && !hint.empty() && sub == hint) return sub;
  if (store) {
    if (auto listed = store->ListProviderDomains(ctx, p.ID); listed && *listed) {
      std::string first;
      for (const auto& d : **listed) {
        if (d.Status != "active") continue;
        if (!hint.empty() && d.Domain == hint) return d.Domain;
        if (first.empty()) first = d.Domain;
      }
      if (!first.empty()) return first;
    }
  }
  return sub;
}

std::string Resolver::FromRequest(const http::Request& r) const {
  if (MultiTenant && store) {
    std::string host = RequestHost(&r);
    if (!host.empty()) {
      if (auto p = store->GetProviderByHost(r.Context(), host); p && *p) {
        std::string addr = addressOf(r.Context(), **p, host);
        if (!addr.empty()) return origin(addr, scheme(&r));
      }
    }
  }
  return Fallback();
}

std::optional<Arrival> Resolver::Arrived(const http::Request& r) const {
  if (!MultiTenant || !store) return std::nullopt;
  std::string host = RequestHost(&r);
  if (host.empty()) return std::nullopt;
  auto p = store->GetProviderByHost(r.Context(), host);
  if (!p || !*p || !(*p)->Enabled) return std::nullopt;
  return Arrival{origin(host, scheme(&r)), **p};
}

std::string Resolver::ForProvider(const base::Context& ctx, int64_t tenant_id) const {
  if (MultiTenant && store && tenant_id != 0) {
    if (auto p = store->GetProvider(ctx, tenant_id); p && p->Enabled) {
      std::string addr = addressOf(ctx, *p, "");
      if (!addr.empty()) return origin(addr, scheme(nullptr));
    }
  }
  return Fallback();
}

std::string Resolver::ForStorage(const base::Context& ctx, int64_t storage_id) const {
  if (MultiTenant && store && storage_id != 0) {
    if (auto id = store->GetProviderIDForStorage(ctx, storage_id); id && *id) return ForProvider(ctx, **id);
  }
  return Fallback();
}

}  // namespace tavmo::tenanturl
