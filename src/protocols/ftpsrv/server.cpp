#include "protocols/ftpsrv/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <tuple>

#include "base/strings.h"
#include "content/space/space.h"
#include "edge/clientip/clientip.h"
#include "edge/srvtext/srvtext.h"
#include "lib/tcp/tcp.h"
#include "protocols/ftpsrv/internal.h"
#include "protocols/protocolauth/live.h"
#include "protocols/protocolauth/protocols.h"
#include "files/doorperm/doorperm.h"
#include "signin/auth/realm.h"
#include "signin/loginguard/loginguard.h"

namespace tavmo::ftpsrv {

namespace {

constexpr int kResolveTries = 24;

std::string quoteText(std::string_view s) { return base::Quote(s); }

}  // namespace

// ---- the passive address --------------------------------------------------------------

base::Result<std::string> passiveAddress(std::string_view public_host) {
  std::string host(base::TrimSpace(public_host));
  if (host.empty()) return std::string();
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
      return base::Fail(
          base::Errorf("ftpsrv: public host {} is IPv6; PASV can only advertise an IPv4 address", quoteText(host)));
    }
    // PASV replies carry the dotted form.
    char buf[INET_ADDRSTRLEN] = {0};
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return base::Fail(base::Errorf("ftpsrv: cannot resolve public host {}: {} (an IPv4 address is also accepted)",
                                   quoteText(host), ::gai_strerror(rc))
                          .WithSentinel(errPublicHostUnresolved));
  }
  std::string found;
  for (addrinfo* a = res; a != nullptr && found.empty(); a = a->ai_next) {
    char buf[INET_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      found = buf;
    } else if (a->ai_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&in6)) {
        std::memcpy(&v4, in6.s6_addr + 12, 4);
        ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        found = buf;
      }
    }
  }
  ::freeaddrinfo(res);
  if (found.empty()) {
    return base::Fail(
        base::Errorf("ftpsrv: public host {} has no IPv4 address; PASV cannot advertise an IPv6 one", quoteText(host)));
  }
  return found;
}

base::Result<std::string> driver::passiveHostWithRetry() {
  std::lock_guard lock(hostMu_);
  if (hostResolved_) return host_;
  for (int attempt = 1;; ++attempt) {
    auto got = passiveAddress(srv_.cfg.PublicHost);
    if (got) {
      host_ = std::move(*got);
      hostResolved_ = true;
      return host_;
    }
    if (!base::Is(got.error(), errPublicHostUnresolved) || attempt == kResolveTries) return got;
    srv_.cfg.Log.Warn("ftps: public host not resolvable yet, retrying", {{"host", srv_.cfg.PublicHost},
                                                                          {"attempt", static_cast<int64_t>(attempt)},
                                                                          {"of", static_cast<int64_t>(kResolveTries)},
                                                                          {"err", got.error()}});
    std::this_thread::sleep_for(srv_.cfg.ResolveRetry);
  }
}

// ---- the framework's callbacks -------------------------------------------------------------

base::Result<ftp::Settings> driver::GetSettings() {
  auto host = TRY(passiveHostWithRetry());
  ftp::Settings s;
  s.ListenAddr = srv_.cfg.Addr;
  s.PublicHost = host;
  s.Banner = srv_.cfg.Banner.empty() ? "tavmo" : srv_.cfg.Banner;
  s.PassivePortMin = srv_.cfg.PassivePortMin;
  s.PassivePortMax = srv_.cfg.PassivePortMax;
  s.IdleTimeout = srv_.cfg.IdleTimeout;
  s.TLS = srv_.cfg.AllowPlain ? ftp::TLSRequirement::Optional : ftp::TLSRequirement::Mandatory;
  return s;
}

std::string driver::ClientConnected(ftp::Client& c) {
  srv_.cfg.Log.Debug("ftps: client connected", {{"remote", c.RemoteAddr()}, {"client", c.ClientVersion()}});
  return srv_.cfg.Banner.empty() ? "tavmo" : srv_.cfg.Banner;
}

void driver::ClientDisconnected(ftp::Client& c) {
  srv_.cfg.Log.Debug("ftps: client disconnected", {{"remote", c.RemoteAddr()}});
  std::shared_ptr<protocolauth::LiveSession> s;
  base::CancelFunc end;
  {
    std::lock_guard lock(liveMu_);
    auto it = live_.find(c.ID());
    if (it != live_.end()) {
      s = std::move(it->second);
      live_.erase(it);
    }
    if (auto e = ends_.find(c.ID()); e != ends_.end()) {
      end = std::move(e->second);
      ends_.erase(e);
    }
  }
  if (end) end();
  if (s) s->Leave();
}

base::Status driver::PreAuthUser(ftp::Client& c, std::string_view) {
  return c.SetTLSRequirement(srv_.cfg.AllowPlain ? ftp::TLSRequirement::Optional : ftp::TLSRequirement::Mandatory);
}

base::Status driver::VerifyConnection(ftp::Client& c, std::string_view, std::string_view server_name) {
  std::string name(server_name);
  if (name.ends_with('.')) name.pop_back();
  name = base::ToLower(name);
  if (!name.empty()) c.SetExtra(serverName{name});
  return base::Ok();
}

