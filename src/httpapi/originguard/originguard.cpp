#include "httpapi/originguard/originguard.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "edge/clientip/clientip.h"
#include "lib/crypto/hash.h"
#include "lib/http/cookie.h"
#include "lib/http/parser.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::originguard {

namespace {

constexpr auto kRecordEvery = std::chrono::seconds(60);
constexpr size_t kMaxSeen = 1024;

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "https") return ":443";
  if (scheme == "http") return ":80";
  return "";
}

// Host with the default port of scheme cut off when it ends with it.
std::string_view WithoutDefaultPort(std::string_view host, std::string_view scheme) {
  std::string_view port = DefaultPort(scheme);
  if (!port.empty() && host.ends_with(port)) host.remove_suffix(port.size());
  return host;
}

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "TRACE" || m == "OPTIONS"; }

// The source origin: Origin, else scheme and host of Referer.
std::string SourceOrigin(const http::Request& r) {
  std::string origin = base::ToLower(base::TrimSpace(r.header.Get("Origin")));
  if (!origin.empty()) return origin;
  std::string referer(base::TrimSpace(r.header.Get("Referer")));
  if (referer.empty()) return "";
  auto u = base::ParseURL(referer);
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return base::ToLower(u->scheme) + "://" + u->host;
}

bool SameHost(const std::string& origin, std::string_view request_host) {
  auto u = base::ParseURL(origin);
  if (!u || u->host.empty() || request_host.empty()) return false;
  return base::EqualFold(WithoutDefaultPort(u->host, u->scheme), WithoutDefaultPort(request_host, u->scheme));
}

