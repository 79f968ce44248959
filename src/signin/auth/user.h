// The signed-in account of a request, carried in its context.
//
// Sign-in puts the account there with WithUser; handlers and services read
// it back with UserFrom. Contexts are immutable, so this is safe from any
// thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "catalogue/model/accounts.h"

namespace tavmo::auth {

// A context carrying account. An account with an id above 0 is also noted
// in the request's log record, when the context holds one.
base::Context WithUser(const base::Context& ctx, model::User account);
// The same for an account shared read-only (not copied); null: ctx.
base::Context WithUser(const base::Context& ctx, std::shared_ptr<const model::User> account);

// The account WithUser put into ctx, or nullptr.
const model::User* UserFrom(const base::Context& ctx);

}  // namespace tavmo::auth