base::Result<std::unique_ptr<ftp::FileSystem>> driver::AuthUser(ftp::Client& c, std::string_view user,
                                                                std::string_view password) {
  std::string remote = clientip::PeerOf(c.RemoteAddr());
  if (!c.HasTLSForControl() && !srv_.cfg.AllowPlain) {
    srv_.cfg.Log.Warn("ftps: refused a cleartext login attempt", {{"remote", remote}});
    return base::Fail(base::Error(errAuthFailed));
  }
  base::Context ctx = protocolauth::WithSource(base::Background(), protocolauth::kFTP, remote);
  std::any extra = c.Extra();
  if (const auto* sn = std::any_cast<serverName>(&extra); sn && !sn->name.empty()) {
    ctx = auth::WithLoginHost(ctx, sn->name);
  }
  auto& res = *srv_.cfg.Auth;
  auto p = res.Any(ctx, user, password);
  if (!p) {
    // A locked account is told so, as the other doors tell it.
    if (const auto* t = base::As<protocolauth::ThrottledError>(p.error())) {
      return base::Fail(base::Error(loginguard::LockedText(srvtext::Pick({}), t->Verdict.Scope, t->Verdict.RetryAfter))
                            .WithSentinel(ftp::ErrToldRefusal));
    }
    if (base::Is(p.error(), protocolauth::ErrUnavailable)) {
      return base::Fail(base::Error("the server cannot check sign-ins now; try again shortly")
                            .WithSentinel(ftp::ErrUnavailable));
    }
    return base::Fail(base::Error(errAuthFailed));
  }
  auto admitted = res.Admit(ctx, *p, protocolauth::kFTP);
  if (!admitted || !*admitted || !(*admitted)->User()) return base::Fail(base::Error(errAuthFailed));
  srv_.cfg.Log.Info("ftps: session", {{"user", user}, {"remote", remote}});
  TRY(c.SetTLSRequirement(c.HasTLSForControl() ? ftp::TLSRequirement::Mandatory : ftp::TLSRequirement::Optional));
  auto live = res.Enter(*admitted, protocolauth::kFTP.Live, remote, user, c.Closer());
  auto [cctx, end] = base::WithCancel(srv_.root);
  {
    std::lock_guard lock(liveMu_);
    live_[c.ID()] = std::move(live);
    if (auto old = ends_.find(c.ID()); old != ends_.end()) old->second();
    ends_[c.ID()] = std::move(end);
  }
  return std::unique_ptr<ftp::FileSystem>(std::make_unique<fs>(srv_, *admitted, std::move(cctx)));
}

// ---- the server -----------------------------------------------------------------------------

void applyDefaults(Config& cfg) {
  if (cfg.Addr.empty()) cfg.Addr = std::string(kDefaultAddr);
  if (cfg.MaxSpool <= 0) cfg.MaxSpool = kDefaultMaxSpool;
  if (cfg.IdleTimeout <= 0) cfg.IdleTimeout = kDefaultIdleTimeout;
  // Both ends reset together.
  if (cfg.PassivePortMin <= 0 || cfg.PassivePortMax <= 0 || cfg.PassivePortMax < cfg.PassivePortMin) {
    cfg.PassivePortMin = kDefaultPassiveMin;
    cfg.PassivePortMax = kDefaultPassiveMax;
  }
}

base::Result<std::unique_ptr<Server>> New(Config cfg) {
  if (!cfg.Enabled) return std::unique_ptr<Server>();
  TRY(protofs::Prepare(cfg, "ftpsrv", kDefaultMaxSpool));
  applyDefaults(cfg);
  auto s = std::make_shared<server>();
  std::tie(s->root, s->stop) = base::WithCancel(base::Background());
  s->syncer = callerfs::NewSyncer(cfg, protocolauth::kFTP.Origin);
  s->writes = std::make_unique<writepath::WriteGroup>(&s->syncer, writepath::StoreTx(cfg.Store));
  s->tls = TRY(tlsConfig(cfg, cfg.Log));
  s->cfg = std::move(cfg);
  s->drv = std::make_unique<driver>(*s);
  s->ftp = ftp::Server::New(*s->drv);
  if (s->cfg.AllowPlain) {
    s->cfg.Log.Warn(
        "ftps: plain FTP is allowed (ftps.allow_plain): a client that does not ask for TLS sends its password and "
        "its files in the clear");
  }
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::Server(std::shared_ptr<server> s) : s_(std::move(s)) {}

Server::~Server() { (void)Close(); }

std::string Server::Addr() const { return s_->ftp ? s_->ftp->Addr() : std::string(); }

base::Status Server::ListenAndServe() {
  if (auto st = s_->ftp->Listen(); !st) {
    return base::Fail(base::Wrapf(st.error(), "ftpsrv: listen {}", s_->cfg.Addr));
  }
  {
    std::lock_guard lock(s_->mu);
    s_->started = true;
  }
  s_->cfg.Log.Info("ftps: listening",
                   {{"addr", s_->ftp->Addr()},
                    {"passive", fmt::format("{}-{}", s_->cfg.PassivePortMin, s_->cfg.PassivePortMax)},
                    {"public_host", s_->cfg.PublicHost}});
  return s_->ftp->Serve();
}

base::Status Server::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return base::Ok();
    s_->closed = true;
  }
  // Storage calls in flight end with their clients' contexts.
  s_->stop();
  // Stopping a server that never listened only keeps it from starting.
  s_->ftp->Close();
  return base::Ok();
}

}  // namespace tavmo::ftpsrv