bool ExplicitCredential(const http::Request& r, bool websocket) {
  std::string auth = r.header.Get("Authorization");
  if (auth.starts_with("Bearer ") && !base::TrimSpace(std::string_view(auth).substr(7)).empty()) return true;
  if (!base::TrimSpace(r.header.Get("X-Tavmo-Token")).empty()) return true;
  if (websocket) {
    base::Values query = r.url.Query();
    const auto* tickets = query.All("ticket");
    if (tickets != nullptr && !tickets->empty() && !tickets->front().empty()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> Canonical(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  auto u = base::ParseURL(t);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  return u->scheme + "://" + std::string(WithoutDefaultPort(u->host, u->scheme));
}

Guard::Guard(Config cfg) : cfg_(std::move(cfg)) {
  if (auto s = Canonical(cfg_.Self)) self_ = *s;
  for (const auto& e : cfg_.Untrusted) {
    if (auto c = Canonical(e)) untrusted_.insert(*c);
  }
  for (const auto& raw : cfg_.Trusted) {
    std::string e = base::ToLower(base::TrimSpace(raw));
    if (e.empty() || e == "*") continue;
    if (std::count(e.begin(), e.end(), '*') == 1) {
      size_t star = e.find('*');
      wild_.push_back({e.substr(0, star), e.substr(star + 1)});
      continue;
    }
    exact_.insert(e);
    if (auto c = Canonical(e)) exact_.insert(*c);
  }
  for (const auto& raw : cfg_.Exempt) {
    std::string e(base::TrimRight(base::TrimSpace(raw), "/"));
    if (!e.empty()) exempt_.push_back(std::move(e));
  }
  now_ = cfg_.Now ? cfg_.Now : std::function<base::Time()>(base::Now);
}

std::shared_ptr<Guard> Guard::New(Config cfg) { return std::make_shared<Guard>(std::move(cfg)); }

bool Guard::Trusted(const std::string& origin) const {
  if (origin.empty() || origin == "null") return false;
  auto canon = Canonical(origin);
  if (untrusted_.contains(origin) || (canon && untrusted_.contains(*canon))) return false;
  if (exact_.contains(origin)) return true;
  if (canon && ((!self_.empty() && *canon == self_) || exact_.contains(*canon))) return true;
  for (const auto& w : wild_) {
    if (origin.size() >= w.prefix.size() + w.suffix.size() && origin.starts_with(w.prefix) &&
        origin.ends_with(w.suffix)) {
      return true;
    }
  }
  return false;
}

Verdict Guard::Judge(const http::Request& r) const {
  // The WebSocket endpoint reads Upgrade as a token list: so does the guard.
  bool websocket = http::HasToken(r.header.Get("Upgrade"), "websocket");
  if (!websocket && SafeMethod(r.method)) return {};
  const std::string& path = r.url.path;
  for (const auto& p : exempt_) {
    if (path == p || (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/')) return {};
  }
  if (ExplicitCredential(r, websocket)) return {};

  std::string site = base::ToLower(base::TrimSpace(r.header.Get("Sec-Fetch-Site")));
  std::string origin = SourceOrigin(r);
  auto refuse = [&](std::string reason) { return Verdict{true, std::move(reason), site, origin}; };
  if (!site.empty()) {
    if (site == "none" || site == "same-origin" || Trusted(origin)) return {};
    return refuse(site == "same-site" ? "same-site" : "cross-site");
  }
  if (!origin.empty()) {
    if (origin == "null") return refuse("null-origin");
    if (SameHost(origin, r.host) || Trusted(origin)) return {};
    return refuse("foreign-origin");
  }
  return {};
}

bool Guard::Allow(const std::string& key) {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end() && now - it->second < kRecordEvery) return false;
  if (seen_.size() >= kMaxSeen) seen_.clear();
  seen_[key] = now;
  return true;
}

void Guard::Record(const http::Request& r, const Verdict& v) {
  std::optional<int64_t> user;
  if (cfg_.Store && !cfg_.SessionCookie.empty()) {
    auto cookies = http::ReadCookies(r.header, cfg_.SessionCookie);
    if (!cookies.empty() && !cookies.front().value.empty()) {
      // The catalogue keys sessions by the token's SHA-256.
      auto session = cfg_.Store->GetSessionByToken(r.Context(), crypto::Sha256Hex(cookies.front().value));
      if (session) user = session->UserID;
    }
  }
  std::string key = user ? fmt::format("user|{}|{}", *user, v.reason) : "anon|" + v.reason;
  base::Logger log = base::DefaultLogger();
  constexpr std::string_view kMsg = "refused a request sent from another origin";
  if (!Allow(key)) {
    log.Debug(kMsg, {{"method", r.method}, {"path", r.url.path}, {"origin", v.origin}, {"sec_fetch_site", v.site},
                     {"reason", v.reason}});
    return;
  }
  log.Warn(kMsg, {{"method", r.method}, {"path", r.url.path}, {"origin", v.origin}, {"sec_fetch_site", v.site},
                  {"reason", v.reason}});
  if (!user) return;
  nlohmann::ordered_json meta = {
      {"method", r.method}, {"path", r.url.path}, {"origin", v.origin}, {"sec_fetch_site", v.site}, {"reason", v.reason}};
  model::AuditEntry entry;
  entry.UserID = user;
  entry.Action = "auth.cross_origin_refused";
  entry.Metadata = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  entry.IP = clientip::Of(r);
  if (auto st = cfg_.Store->InsertAuditEntry(r.Context(), entry); !st) {
    log.Warn("could not write the audit row for a refused cross-origin request", {{"err", st.error()}});
  }
}

http::Handler Guard::Middleware(http::Handler next) {
  return [self = shared_from_this(), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    Verdict v = self->Judge(r);
    if (!v.refused) return next(w, r);
    self->Record(r, v);
    std::string lang = srvtext::Pick({srvtext::FromAcceptLanguage(r.header.Get("Accept-Language"))});
    std::string message = srvtext::Text(lang, "server.origin.refused");
    nlohmann::ordered_json body = {{"error", "cross_origin_refused"}, {"message", message}};
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(403);
    (void)w.Write(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  };
}

http::Middleware NewMiddleware(Config cfg) {
  auto g = Guard::New(std::move(cfg));
  return [g](http::Handler next) { return g->Middleware(std::move(next)); };
}

}  // namespace tavmo::originguard
