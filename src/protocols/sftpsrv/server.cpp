#include "protocols/sftpsrv/server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <tuple>
#include <utility>

#include "content/space/space.h"
#include "edge/clientip/clientip.h"
#include "lib/sftp/server.h"
#include "lib/ssh/server.h"
#include "lib/tcp/tcp.h"
#include "protocols/protocolauth/live.h"
#include "protocols/protocolauth/protocols.h"
#include "files/doorperm/doorperm.h"
#include "protocols/sftpsrv/authorized_key.h"
#include "protocols/sftpsrv/escaping.h"
#include "protocols/sftpsrv/internal.h"

namespace tavmo::sftpsrv {

namespace {

// Replies held before the channel writes them out.
constexpr size_t kFlushAt = 1 << 20;

// One SFTP session on a channel: the escaping filter in front of the
// request server over the channel's own file system.
class sftpChannel final : public ssh::Channel {
 public:
  sftpChannel(std::shared_ptr<server> srv, std::shared_ptr<session> sess)
      : srv_(srv), sess_(sess), fs_(std::move(srv), std::move(sess)), rs_(fs_) {}

  base::Result<size_t> Feed(std::string_view in, std::string& out) override {
    size_t total = 0;
    while (out.size() < kFlushAt) {
      size_t used = 0;
      auto pkt = conn_.next(in.substr(total), used);
      if (!pkt) return base::Fail(pkt.error());
      if (used == 0) break;
      TRY(rs_.Handle(*pkt, out));
      total += used;
    }
    return total;
  }

  int Finish(const base::Status& why) override {
    // Uploads still open were never closed by the client: discarded.
    rs_.Close(why ? base::Error(base::kErrUnexpectedEOF) : why.error());
    if (!why) {
      srv_->log.Debug("sftp: session ended", {{"user", sess_->login}, {"err", why.error()}});
      return 1;
    }
    return 0;
  }

 private:
  std::shared_ptr<server> srv_;
  std::shared_ptr<session> sess_;
  fs fs_;
  escapingConn conn_;
  sftp::RequestServer rs_;
};

// The sign-in and channels of one connection.
class connHandler final : public ssh::Handler {
 public:
  connHandler(std::shared_ptr<server> srv, std::string remote, std::string host, std::string key)
      : srv_(std::move(srv)), remote_(std::move(remote)), host_(std::move(host)), banKey_(std::move(key)) {
    std::tie(ctx_, cancel_) = base::WithCancel(srv_->root);
  }
  ~connHandler() override {
    cancel_();
    if (sess_ && sess_->live) sess_->live->Leave();
  }

  bool Password(std::string_view login, std::string_view password) override {
    auto& auth = *srv_->cfg.Auth;
    base::Context ctx = protocolauth::WithSource(base::Background(), protocolauth::kSFTP, clientip::PeerOf(remote_));
    auto p = auth.Any(ctx, login, password);
    if (!p) {
      unjudged_ = base::Is(p.error(), protocolauth::ErrUnavailable);
      return false;
    }
    auto admitted = auth.Admit(base::Background(), *p, protocolauth::kSFTP);
    return admitted && grant(*admitted, login);
  }

  bool PublicKey(std::string_view login, std::string_view key, bool verified) override {
    if (!srv_->cfg.Store) return false;
    auto& auth = *srv_->cfg.Auth;
    auto p = auth.PublicKey(base::Background(), login, Fingerprint(key));
    if (!p) {
      unjudged_ = base::Is(p.error(), protocolauth::ErrUnavailable);
      return false;
    }
    auto admitted = auth.Admit(base::Background(), *p, protocolauth::kSFTP);
    if (!admitted || !*admitted || !(*admitted)->User()) return false;
    // Asking whether a key would do grants nothing; only a signature does.
    if (!verified) return true;
    return grant(*admitted, login);
  }

  // A refused sign-in counts against the source at once, before the
  // refusal goes out: a client told no may come back before this
  // connection has ended here. One count a connection.
  std::string Unjudged() override {
    if (!unjudged_) return "";
    unjudged_ = false;
    return "the server cannot check sign-ins now; try again shortly";
  }

  void AuthFailed(std::string_view login, std::string_view method) override {
    srv_->log.Debug("sftp: auth failed", {{"user", login}, {"method", method}, {"remote", remote_}});
    if (!counted_) srv_->bans.fail(banKey_);
    counted_ = true;
  }
  bool Counted() const { return counted_; }

  void Established(const ssh::ConnInfo& info) override {
    srv_->bans.ok(banKey_);
    counted_ = false;
    if (!sess_) {
      srv_->log.Error("sftp: authenticated session without a principal", {{"remote", host_}});
      info.Cut();
      return;
    }
    srv_->log.Info("sftp: session", {{"user", sess_->login}, {"remote", host_}, {"client", info.ClientVersion}});
    sess_->live = srv_->cfg.Auth->Enter(sess_->principal, protocolauth::kSFTP.Live, host_, sess_->login, info.Cut);
  }

