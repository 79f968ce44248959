// The API token of a request and the username it acts as, carried in the
// request context beside the signed-in account.
//
// Token sign-in puts them there; handlers, guards and the audit recorder
// read them back. Contexts are immutable, so this is safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "catalogue/model/accounts.h"

namespace tavmo::auth {

// A context carrying token (null is carried as no token). A token with an
// id above 0 is also noted in the request's log record, when the context
// holds one.
base::Context WithToken(const base::Context& ctx, std::shared_ptr<const model::APIToken> token);
// The token WithToken put into ctx, or nullptr.
const model::APIToken* TokenFrom(const base::Context& ctx);

// A context carrying the username the request's token acts as.
base::Context WithTokenUser(const base::Context& ctx, std::string username);
// The acting username, or "".
std::string TokenUserFrom(const base::Context& ctx);

}  // namespace tavmo::auth
