#include "httpapi/tenanturl/tenanturl.h"

#include <cctype>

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

namespace {

// "host[:port]" as a client may send it in Host: a DNS name or an IPv4
// address (letters, digits, "-", "." and "_"), or a bracketed IPv6
// address, and a port of 1 to 65535.
bool usableAuthority(std::string_view a) {
  if (a.empty() || a.size() > 261) return false;
  std::string_view host = a, port;
  if (a.starts_with("[")) {
    size_t end = a.find(']');
    if (end == std::string_view::npos || end < 3) return false;
    for (char c : a.substr(1, end - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    host = a.substr(0, end + 1);
    std::string_view rest = a.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    if (size_t colon = a.find(':'); colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  }
  if (!port.empty()) {
    if (port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

}  // namespace

std::string RequestOrigin(const http::Request& r) {
  std::string scheme = r.tls ? "https" : "http";
  std::string host = r.host.empty() ? r.header.Get("Host") : r.host;
  if (clientip::PeerTrusted(r)) {
    std::string fwd(base::TrimSpace(base::Split(r.header.Get("X-Forwarded-Host"), ",").front()));
    if (!fwd.empty()) host = fwd;
    std::string proto = base::ToLower(base::TrimSpace(base::Split(r.header.Get("X-Forwarded-Proto"), ",").front()));
    if (proto == "http" || proto == "https") scheme = proto;
  }
  host = base::ToLower(base::TrimSpace(host));
  if (!usableAuthority(host)) return "";
  return scheme + "://" + host;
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

std::string Resolver::tenantAddress(const http::Request& r) const {
  if (MultiTenant && store) {
    std::string host = RequestHost(&r);
    if (!host.empty()) {
      if (auto p = store->GetProviderByHost(r.Context(), host); p && *p) {
        std::string addr = addressOf(r.Context(), **p, host);
        if (!addr.empty()) return origin(addr, scheme(&r));
      }
    }
  }
  return "";
}

std::string Resolver::FromRequest(const http::Request& r) const {
  std::string tenant = tenantAddress(r);
  return tenant.empty() ? Fallback() : tenant;
}

std::string Resolver::ForAnswer(const http::Request& r) const {
  if (std::string tenant = tenantAddress(r); !tenant.empty()) return tenant;
  if (FollowRequest) {
    if (std::string o = RequestOrigin(r); !o.empty()) return o + basePath();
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
