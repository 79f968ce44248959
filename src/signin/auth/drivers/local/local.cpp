#include "signin/auth/drivers/local/local.h"

#include <mutex>

#include "signin/auth/realm.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/crypto/secret.h"
#include "lib/http/cookie.h"
#include "lib/http/request.h"

namespace tavmo::auth::local {
namespace {

base::Logger Log() { return base::DefaultLogger(); }

const base::Error kNilStore("local: nil store");

}  // namespace

std::string SessionKey(std::string_view token) { return crypto::Sha256Hex(token); }

std::string ExtractToken(const http::Request& r) {
  std::vector<std::string> auth = r.header.Values("Authorization");
  if (!auth.empty()) {
    const std::string& v = auth.front();
    if (v.size() > 6 && v.starts_with("Bearer ")) return std::string(base::TrimSpace(std::string_view(v).substr(7)));
  }
  if (auto c = r.CookieNamed(kSessionCookie)) return c->value;
  return "";
}

base::Status Driver::Init(const base::Context&, const Settings&) {
  if (!store_) return base::Fail(kNilStore);
  return base::Ok();
}

base::Result<model::User> Driver::Authenticate(const http::Request& r) {
  Account a = TRY(AuthenticateAccount(r));
  return *a.User;
}

base::Result<AccountAuthenticator::Account> Driver::AuthenticateAccount(const http::Request& r) {
  if (!store_) return base::Fail(ErrUnauthorized);
  std::string token = ExtractToken(r);
  if (token.empty()) return base::Fail(ErrUnauthorized);
  auto found = store_->GetSessionAccount(r.Context(), SessionKey(token));
  crypto::Cleanse(token);
  if (!found) {
    // A catalogue that could not be asked judged nothing: the session may
    // well be good, so the caller hears of the outage, not of a refusal.
    if (db::IsUnreachable(found.error())) return base::Fail(found.error());
    return base::Fail(ErrUnauthorized);
  }
  // The answer is shared: the account and its overrides point into it.
  const db::SharedSessionAccount& got = *found;
  std::shared_ptr<const db::StringMap> overrides;
  if (got->Overrides) overrides = std::shared_ptr<const db::StringMap>(got, &*got->Overrides);
  return base::Result<Account>(std::in_place, std::shared_ptr<const model::User>(got, &got->User), got->Tenant,
                               std::move(overrides));
}

base::Result<LoginResult> Driver::Login(const base::Context& ctx, std::string_view login, std::string_view password) {
  if (!store_) return base::Fail(kNilStore);
  identity::ClaimerOf<db::UsersStore> lookup(*store_);
  auto user = ResolveAccount(ctx, lookup, login);
  if (!user) {
    if (!base::Is(user.error(), identity::kErrNoSuchAccount)) {
      // An unreachable catalogue is logged once per outage by the store.
      if (!db::IsUnreachable(user.error())) {
        Log().Error("local: could not judge the credentials",
                    {{"reason", "user lookup failed"}, {"identifier", login}, {"err", user.error()}});
      }
      return base::Fail(base::Wrap(user.error(), "local: user lookup"));
    }
    // The same bcrypt work as a real check, so the answer time does not
    // tell which accounts exist.
    crypto::BcryptVerifyDummy(password);
    Log().Debug("local: login refused", {{"reason", "no such account"}, {"identifier", login}});
    return base::Fail(ErrUnauthorized);
  }
  if (user->PasswordHash.empty()) {
    crypto::BcryptVerifyDummy(password);
    Log().Info("local: login refused", {{"reason", "account has no local password"}, {"identifier", login}});
    return base::Fail(ErrUnauthorized);
  }
  if (!crypto::IsBcryptHash(user->PasswordHash)) {
    crypto::BcryptVerifyDummy(password);
    Log().Error("local: stored password hash is unusable",
                {{"reason", "bad password hash"}, {"identifier", login}, {"err", base::Error(crypto::kErrNotBcryptHash)}});
    return base::Fail(ErrUnauthorized);
  }
  if (auto ok = crypto::BcryptVerify(user->PasswordHash, password); !ok) {
    if (base::Is(ok.error(), crypto::kErrPasswordMismatch) || base::Is(ok.error(), crypto::kErrPasswordTooLong) ||
        base::Is(ok.error(), crypto::kErrPasswordNUL)) {
      // No stored hash can match a password bcrypt refuses to read whole.
      Log().Debug("local: login refused", {{"reason", "password mismatch"}, {"identifier", login}});
    } else {
      Log().Error("local: stored password hash is unusable",
                  {{"reason", "bad password hash"}, {"identifier", login}, {"err", ok.error()}});
    }
    return base::Fail(ErrUnauthorized);
  }
  auto token = IssueSession(ctx, *store_, user->ID);
  if (!token) {
    Log().Error("local: could not issue a session",
                {{"reason", "session insert failed"}, {"identifier", login}, {"err", token.error()}});
    return base::Fail(token.error());
  }
  (void)store_->TouchLastLogin(ctx, user->ID);
  return LoginResult{std::move(*user), std::move(*token)};
}

base::Status Driver::Logout(const base::Context& ctx, std::string_view token) {
  if (!store_) return base::Fail(kNilStore);
  return RevokeSession(ctx, *store_, token);
}

base::Status SessionAuthenticator::Init(const base::Context& ctx, const Settings& settings) {
  if (!local_ || !local_->Store()) return base::Fail(kNilStore);
  return base::Ok();
}

base::Result<model::User> SessionAuthenticator::Authenticate(const http::Request& r) {
  if (!local_) return base::Fail(ErrUnauthorized);
  return local_->Authenticate(r);
}

base::Result<AccountAuthenticator::Account> SessionAuthenticator::AuthenticateAccount(const http::Request& r) {
  if (!local_) return base::Fail(ErrUnauthorized);
  return local_->AuthenticateAccount(r);
}

std::shared_ptr<Driver> New(std::shared_ptr<db::Store> store) { return std::make_shared<Driver>(std::move(store)); }

std::shared_ptr<SessionAuthenticator> NewSessionAuthenticator(std::shared_ptr<Driver> local) {
  return std::make_shared<SessionAuthenticator>(std::move(local));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { auth::Register("local", [] { return std::make_shared<Driver>(nullptr); }); });
}

