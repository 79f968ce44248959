#include "httpapi/requestauth/requestauth.h"

#include <nlohmann/json.hpp>

#include "signin/audit/audit.h"
#include "signin/auth/scope.h"
#include "signin/auth/token.h"
#include "signin/auth/token_admission.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/not_found.h"
#include "edge/httpx/httpx.h"
#include "edge/outage/outage.h"
#include "edge/srvtext/srvtext.h"
#include "access/perm/loader.h"
#include "catalogue/db/store.h"

namespace tavmo::requestauth {
namespace {

void writeUnauthorized(http::ResponseWriter& w, const std::string& reason) {
  nlohmann::ordered_json body{{"error", "unauthorized"}};
  if (!reason.empty()) body["reason"] = reason;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(401);
  (void)w.Write(body.dump() + "\n");
}

// A catalogue that could not be reached is logged once per outage by the
// store itself, not once per request here.
void logDriverError(const auth::Driver& d, const base::Error& err) {
  if (db::IsUnreachable(err)) return;
  base::DefaultLogger().Warn("auth driver error", {{"driver", d.Name()}, {"err", err.message()}});
}

// The caller's language while nothing of the account can be read.
std::string headerLang(const http::Request& r) { return srvtext::FromAcceptLanguage(r.header.Get("Accept-Language")); }

void writeCatalogueDown(http::ResponseWriter& w, const http::Request& r) {
  outage::Write(w, r, outage::Service::kCatalogue, headerLang(r));
}

}  // namespace

base::Result<Caller> authenticate(auth::Driver& driver, const http::Request& r) {
  if (auto* tokens = dynamic_cast<auth::TokenAuthenticator*>(&driver)) {
    auth::TokenAuthenticator::TokenAuth got = TRY(tokens->AuthenticateToken(r));
    return Caller{std::make_shared<const model::User>(std::move(got.User)),
                  std::make_shared<const model::APIToken>(std::move(got.Token)), false, {}, {}};
  }
  if (auto* accounts = dynamic_cast<auth::AccountAuthenticator*>(&driver)) {
    // Built in place: the account is the driver's shared answer itself.
    auto got = accounts->AuthenticateAccount(r);
    if (!got) return std::unexpected(std::move(got.error()));
    return base::Result<Caller>(std::in_place, std::move(got->User), nullptr, true, std::move(got->Tenant),
                                std::move(got->Overrides));
  }
  model::User u = TRY(driver.Authenticate(r));
  return Caller{std::make_shared<const model::User>(std::move(u)), nullptr, false, {}, {}};
}

http::Middleware middlewareWith(std::shared_ptr<db::Store> store, bool required) {
  return [store, required](http::Handler next) -> http::Handler {
    return [store, required, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::optional<Caller> caller;
      std::string reason;
      bool kept = false;
      bool unjudged = false;
      for (const auto& d : *auth::EnabledList()) {
        if (!d) continue;
        auto got = authenticate(*d, r);
        if (!got) {
          if (base::Is(got.error(), auth::ErrUnauthorized)) {
            if (!kept) {
              reason = auth::SSOReason(got.error());
              kept = !reason.empty();
            }
          } else {
            unjudged = unjudged || db::IsUnreachable(got.error());
            logDriverError(*d, got.error());
          }
          continue;
        }
        if (got->Account && (got->Account->ID != 0 || !got->Account->Email.empty())) {
          caller = std::move(*got);
          break;
        }
      }
      if (caller && (caller->TenantRead ? auth::RefuseBlockedAccount(w, caller->Account.get(), caller->Tenant)
                                        : auth::RefuseBlockedAccount(w, r, store.get(), caller->Account.get()))) {
        return;
      }
      if (!caller) {
        // The credential could not be checked: the caller is neither
        // refused nor taken for a visitor, the outage is answered.
        if (unjudged) {
          writeCatalogueDown(w, r);
          return;
        }
        if (required) {
          writeUnauthorized(w, reason);
          return;
        }
        next(w, r);
        return;
      }
      base::Context ctx = r.Context();
      // The overrides read with the account serve the request's permission
      // loads.
      if (caller->Overrides) ctx = perm::WithOverrides(ctx, caller->Account->ID, std::move(caller->Overrides));
      ctx = auth::WithUser(ctx, std::move(caller->Account));
      const model::User* account = auth::UserFrom(ctx);
      if (caller->Token) {
        std::optional<std::string> user = caller->Token->ResolveUsername(r.header.Get("X-Tavmo-Token-User"));
        if (!user) {
          auth::writeAuthErr(w, 403, "unknown token username");
          return;
        }
        ctx = auth::WithTokenUser(auth::WithToken(ctx, caller->Token), std::move(*user));
        http::ScopedContext signed_in(r, std::move(ctx));
        next(w, r);
        return;
      }
      // The request itself carries the account down the chain: a copy of
      // it (every header) per signed-in request is not needed.
      http::ScopedContext signed_in(r, std::move(ctx));
      if (auth::refuseTwoFactorPending(w, r, account)) return;
      next(w, r);
    };
  };
}

http::Middleware MiddlewareWithToken(std::shared_ptr<db::Store> store, bool required) {
  return [store, required](http::Handler next) -> http::Handler {
    http::Handler chain = middlewareWith(store, required)(next);
    return [store, next = std::move(next), chain = std::move(chain)](http::ResponseWriter& w, http::Request& r) {
      std::string text = auth::extractAPIToken(r);
      if (text.empty()) {
        chain(w, r);
        return;
      }
      auto found = store->GetAPITokenAccount(r.Context(), auth::hashAPIToken(text));
      if (!found && db::IsUnreachable(found.error())) {
        writeCatalogueDown(w, r);
        return;
      }
      if (!found || ((*found)->Token.ExpiresAt && *(*found)->Token.ExpiresAt <= base::Now())) {
        // Not a usable API token: the chain decides (a session token sent
        // as a bearer value is found there), but without the cookies, so a
        // session cookie never stands in for a bad token.
        http::Request bare = r;
        bare.header.Del("Cookie");
        chain(w, bare);
        return;
      }
      // The owner's overrides came with the token: the request's permission
      // loads use them instead of reading them again.
      const db::SharedTokenAccount& got = *found;
      r.SetContext(auth::WithTokenOverrides(r.Context(), got));
      std::optional<std::string> user = auth::admitTokenOwner(w, r, store, got->User, got->Token, got->Tenant);
      if (!user) return;
      auth::serveAdmittedToken(next, w, r, got, std::move(*user));
    };
  };
}

http::Middleware AnnotateUser() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      for (const auto& d : *auth::EnabledList()) {
        if (!d) continue;
        auto got = d->Authenticate(r);
        if (!got) {
          if (!base::Is(got.error(), auth::ErrUnauthorized)) logDriverError(*d, got.error());
          continue;
        }
        if (!got->Enabled) continue;
        http::Request inner = r.WithContext(auth::WithUser(r.Context(), std::move(*got)));
        next(w, inner);
        return;
      }
      next(w, r);
    };
  };
}