  std::unique_ptr<ssh::Channel> Subsystem(std::string_view name) override {
    if (name != "sftp" || !sess_) return nullptr;
    return std::make_unique<sftpChannel>(srv_, sess_);
  }

 private:
  bool grant(const protocolauth::PrincipalPtr& p, std::string_view login) {
    if (!p || !p->User()) return false;
    sess_ = std::make_shared<session>();
    sess_->ctx = ctx_;
    sess_->principal = p;
    sess_->login = std::string(login);
    return true;
  }

  std::shared_ptr<server> srv_;
  std::string remote_;
  std::string host_;
  std::string banKey_;
  bool unjudged_ = false;
  std::shared_ptr<session> sess_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool counted_ = false;  // this connection's failure is on the ban list
};

void handleConn(const std::shared_ptr<server>& srv, tcp::Accepted a) {
  std::string key = banKey(a.Host);
  if (srv->bans.banned(key)) {
    srv->log.Debug("sftp: refused a banned source", {{"remote", a.Host}});
    ::close(a.FD);
    return;
  }
  connHandler h(srv, a.Remote, a.Host, key);
  auto st = srv->ssh->Serve(a.FD, a.Remote, h);
  if (!st) {
    if (!h.Counted()) srv->bans.fail(key);
    srv->log.Debug("sftp: handshake failed", {{"remote", a.Host}, {"err", st.error()}});
  }
}

}  // namespace

// ---- ban list ----------------------------------------------------------------------

std::string banKey(std::string_view host) {
  std::string h(host);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1 || IN6_IS_ADDR_V4MAPPED(&a6)) return h;
  std::memset(a6.s6_addr + 8, 0, 8);
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return std::string(buf) + "/64";
}

bool banList::banned(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = fails_.find(host);
  if (it == fails_.end()) return false;
  if (it->second.until < now()) {
    fails_.erase(it);
    return false;
  }
  return it->second.n >= kBanAfter;
}

void banList::fail(const std::string& host) {
  std::lock_guard lock(mu_);
  base::Time t = now();
  auto [it, fresh] = fails_.try_emplace(host);
  if (fresh || it->second.until < t) it->second = banEntry{};
  it->second.n++;
  it->second.until = t + kWindow;
  if (fails_.size() > kSweepAbove) {
    std::erase_if(fails_, [&](const auto& kv) { return kv.second.until < t; });
  }
}

void banList::ok(const std::string& host) {
  std::lock_guard lock(mu_);
  fails_.erase(host);
}

size_t banList::size() {
  std::lock_guard lock(mu_);
  return fails_.size();
}

// ---- the server ----------------------------------------------------------------------

base::Result<std::unique_ptr<Server>> New(Config cfg) {
  if (!cfg.Enabled) return std::unique_ptr<Server>();
  TRY(protofs::Prepare(cfg, "sftpsrv", kDefaultMaxSpool));
  if (cfg.Addr.empty()) cfg.Addr = std::string(kDefaultAddr);

  auto s = std::make_shared<server>();
  std::tie(s->root, s->stop) = base::WithCancel(base::Background());
  s->syncer = callerfs::NewSyncer(cfg, protocolauth::kSFTP.Origin);
  s->writes = std::make_unique<writepath::WriteGroup>(&s->syncer, writepath::StoreTx(cfg.Store));

  auto keys = TRY(hostKeys(cfg.HostKeyDir, s->log));
  ssh::Options o;
  o.Version = "tavmo";
  o.HostKeys = std::move(keys);
  if (!cfg.Banner.empty()) o.Banner = cfg.Banner + "\n";
  o.MaxAuthTries = 6;
  o.HandshakeTimeout = base::seconds(120);
  o.IdleTimeout = cfg.IdleTimeout;
  s->ssh = TRY(ssh::Server::New(std::move(o)));
  s->cfg = std::move(cfg);
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::Server(std::shared_ptr<server> s) : s_(std::move(s)) {}

Server::~Server() { (void)Close(); }

std::string Server::Addr() const {
  std::lock_guard lock(s_->mu);
  return s_->ln ? s_->ln->Addr() : std::string();
}

base::Status Server::ListenAndServe() {
  auto ln = tcp::Listener::Listen(s_->cfg.Addr);
  if (!ln) return base::Fail(base::Wrapf(ln.error(), "sftpsrv: listen {}", s_->cfg.Addr));
  tcp::Listener* l = ln->get();
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return base::Ok();
    s_->ln = std::move(*ln);
  }
  s_->log.Info("sftp: listening", {{"addr", l->Addr()}});
  s_->conns.AcceptLoop(
      *l,
      [&] {
        std::lock_guard lock(s_->mu);
        return s_->closed;
      },
      [s = s_](tcp::Accepted a) { handleConn(s, std::move(a)); });
  return base::Ok();
}

base::Status Server::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return base::Ok();
    s_->closed = true;
    if (s_->ln) s_->ln->Close();
  }
  // Storage calls in flight end with their connections' contexts.
  s_->stop();
  s_->ssh->Shutdown();
  s_->conns.Drain();
  return base::Ok();
}

}  // namespace tavmo::sftpsrv