base::Result<std::string> IssueSession(const base::Context& ctx, db::Store& store, int64_t user_id) {
  std::string raw = TRY(crypto::RandomBytes(32));
  std::string token = base::HexEncode(raw);
  crypto::Cleanse(raw);
  TRY(store.CreateSession(ctx, user_id, SessionKey(token), base::Now() + kSessionLifetime, "", ""));
  return token;
}

base::Result<LoginResult> LoginWith(const base::Context& ctx, db::Store& store, const VerifyFunc& verify,
                                    std::string_view login, std::string_view password) {
  model::User user = TRY(verify(ctx, login, password));
  std::string token = TRY(IssueSession(ctx, store, user.ID));
  (void)store.TouchLastLogin(ctx, user.ID);
  return LoginResult{std::move(user), std::move(token)};
}

base::Status RevokeSession(const base::Context& ctx, db::Store& store, std::string_view token) {
  if (token.empty()) return base::Ok();
  return store.DeleteSession(ctx, SessionKey(token));
}

base::Result<std::string> HashPassword(std::string_view password) { return crypto::BcryptHash(password, kPasswordCost); }

base::Status CheckPassword(std::string_view password) {
  size_t runes = 0;
  for (size_t i = 0; i < password.size(); ++runes) i += base::DecodeRune(password, i).width;
  if (runes < kMinPassword) return base::Fail(ErrPasswordTooShort);
  return base::Ok();
}

}  // namespace tavmo::auth::local
