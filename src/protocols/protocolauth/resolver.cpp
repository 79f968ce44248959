#include <chrono>

#include "base/strings.h"
#include "catalogue/identity/identity.h"
#include "edge/clientip/clientip.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "protocols/protocolauth/live.h"
#include "protocols/protocolauth/protocolauth.h"

#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "signin/auth/auth.h"
#include "signin/auth/drivers/apitoken/apitoken.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/realm.h"
#include "signin/auth/scope.h"
#include "signin/auth/token_admission.h"
#include "signin/auth/token_guards.h"
#include "kit/tenant/realm.h"

namespace tavmo::protocolauth {
namespace {

const base::ValueKey<std::string> kDoorKey{"protocolauth.door"};

// Cached entries past this many make the whole cache start over.
constexpr size_t kMaxCachedCredentials = 4096;

// Marks a refusal of an account whose credentials were right but which
// may not sign in: it never counts as a failed attempt.
struct refusedMark {};
// Marks a check that could not be made (a store or provider fault): it
// neither counts as a failure nor as a success.
struct undecidedMark {};

base::Error refused(const base::Error& err) {
  return base::Error(err.message()).WithSentinel(ErrUnauthorized).WithPayload(refusedMark{});
}
base::Error undecided() { return base::Error(ErrUnauthorized).WithPayload(undecidedMark{}); }
base::Error unauthorized() { return base::Error(ErrUnauthorized); }

}  // namespace

base::Error Throttled(const loginguard::Verdict& v) {
  auto wait = std::chrono::round<std::chrono::seconds>(v.RetryAfter);
  return base::Errorf("protocolauth: too many failed attempts ({} lock, {} left)", v.Scope,
                      base::FormatDuration(wait))
      .WithSentinel(ErrUnauthorized)
      .WithPayload(ThrottledError{v});
}

base::Context WithSource(const base::Context& ctx, std::string_view door, std::string_view client_addr) {
  base::Context out = clientip::WithIP(ctx, std::string(client_addr));
  return base::WithValue(out, kDoorKey, std::string(door));
}

// ---- the resolver ------------------------------------------------------------------

std::shared_ptr<Resolver> Resolver::New(Config cfg) { return std::shared_ptr<Resolver>(new Resolver(std::move(cfg))); }

Resolver::Resolver(Config cfg) : cfg_(std::move(cfg)), log_(base::DefaultLogger()) {
  // The cache keys on an HMAC under a key that lives only in this process,
  // so what it holds says nothing about any password outside it.
  auto key = crypto::RandomBytes(32);
  if (key) {
    cacheKey_ = std::make_unique<crypto::KeyedHmacSha256>(*key);
    crypto::Cleanse(*key);
  } else {
    log_.Warn("protocolauth: no random key for the credential cache; the cache is off", {{"err", key.error()}});
    cfg_.CacheTTL = base::Duration::zero();
  }
}

Resolver::~Resolver() { closers_.Wait(); }

base::Time Resolver::now() const { return cfg_.Now ? cfg_.Now() : base::Now(); }

base::Context Resolver::realmOf(const base::Context& ctx, std::string& login, std::optional<base::Error>& err) const {
  if (!cfg_.MultiTenant || !cfg_.Store) return ctx;
  tenant::SplitLoginResult split = tenant::SplitLogin(login);
  auth::StoreRealms<db::Store> realms(*cfg_.Store);
  auto res = auth::ResolveLoginRealm(ctx, realms, split.realm, split.found, auth::LoginHostFrom(ctx),
                                     cfg_.EmailToken);
  err = res.Err;
  login = split.login;
  return res.Realm ? auth::WithLoginRealm(ctx, res.Realm) : ctx;
}

loginguard::Attempt Resolver::attempt(const base::Context& ctx, std::string_view login,
                                      const std::string& guard_name) const {
  loginguard::Attempt a;
  if (!guard_name.empty()) {
    a.Identifier = guard_name;
  } else {
    a.Identifier = cfg_.Guard ? cfg_.Guard->Account(ctx, login) : std::string(login);
  }
  if (auto realm = auth::LoginRealmFrom(ctx)) a.Realm = realm->CounterRealm();
  a.IP = clientip::FromContext(ctx);
  if (const std::string* door = base::Value(ctx, kDoorKey)) a.Protocol = *door;
  return a;
}

base::Result<PrincipalPtr> Resolver::Password(const base::Context& ctx, std::string_view login,
                                              std::string_view password) {
  return signIn(ctx, login, password, false);
}

base::Result<PrincipalPtr> Resolver::Any(const base::Context& ctx, std::string_view login, std::string_view secret) {
  return signIn(ctx, login, secret, true);
}

base::Result<PrincipalPtr> Resolver::signIn(const base::Context& ctx, std::string_view login, std::string_view secret,
                                            bool token_fallback) {
  std::string name(login);
  std::optional<base::Error> realmErr;
  base::Context rctx = realmOf(ctx, name, realmErr);
  // Credentials verified a short while ago give the guard's name of their
  // account without looking it up again; the guard still judges them.
  const std::string norm = identity::Normalize(name);
  const std::string key = realmErr || norm.empty() || secret.empty() ? std::string() : cacheKey(rctx, norm, secret);
  loginguard::Attempt a = attempt(rctx, name, guardNameOf(key));
  loginguard::Guard* guard = cfg_.Guard.get();
  if (guard != nullptr) {
    loginguard::Verdict v = guard->Check(rctx, a);
    if (v.Blocked) return base::Fail(Throttled(v));
  }
  // Every attempt that passed the guard reports back exactly once.
  auto release = [&] {
    if (guard != nullptr) guard->Release(a);
  };
  auto failed = [&]() -> base::Error {
    if (guard == nullptr) return unauthorized();
    loginguard::Outcome out = guard->Failed(rctx, a, "invalid_credentials");
    if (!out.Locked) return unauthorized();
    loginguard::Verdict v;
    v.Blocked = true;
    v.Scope = out.Scope;
    v.RetryAfter = out.RetryAfter;
    return Throttled(v);
  };

  if (realmErr) {
    if (base::Is(*realmErr, auth::ErrRealmUnknown) || base::Is(*realmErr, auth::ErrRealmConflict)) {
      log_.Debug("protocolauth: sign-in refused", {{"reason", realmErr->message()}, {"realm", a.Realm}});
      return base::Fail(failed());
    }
    log_.Warn("protocolauth: could not tell which tenant the sign-in is for", {{"err", *realmErr}});
    release();
    return base::Fail(unauthorized());
  }

  auto res = password(rctx, norm, secret, key);
  if (res) {
    if (res->verifiedNow && guard != nullptr) {
      guard->Succeeded(rctx, a);
    } else {
      release();
    }
    keepGuardName(key, a.Identifier);
    return std::move(res->principal);
  }
  if (res.error().payload<refusedMark>() != nullptr) {
    release();
    return base::Fail(unauthorized());
  }
  if (token_fallback) {
    if (auto t = token(rctx, name, secret)) {
      release();
      return t;
    }
  }
  if (res.error().payload<undecidedMark>() != nullptr) {
    release();
    return base::Fail(base::Error(ErrUnavailable));
  }
  return base::Fail(failed());
}

base::Result<Resolver::checked> Resolver::password(const base::Context& ctx, std::string_view norm,
                                                   std::string_view password, const std::string& key) {
  if (norm.empty() || password.empty() || !cfg_.Store) return base::Fail(unauthorized());
  base::Error refusal(ErrUnauthorized);
  if (auto hit = cached(ctx, key, norm, refusal)) return checked{std::move(*hit), false};
  if (refusal.payload<refusedMark>() != nullptr) return base::Fail(refusal);

  identity::ClaimerOf<db::UsersStore> lookup(*cfg_.Store);
  std::optional<model::User> found;
  if (auto acc = auth::ResolveAccount(ctx, lookup, norm)) {
    found = std::move(*acc);
  } else if (auth::OutageOf(acc.error())) {
    // The catalogue could not be asked: nothing was judged.
    return base::Fail(undecided());
  }
  if (found) {
    // Accounts that sign in with a second factor use an API token here.
    if (found->TOTPEnabled) {
      crypto::BcryptVerifyDummy(password);
      return base::Fail(unauthorized());
    }
    auto pending = auth::TwoFactorPending(ctx, cfg_.Store, &*found);
    if (!pending) {
      log_.Warn("protocolauth: could not tell whether the account owes a second factor",
                {{"user_id", found->ID}, {"err", pending.error()}});
      return base::Fail(undecided());
    }
    if (*pending) {
      crypto::BcryptVerifyDummy(password);
      return base::Fail(unauthorized());
    }
    if (!found->PasswordHash.empty() && crypto::BcryptVerify(found->PasswordHash, password)) {
      return verified(*found, key, false, ctx);
    }
    if (found->PasswordHash.empty() && !cfg_.Directory) crypto::BcryptVerifyDummy(password);
  } else if (!cfg_.Directory) {
    // The same work as a real check, so the answer time tells nothing.
    crypto::BcryptVerifyDummy(password);
  }
  return viaDirectory(ctx, found, norm, password, key);
}

base::Result<Resolver::checked> Resolver::viaDirectory(const base::Context& ctx,
                                                       const std::optional<model::User>& found,
                                                       std::string_view login, std::string_view password,
                                                       const std::string& key) {
  if (!cfg_.Directory) return base::Fail(unauthorized());
  std::string identifier = found && !found->Email.empty() ? found->Email : std::string(login);
  auto u = cfg_.Directory->VerifyPassword(ctx, identifier, password);
  if (!u) {
    // A person the directory knows by this password whose account may not
    // sign in here (a group that is not allowed) did not guess wrong.
    if (!auth::SSOReason(u.error()).empty()) return base::Fail(refused(u.error()));
    if (base::Is(u.error(), auth::ErrUnauthorized)) return base::Fail(unauthorized());
    if (auth::OutageOf(u.error())) return base::Fail(undecided());
    log_.Warn("protocolauth: directory could not judge the credentials",
              {{"identifier", identifier}, {"err", u.error()}});
    if (base::Is(u.error(), auth::ErrProviderBusy)) return base::Fail(undecided());
    return base::Fail(unauthorized());
  }
  if (u->TOTPEnabled) return base::Fail(unauthorized());
  if (!auth::LoginRealmAdmits(ctx, &*u)) {
    auto realm = auth::LoginRealmFrom(ctx);
    log_.Warn("protocolauth: the directory's account is not in the realm the sign-in was for",
              {{"user_id", u->ID}, {"realm", realm ? realm->CounterRealm() : std::string()}});
    return base::Fail(unauthorized());
  }
  return verified(*u, key, true, ctx);
}

base::Result<Resolver::checked> Resolver::verified(const model::User& account, const std::string& cache_key,
                                                   bool directory, const base::Context& ctx) {
  remember(ctx, cache_key, account, directory);
  auto p = principal(ctx, account, nullptr);
  if (!p) return base::Fail(refused(p.error()));
  if (!directory) (*p)->SignedHash = account.PasswordHash;
  return checked{std::move(*p), true};
}

base::Result<PrincipalPtr> Resolver::Token(const base::Context& ctx, std::string_view login,
                                           std::string_view secret) {
  std::string name(login);
  std::optional<base::Error> realmErr;
  base::Context rctx = realmOf(ctx, name, realmErr);
  if (realmErr) return base::Fail(unauthorized());
  return token(rctx, name, secret);
}

base::Result<PrincipalPtr> Resolver::token(const base::Context& ctx, std::string_view login,
                                           std::string_view secret) {
  std::string_view s = base::TrimSpace(secret);
  if (s.empty() || !cfg_.Store) return base::Fail(unauthorized());
  auto t = cfg_.Store->GetAPITokenByHash(ctx, auth::apitoken::HashToken(s));
  if (!t || (t->ExpiresAt && *t->ExpiresAt < now())) return base::Fail(unauthorized());
  std::optional<confine::Root> root = confine::RootOfToken(&*t);
  if (root && cfg_.Confine == ConfineRefuse) return base::Fail(unauthorized());
  auto account = cfg_.Store->GetUser(ctx, t->UserID);
  if (!account) return base::Fail(unauthorized());
  if (auto realm = auth::LoginRealmFrom(ctx); realm && realm->Named && !realm->Admits(&*account)) {
    return base::Fail(unauthorized());
  }
  if (!base::TrimSpace(login).empty() && !namesAccount(ctx, *account, login)) return base::Fail(unauthorized());
  (void)cfg_.Store->TouchAPIToken(ctx, t->ID);
  PrincipalPtr p = TRY(principal(ctx, *account, &*t));
  if (root) p->Confine = *root;
  return p;
}

base::Result<PrincipalPtr> Resolver::PublicKey(const base::Context& ctx, std::string_view login,
                                               std::string_view fingerprint) {
  std::string name(login);
  std::optional<base::Error> realmErr;
  base::Context rctx = realmOf(ctx, name, realmErr);
  if (realmErr || !cfg_.Store) return base::Fail(unauthorized());
  std::string_view fp = base::TrimSpace(fingerprint);
  if (fp.empty()) return base::Fail(unauthorized());
  auto key = cfg_.Store->GetSSHPublicKey(rctx, fp);
  if (!key && db::IsUnreachable(key.error())) return base::Fail(ErrUnavailable);
  if (!key || !key->Usable()) return base::Fail(unauthorized());
  auto account = cfg_.Store->GetUser(rctx, key->UserID);
  if (!account && db::IsUnreachable(account.error())) return base::Fail(ErrUnavailable);
  if (!account) return base::Fail(unauthorized());
  if (auto realm = auth::LoginRealmFrom(rctx); realm && realm->Named && !realm->Admits(&*account)) {
    return base::Fail(unauthorized());
  }
  if (!base::TrimSpace(name).empty() && !namesAccount(rctx, *account, name)) return base::Fail(unauthorized());
  PrincipalPtr p = TRY(principal(rctx, *account, nullptr));
  p->SSHKey = *key;
  (void)cfg_.Store->TouchSSHPublicKey(rctx, key->ID);
  return p;
}

bool Resolver::namesAccount(const base::Context& ctx, const model::User& account, std::string_view login) const {
  if (!cfg_.MultiTenant) return identity::Names(&account, login);
  std::string realm;
  if (int64_t tid = account.ProviderID.value_or(0); tid > 0 && cfg_.Store) {
    if (auto p = cfg_.Store->GetProvider(ctx, tid)) realm = p->LoginRealm();
  }
  return identity::NamesIn(&account, login, realm, cfg_.EmailToken);
}

base::Result<PrincipalPtr> Resolver::principal(const base::Context& ctx, const model::User& account,
                                               const model::APIToken* token) {
  // Watch-agent tokens follow one storage; MCP OAuth grants serve the MCP
  // endpoint alone. Neither opens a file protocol.
  if (token != nullptr && (token->DoorOnly() || token->Source == auth::kSourceMCPOAuth)) {
    return base::Fail(unauthorized());
  }
  if (!auth::LoginBlockReason(ctx, cfg_.Store.get(), cfg_.MultiTenant, &account).empty()) {
    return base::Fail(unauthorized());
  }
  auto p = std::make_shared<Principal>(account, cfg_.ACL, cfg_.CacheTTL);
  if (token != nullptr) p->Token = *token;
  if (cfg_.MultiTenant && cfg_.Store) p->Scope = auth::ScopeForUser(ctx, *cfg_.Store, &account);
  return p;
}

base::Result<PrincipalPtr> Resolver::Admit(const base::Context& ctx, PrincipalPtr p, std::string_view permission,
                                           std::string_view protocol) {
  if (!p) return base::Fail(unauthorized());
  if (p->Allows(ctx, permission)) return p;
  auto user = p->User();
  log_.Info("protocol login refused: account lacks the protocol permission",
            {{"protocol", std::string(protocol)},
             {"user_id", user ? user->ID : int64_t{0}},
             {"permission", std::string(permission)}});
  return base::Fail(unauthorized());
}

// ---- the credential cache ----------------------------------------------------------

std::string Resolver::cacheKey(const base::Context& ctx, std::string_view login, std::string_view password) const {
  if (cfg_.CacheTTL <= base::Duration::zero() || !cacheKey_) return "";
  std::string data;
  if (auto realm = auth::LoginRealmFrom(ctx)) {
    data += std::to_string(realm->Tenant ? realm->Tenant->ID : 0);
    data += '/';
    data += realm->Named ? "true" : "false";
  }
  data += '\0';
  data += login;
  data += '\0';
  data += password;
  std::string key = cacheKey_->Sum(data);
  crypto::Cleanse(data);
  return key;
}

void Resolver::remember(const base::Context& ctx, const std::string& key, const model::User& account,
                        bool directory) {
  if (key.empty()) return;
  credEntry e;
  e.userID = account.ID;
  e.exp = now() + cfg_.CacheTTL;
  if (auto realm = auth::LoginRealmFrom(ctx)) e.pinned = realm->PinnedTenant();
  e.directory = directory;
  if (!directory) e.hash = account.PasswordHash;
  std::lock_guard lock(mu_);
  if (creds_.size() > kMaxCachedCredentials) creds_.clear();
  creds_[key] = std::move(e);
}

std::optional<PrincipalPtr> Resolver::cached(const base::Context& ctx, const std::string& key,
                                             std::string_view login, base::Error& refusal) {
  if (key.empty()) return std::nullopt;
  credEntry e;
  {
    std::lock_guard lock(mu_);
    auto it = creds_.find(key);
    if (it == creds_.end()) return std::nullopt;
    e = it->second;
  }
  if (!(e.exp > now())) return std::nullopt;
  auto account = cfg_.Store->GetUser(ctx, e.userID);
  if (!account || account->TOTPEnabled) return std::nullopt;
  auto realm = auth::LoginRealmFrom(ctx);
  if (!e.directory) {
    std::string tenantRealm = realm ? realm->DeriveRealm() : std::string();
    if (!identity::NamesIn(&*account, login, tenantRealm, cfg_.EmailToken)) return std::nullopt;
    // A password changed since (here or by any other server) is a miss.
    if (account->PasswordHash.empty() || account->PasswordHash != e.hash) return std::nullopt;
  }
  if (realm && !realm->Named && e.pinned != 0) realm->NotePinned(e.pinned);
  if (!auth::LoginRealmAdmits(ctx, &*account)) return std::nullopt;
  auto pending = auth::TwoFactorPending(ctx, cfg_.Store, &*account);
  if (!pending || *pending) return std::nullopt;
  auto p = principal(ctx, *account, nullptr);
  if (!p) {
    refusal = refused(p.error());
    return std::nullopt;
  }
  if (!e.directory) (*p)->SignedHash = account->PasswordHash;
  return std::move(*p);
}

std::string Resolver::guardNameOf(const std::string& key) {
  if (key.empty()) return "";
  std::lock_guard lock(mu_);
  auto it = creds_.find(key);
  if (it == creds_.end() || !(it->second.exp > now())) return "";
  return it->second.guardName;
}

void Resolver::keepGuardName(const std::string& key, const std::string& name) {
  if (key.empty() || name.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = creds_.find(key); it != creds_.end()) it->second.guardName = name;
}

void Resolver::Forget() {
  std::lock_guard lock(mu_);
  creds_.clear();
}

size_t Resolver::CachedCredentials() {
  std::lock_guard lock(mu_);
  return creds_.size();
}

}  // namespace tavmo::protocolauth
