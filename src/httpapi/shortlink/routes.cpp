#include <unicode/uidna.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/strings.h"
#include "edge/clientip/addr.h"
#include "lib/http/answers.h"
#include "httpapi/shortlink/shortlink.h"

namespace tavmo::shortlink {
namespace {

constexpr std::string_view kHealthPath = "/healthz";

// ^[a-z0-9][a-z0-9-]{0,31}$
bool segmentOK(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '-'; });
}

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

// The UTS #46 lookup form of a name (STD3 rules, hyphen and joiner checks),
// without the DNS length checks.
std::optional<std::string> toASCII(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(std::max<size_t>(name.size() * 4 + 16, 64), '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<size_t>(n) + 1);
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t lengthErrors =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if ((info.errors & ~lengthErrors) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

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

base::Result<std::string> CheckHost(std::string_view host) {
  std::string_view h = base::Trim(base::TrimSpace(host), ".");
  if (h.empty() || clientip::ParseAddr(h) || h.find_first_of("/:@ ?#") != std::string_view::npos) {
    return base::Fail(base::Error(kErrHostInvalid));
  }
  auto ascii = toASCII(h);
  if (!ascii) return base::Fail(base::Error(kErrHostInvalid));
  std::string out = base::ToLower(*ascii);
  if (out.size() > 253 || out.find('.') == std::string::npos) return base::Fail(base::Error(kErrHostInvalid));
  return out;
}

base::Result<std::string> CheckPrefix(std::string_view prefix, bool own_host,
                                      const std::function<bool(std::string_view)>& reserved) {
  std::string p = base::ToLower(base::Trim(base::TrimSpace(prefix), "/"));
  if (p.empty()) {
    if (own_host) return base::Fail(base::Error(kErrPrefixRequired));
    return p;
  }
  std::vector<std::string> segs = base::Split(p, "/");
  if (segs.size() > 3) return base::Fail(base::Error(kErrPrefixInvalid));
  for (const std::string& s : segs) {
    if (!segmentOK(s)) return base::Fail(base::Error(kErrPrefixInvalid));
  }
  if (own_host && reserved && reserved(segs[0])) return base::Fail(base::Error(kErrPrefixReserved));
  return p;
}

}  // namespace tavmo::shortlink
