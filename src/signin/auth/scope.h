// The tenant scope an account acts in: its tenant and, for a tenant other
// than the platform's own, the storages linked to it. Request sign-in and
// the file protocols put it into the context of everything the account
// does. Stateless; safe from any thread.
#pragma once

#include "base/context.h"
#include "catalogue/db/areas/tenants.h"
#include "catalogue/model/accounts.h"
#include "kit/tenant/tenant.h"

namespace tavmo::auth {

// The empty scope for no account, an account without tenant or an
// unreadable tenant; the platform's own tenant admits every storage; other
// tenants list theirs (none when the list cannot be read).
tenant::Scope ScopeForUser(const base::Context& ctx, db::TenantsStore& store, const model::User* account);

}  // namespace tavmo::auth
