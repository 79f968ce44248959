// Who is calling: the sign-in middleware of the authenticated route groups.
// An API token is tried first, else each enabled sign-in driver in turn;
// the account, the token and the username it acts as go into the request
// context and the request's log record. Also the account annotation that
// never refuses, the tenant step that puts the caller's tenant scope into
// the context, and the route guards that install all of these.
//
// The middleware keeps no state between requests; the enabled drivers are
// copied per request, so a change applies from the next one. Safe from any
// thread.
#pragma once

#include <memory>
#include <optional>

#include "httpapi/routes/guards.h"
#include "signin/auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_types.h"
#include "lib/http/handler.h"
#include "catalogue/model/accounts.h"
#include "kit/tenant/tenant.h"

namespace tavmo::requestauth {

// What a driver recognised on a request: the account, and the token when
// the driver signs in with tokens.
struct Caller {
  // Shared read-only (a kept sign-in answer's own, not a copy); never null.
  std::shared_ptr<const model::User> Account;
  std::shared_ptr<const model::APIToken> Token;
  // Whether the driver read the account's tenant with it (Tenant then
  // holds it, or nothing for an account without one).
  bool TenantRead = false;
  std::optional<db::AccountTenant> Tenant;
  // The account's permission overrides, when the driver read them with it.
  std::shared_ptr<const db::StringMap> Overrides;
};
// Asks driver for the request's caller: through AuthenticateToken when it
// is a TokenAuthenticator, through AuthenticateAccount when it is an
// AccountAuthenticator, else through Authenticate.
base::Result<Caller> authenticate(auth::Driver& driver, const http::Request& r);

// The sign-in driver chain. required: an unknown caller gets 401
// {"error":"unauthorized"} (with "reason" when a single sign-on refusal
// gave one); otherwise it goes on without an account. A blocked account is
// refused in both modes.
http::Middleware middlewareWith(std::shared_ptr<db::Store> store, bool required);
// An API token first, else the driver chain. A request that presented a
// token which is not a usable API token is never signed in by the session
// cookie.
http::Middleware MiddlewareWithToken(std::shared_ptr<db::Store> store, bool required);
// Puts the first enabled account a driver recognises into the context;
// never refuses.
http::Middleware AnnotateUser();

// Adds the signed-in caller's scope (auth::ScopeForUser) to the context in
// multi-tenant mode; the identity otherwise.
http::Middleware TenantResolver(bool multi_tenant, std::shared_ptr<db::Store> store);

// Route guards whose sign-in, account annotation, tenant step and audit
// recorder are these; every other guard is base's.
std::shared_ptr<routes::Guards> NewGuards(std::shared_ptr<routes::Guards> base, std::shared_ptr<db::Store> store,
                                       bool multi_tenant);

}  // namespace tavmo::requestauth