http::Middleware TenantResolver(bool multi_tenant, std::shared_ptr<db::Store> store) {
  if (!multi_tenant) return [](http::Handler next) { return next; };
  return [store](http::Handler next) -> http::Handler {
    return [store, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const model::User* account = auth::UserFrom(r.Context());
      if (account == nullptr) {
        next(w, r);
        return;
      }
      tenant::Scope scope = auth::ScopeForUser(r.Context(), *store, account);
      if (httpx::RequestLog* log = httpx::RequestLogFrom(r.Context())) log->NoteTenant(scope.Slug);
      http::Request inner = r.WithContext(tenant::WithScope(r.Context(), std::move(scope)));
      next(w, inner);
    };
  };
}

namespace {

class requestGuards final : public routes::ForwardingGuards {
 public:
  requestGuards(std::shared_ptr<routes::Guards> base, std::shared_ptr<db::Store> store, bool multi_tenant)
      : ForwardingGuards(std::move(base)), store_(std::move(store)), multi_tenant_(multi_tenant) {}

  http::Middleware SignIn(bool required) override { return MiddlewareWithToken(store_, required); }
  http::Middleware AnnotateUser() override { return requestauth::AnnotateUser(); }
  http::Middleware TenantResolver() override { return requestauth::TenantResolver(multi_tenant_, store_); }
  http::Middleware Audit() override { return audit::AuditMiddleware(store_); }

 private:
  std::shared_ptr<db::Store> store_;
  bool multi_tenant_;
};

}  // namespace

std::shared_ptr<routes::Guards> NewGuards(std::shared_ptr<routes::Guards> base, std::shared_ptr<db::Store> store,
                                       bool multi_tenant) {
  return std::make_shared<requestGuards>(std::move(base), std::move(store), multi_tenant);
}

}  // namespace tavmo::requestauth
