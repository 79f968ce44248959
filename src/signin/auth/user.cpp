#include "signin/auth/user.h"

#include "edge/httpx/httpx.h"

namespace tavmo::auth {
namespace {

// Shared: a kept sign-in answer's account is carried as it is, not copied.
const base::ValueKey<std::shared_ptr<const model::User>> kSignedInUserKey{"auth.user"};

}  // namespace

base::Context WithUser(const base::Context& ctx, model::User account) {
  if (account.ID > 0) {
    if (httpx::RequestLog* log = httpx::RequestLogFrom(ctx)) log->NoteUser(account.ID);
  }
  return base::WithValue(ctx, kSignedInUserKey,
                         std::shared_ptr<const model::User>(std::make_shared<const model::User>(std::move(account))));
}

base::Context WithUser(const base::Context& ctx, std::shared_ptr<const model::User> account) {
  if (!account) return ctx;
  if (account->ID > 0) {
    if (httpx::RequestLog* log = httpx::RequestLogFrom(ctx)) log->NoteUser(account->ID);
  }
  return base::WithValue(ctx, kSignedInUserKey, std::move(account));
}

const model::User* UserFrom(const base::Context& ctx) {
  const auto* kept = base::Value(ctx, kSignedInUserKey);
  return kept != nullptr ? kept->get() : nullptr;
}

}  // namespace tavmo::auth
