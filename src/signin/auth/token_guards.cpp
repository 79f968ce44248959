#include "signin/auth/token_guards.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "signin/auth/token_admission.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "base/strings.h"
#include "access/tokenperm/tokenperm.h"
#include "catalogue/db/store.h"

namespace tavmo::auth {

namespace {

struct LoaderTable {
  std::mutex mu;
  std::map<const db::Store*, std::shared_ptr<perm::Loader>> loaders;
};
LoaderTable& loaderTable() {
  static LoaderTable* t = new LoaderTable();
  return *t;
}

struct PermissionStore {
  std::shared_mutex mu;
  std::shared_ptr<db::Store> store;
};
PermissionStore& permissionStore() {
  static PermissionStore* p = new PermissionStore();
  return *p;
}

bool twoFactorExempt(std::string_view path) {
  static constexpr std::string_view kExempt[] = {
      "/api/auth/me",          "/api/auth/me/permissions", "/api/auth/logout", "/api/auth/totp/enroll",
      "/api/auth/totp/verify", "/api/capabilities",        "/api/appearance",  "/api/branding",
      "/api/me/prefs/",        "/api/me/custom-css",
  };
  for (std::string_view p : kExempt)
    if (p == path) return true;
  return false;
}

}  // namespace

std::shared_ptr<perm::Loader> loaderFor(const std::shared_ptr<db::Store>& store) {
  if (!store) return nullptr;
  LoaderTable& t = loaderTable();
  std::lock_guard lock(t.mu);
  auto& l = t.loaders[store.get()];
  if (!l) l = perm::NewLoader(store);
  return l;
}

bool TokenMayBeUsed(const base::Context& ctx, const std::shared_ptr<db::Store>& store, const model::User* account,
                    const model::APIToken* token) {
  if (token && (token->Source == kSourceMCPOAuth || token->Source == "watch")) return false;
  if (!store) return true;
  auto r = loaderFor(store)->Load(ctx, account);
  if (!r || !*r) return false;
  std::string_view key = token && token->Source == "desktop" ? "access.desktop" : "access.api";
  return (*r)->Can(key);
}

bool TokenAllows(const base::Context& ctx, std::string_view verb) {
  const model::APIToken* t = TokenFrom(ctx);
  return !t || t->HasScope(verb);
}

void RefuseVerb(http::ResponseWriter& w, std::string_view verb) {
  writeAuthErr(w, 403, "token missing scope: " + std::string(verb));
}

bool AllowVerb(http::ResponseWriter& w, const http::Request& r, std::string_view verb) {
  if (TokenAllows(r.Context(), verb)) return true;
  RefuseVerb(w, verb);
  return false;
}

http::Middleware RequireVerb(std::string verb) {
  return [verb = std::move(verb)](http::Handler next) -> http::Handler {
    return [verb, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (!TokenAllows(r.Context(), verb)) return RefuseVerb(w, verb);
      next(w, r);
    };
  };
}

bool TokenHolds(const model::APIToken* token, std::string_view key, std::string_view want) {
  if (!token) return false;
  return tokenperm::Covers(tokenperm::LevelIn(token->Scopes, key), want);
}

bool TokenAllowsPerm(const base::Context& ctx, std::string_view key, std::string_view want) {
  const model::APIToken* t = TokenFrom(ctx);
  return !t || TokenHolds(t, key, want);
}

void RefusePerm(http::ResponseWriter& w, std::string_view key, std::string_view want) {
  std::string msg = "token missing scope: " + std::string(key);
  if (want == tokenperm::LevelRW) msg += ":write";
  else if (want == tokenperm::LevelRead) msg += ":read";
  writeAuthErr(w, 403, msg);
}

bool AllowTokenPerm(http::ResponseWriter& w, const http::Request& r, std::string_view key, std::string_view want) {
  if (TokenAllowsPerm(r.Context(), key, want)) return true;
  RefusePerm(w, key, want);
  return false;
}

bool TokenIsConfined(const model::APIToken* token) {
  if (!token) return false;
  for (const std::string& item : base::Split(token->Scopes, ",")) {
    std::string_view e = base::TrimSpace(item);
    if (e.size() >= 5 && e.starts_with("root:")) return true;
  }
  return false;
}

bool TokenMayAdminister(const model::APIToken* token) {
  return token && token->HasScope("admin") && !TokenIsConfined(token);
}

bool CallerMayAdminister(const base::Context& ctx) {
  const model::User* u = UserFrom(ctx);
  if (!u || u->Role != "admin") return false;
  const model::APIToken* t = TokenFrom(ctx);
  return !t || TokenMayAdminister(t);
}

std::string adminRefusal(const model::APIToken* token) {
  if (TokenIsConfined(token)) return "a token confined to a folder (root: scope) cannot use account-wide admin routes";
  if (token && !token->HasScope("admin")) return "token missing scope: admin";
  return "forbidden";
}

http::Handler RequireAdminToken(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const model::APIToken* t = TokenFrom(r.Context());
    if (!TokenMayAdminister(t)) return writeAuthErr(w, 403, t ? adminRefusal(t) : "token missing scope: admin");
    // The scope was granted to an administrator; it lapses with the role.
    const model::User* owner = UserFrom(r.Context());
    if (owner == nullptr || owner->Role != "admin") {
      return writeAuthErr(w, 403, "the token's owner is no longer an administrator");
    }
    next(w, r);
  };
}

http::Handler RequireAdmin(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (CallerMayAdminister(r.Context())) return next(w, r);
    const model::User* u = UserFrom(r.Context());
    const model::APIToken* t = TokenFrom(r.Context());
    writeAuthErr(w, 403, u && u->Role == "admin" && t ? adminRefusal(t) : "forbidden");
  };
}

void SetPermissionStore(std::shared_ptr<db::Store> store) {
  PermissionStore& p = permissionStore();
  std::unique_lock lock(p.mu);
  p.store = std::move(store);
}

namespace {

// Accounts the two-factor requirement never holds: no rules are read.
bool twoFactorNeverHolds(const model::User* account) {
  return !account || account->TOTPEnabled || !account->OIDCSubject.empty() || account->Role == "admin";
}

}  // namespace

base::Result<bool> TwoFactorPending(const base::Context& ctx, const std::shared_ptr<db::Store>& store,
                                    const model::User* account) {
  if (!store || twoFactorNeverHolds(account)) return false;
  std::shared_ptr<const perm::Result> r = TRY(loaderFor(store)->Load(ctx, account));
  if (!r) return base::Fail("auth: no permission result");
  return r->Settings.Require2FA;
}

bool refuseTwoFactorPending(http::ResponseWriter& w, const http::Request& r, const model::User* account) {
  if (twoFactorNeverHolds(account)) return false;
  std::shared_ptr<db::Store> store;
  {
    PermissionStore& p = permissionStore();
    std::shared_lock lock(p.mu);
    store = p.store;
  }
  if (twoFactorExempt(r.url.path)) return false;
  auto pending = TwoFactorPending(r.Context(), store, account);
  if (!pending) {
    writeAuthErr(w, 503, "two-factor requirement could not be checked");
    return true;
  }
  if (*pending) {
    writeAuthErr(w, 403, "2fa_required");
    return true;
  }
  return false;
}

}  // namespace tavmo::auth
