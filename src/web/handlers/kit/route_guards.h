// Route permission guards: routes closed to callers whose permissions lack
// a fixed key, checked before the handler runs. RequirePermission serves
// ordinary routes; RequireAdminPermission the routes of delegated
// administration, which full administrators always pass and other
// signed-in sessions pass with the key (an API token never does).
//
// Each middleware holds only its resolver and key, fixed when the router
// is built; a missing resolver refuses every caller the guard would have to
// ask about.
#pragma once

#include <memory>
#include <string>

#include "lib/http/handler.h"
#include "web/api/guards.h"
#include "web/handlers/kit/access.h"

namespace tavmo::handlers {

http::Middleware RequirePermission(std::shared_ptr<ACLResolver> resolver, std::string key);
http::Middleware RequireAdminPermission(std::shared_ptr<ACLResolver> resolver, std::string key);
// The route guards with RequirePermission and RequireAdminPermission over
// resolver; every other guard is base's.
std::shared_ptr<api::Guards> WithPermissionGuards(std::shared_ptr<api::Guards> base,
                                                  std::shared_ptr<ACLResolver> resolver);

}  // namespace tavmo::handlers
