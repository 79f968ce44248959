#include "signin/auth/user.h"

#include "edge/httpx/httpx.h"

namespace tavmo::auth {
namespace {

const base::ValueKey<model::User> kSignedInUserKey{"auth.user"};

}  // namespace

base::Context WithUser(const base::Context& ctx, model::User account) {
  if (account.ID > 0) {
    if (httpx::RequestLog* log = httpx::RequestLogFrom(ctx)) log->NoteUser(account.ID);
  }
  return base::WithValue(ctx, kSignedInUserKey, std::move(account));
}

const model::User* UserFrom(const base::Context& ctx) { return base::Value(ctx, kSignedInUserKey); }

}  // namespace tavmo::auth
