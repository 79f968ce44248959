#include "protocols/protocolauth/live.h"
#include "catalogue/db/store.h"

#include "signin/auth/auth.h"

namespace tavmo::protocolauth {

LiveSession::LiveSession(uint64_t id, PrincipalPtr p, std::weak_ptr<Resolver> res, std::string protocol,
                         std::string remote, std::string login, base::Time since, std::function<void()> closer)
    : Protocol(std::move(protocol)),
      Remote(std::move(remote)),
      Login(std::move(login)),
      Since(since),
      id_(id),
      principal_(std::move(p)),
      res_(std::move(res)),
      closer_(std::move(closer)) {}

void LiveSession::Leave() {
  if (auto r = res_.lock()) r->leave(id_);
}

std::shared_ptr<LiveSession> Resolver::Enter(PrincipalPtr p, std::string_view protocol, std::string_view remote,
                                             std::string_view login, std::function<void()> closer) {
  if (!p) return nullptr;
  uint64_t id = nextLive_.fetch_add(1) + 1;
  std::shared_ptr<LiveSession> s(new LiveSession(id, std::move(p), weak_from_this(), std::string(protocol),
                                                 std::string(remote), std::string(login), now(), std::move(closer)));
  std::lock_guard lock(mu_);
  live_[id] = s;
  return s;
}

void Resolver::leave(uint64_t id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

std::vector<LiveInfo> Resolver::Live() {
  std::lock_guard lock(mu_);
  std::vector<LiveInfo> out;
  out.reserve(live_.size());
  for (const auto& [id, s] : live_) {
    auto user = s->principal_->User();
    out.push_back(LiveInfo{s->Protocol, s->Remote, s->Login, user ? user->ID : 0, s->Since, s->Revoked()});
  }
  return out;
}

void Resolver::cutSession(LiveSession& s, std::string_view reason) {
  s.revoked_.store(true);
  std::call_once(s.once_, [&] {
    log_.Info("protocolauth: live session revoked", {{"protocol", s.Protocol},
                                                      {"user", s.Login},
                                                      {"remote", s.Remote},
                                                      {"reason", std::string(reason)}});
    if (s.closer_) closers_.Go("protocolauth-close", s.closer_);
  });
}

namespace {

bool holdsCredential(const Principal& p, CredKind kind, int64_t id) {
  switch (kind) {
    case CredUser: {
      auto u = p.User();
      return u && u->ID == id;
    }
    case CredToken: return p.Token && p.Token->ID == id;
    case CredAccessKey: return p.AccessKey && p.AccessKey->ID == id;
    case CredSSHKey: return p.SSHKey && p.SSHKey->ID == id;
    case CredExport: return p.Export && p.Export->ID == id;
  }
  return false;
}

}  // namespace

int Resolver::Kick(CredKind kind, int64_t id) {
  std::vector<std::shared_ptr<LiveSession>> hit;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, s] : live_) {
      if (s->principal_ && holdsCredential(*s->principal_, kind, id)) hit.push_back(s);
    }
  }
  for (const auto& s : hit) cutSession(*s, "credential revoked");
  // A cached password of the account must not sign in again either.
  if (kind == CredUser) Forget();
  return static_cast<int>(hit.size());
}

int Resolver::Sweep(const base::Context& ctx) {
  std::vector<std::shared_ptr<LiveSession>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : live_) all.push_back(s);
  }
  int cut = 0;
  for (const auto& s : all) {
    if (s->Revoked() || !s->principal_) continue;
    if (auto st = Recheck(ctx, *s->principal_); !st) {
      cutSession(*s, st.error().message());
      cut++;
    } else {
      // Changed grants and permissions reach live connections within a tick.
      s->principal_->ForgetACL();
    }
  }
  return cut;
}

void Resolver::RunRevalidator(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = base::seconds(30);
  while (!ctx.WaitFor(interval)) Sweep(ctx);
}

base::Status Resolver::Recheck(const base::Context& ctx, Principal& p) {
  auto user = p.User();
  if (!user || !cfg_.Store) return base::Fail(ErrUnauthorized);
  auto account = cfg_.Store->GetUser(ctx, user->ID);
  if (!account) return base::Fail(ErrUnauthorized);
  if (!auth::LoginBlockReason(ctx, cfg_.Store.get(), cfg_.MultiTenant, &*account).empty()) {
    return base::Fail(ErrUnauthorized);
  }
  bool byPassword = !p.Token && !p.AccessKey && !p.SSHKey && !p.Export;
  if (byPassword && account->TOTPEnabled) return base::Fail(ErrUnauthorized);
  // A password changed since the sign-in ends it, wherever it was changed.
  if (byPassword && !p.SignedHash.empty() && account->PasswordHash != p.SignedHash) {
    return base::Fail(ErrUnauthorized);
  }
  base::Time t = now();
  if (p.Token) {
    auto tok = cfg_.Store->GetAPITokenByID(ctx, p.Token->ID);
    if (!tok || (tok->ExpiresAt && *tok->ExpiresAt < t) || tok->Scopes != p.Token->Scopes) {
      return base::Fail(ErrUnauthorized);
    }
  }
  if (p.AccessKey) {
    auto k = cfg_.Store->GetS3AccessKeyByID(ctx, p.AccessKey->ID);
    if (!k || !k->Usable(t)) return base::Fail(ErrUnauthorized);
  }
  if (p.SSHKey) {
    auto k = cfg_.Store->GetSSHPublicKeyByID(ctx, p.SSHKey->ID);
    if (!k || !k->Usable()) return base::Fail(ErrUnauthorized);
  }
  if (p.Export) {
    auto e = cfg_.Store->GetNFSExportByID(ctx, p.Export->ID);
    if (!e || !e->Usable(t)) return base::Fail(ErrUnauthorized);
  }
  p.SetUser(std::move(*account));
  return base::Ok();
}

}  // namespace tavmo::protocolauth
