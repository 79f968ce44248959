#include <algorithm>
#include <atomic>
#include <optional>

#include "base/strings.h"
#include "lib/http/answers.h"
#include "httpapi/shortlink/shortlink.h"

namespace tavmo::shortlink {
namespace {

constexpr std::string_view kHealthPath = "/healthz";

// Host and port of "host:port" or "[v6]:port"; none when it does not split
// (no port, or colons that are not one port separator).
std::optional<std::string_view> hostOfHostPort(std::string_view hp) {
  if (hp.starts_with("[")) {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    std::string_view port = hp.substr(end + 2);
    if (port.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    return hp.substr(1, end - 1);
  }
  size_t colon = hp.find(':');
  if (colon == std::string_view::npos || hp.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  if (hp.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return hp.substr(0, colon);
}

std::string normHost(std::string_view h) {
  if (h.ends_with(".")) h.remove_suffix(1);
  return base::ToLower(h);
}

bool getOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

bool Routes::Serves(std::string_view host) const { return dedicated.find(normHost(host)) != dedicated.end(); }

Routes NewRoutes(const std::vector<Base>& bases) {
  Routes r;
  for (const Base& b : bases) {
    if (!b.Enabled) continue;
    if (!b.Host.empty()) {
      r.dedicated[b.Host].push_back(b);
    } else {
      r.own.push_back(b);
    }
  }
  return r;
}

std::shared_ptr<const Routes> Snapshot::Load() const {
  static const std::shared_ptr<const Routes> empty = std::make_shared<const Routes>();
  auto r = std::atomic_load(&routes_);
  return r ? r : empty;
}

void Snapshot::Store(std::shared_ptr<const Routes> routes) { std::atomic_store(&routes_, std::move(routes)); }

std::string requestHost(const http::Request& r) {
  std::string_view h = r.host;
  if (auto host = hostOfHostPort(h)) h = *host;
  return normHost(h);
}

std::optional<Visit> match(const std::vector<Base>& bases, std::string_view escaped_path) {
  std::string_view path = escaped_path;
  if (path.starts_with("/")) path.remove_prefix(1);
  for (const Base& b : bases) {
    std::string_view rest = path;
    if (!b.Prefix.empty()) {
      if (rest.size() <= b.Prefix.size() || !rest.starts_with(b.Prefix) || rest[b.Prefix.size()] != '/') continue;
      rest.remove_prefix(b.Prefix.size() + 1);
    }
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    bool preview = false;
    if (rest.ends_with("+")) {
      rest.remove_suffix(1);
      preview = true;
    } else if (rest.size() >= 3 && base::ToLower(rest.substr(rest.size() - 3)) == "%2b") {
      rest.remove_suffix(3);
      preview = true;
    }
    if (rest.empty()) continue;
    return Visit{b, std::string(rest), preview};
  }
  return std::nullopt;
}

http::Middleware HostSplit(std::shared_ptr<const Snapshot> snap, VisitHandler visit) {
  return [snap = std::move(snap), visit = std::move(visit)](http::Handler next) -> http::Handler {
    return [snap, visit, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto routes = snap->Load();
      auto it = routes->dedicated.find(requestHost(r));
      if (it == routes->dedicated.end() || r.url.path == kHealthPath) return next(w, r);
      if (!getOrHead(r)) {
        w.Header().Set("Allow", "GET, HEAD");
        http::Error(w, "Method Not Allowed", 405);
        return;
      }
      if (auto v = match(it->second, r.url.EscapedPath())) return visit(w, r, *v);
      http::Error(w, "404 page not found", 404);
    };
  };
}

http::Middleware OwnAddress(std::shared_ptr<const Snapshot> snap, VisitHandler visit) {
  return [snap = std::move(snap), visit = std::move(visit)](http::Handler next) -> http::Handler {
    return [snap, visit, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto routes = snap->Load();
      if (!routes->own.empty() && getOrHead(r)) {
        if (auto v = match(routes->own, r.url.EscapedPath())) return visit(w, r, *v);
      }
      next(w, r);
    };
  };
}

}  // namespace tavmo::shortlink
