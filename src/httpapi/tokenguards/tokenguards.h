// The token members of the route guards: token-only sign-in with the MCP
// OAuth door, the token annotation, verb and scope guards, the
// administrator guards and confinement. Every other guard is passed to the
// guards this decorates, so the sign-in middleware can fill those in its
// own decorator.
//
// The returned object is immutable and safe for concurrent use.
#pragma once

#include <memory>

#include "httpapi/routes/guards.h"
#include "signin/auth/token_admission.h"
#include "catalogue/db/store_fwd.h"

namespace tavmo::tokenguards {

// base must not be null; door may be null (no MCP OAuth server).
std::shared_ptr<routes::Guards> New(std::shared_ptr<routes::Guards> base, std::shared_ptr<db::Store> store,
                                 std::shared_ptr<auth::MCPOAuthDoor> door);

}  // namespace tavmo::tokenguards
