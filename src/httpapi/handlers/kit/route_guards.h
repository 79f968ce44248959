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
#include "httpapi/routes/guards.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::kit {

http::Middleware RequirePermission(std::shared_ptr<ACLResolver> resolver, std::string key);
http::Middleware RequireAdminPermission(std::shared_ptr<ACLResolver> resolver, std::string key);

// The app-token gate of the routes that manage a person's own credentials:
// a request made with an API token whose kind is not "user" (an app's
// token) is refused 403 with reason "app_token"; sessions and personal
// tokens go on. True after writing the refusal.
bool deniedToApp(http::ResponseWriter& w, const http::Request& r);
http::Middleware RequirePersonalCaller();
// A person at the keyboard: a signed-in session, or the desktop
// application's user token (source "desktop" and kind "user", trimmed).
// Any other API token is a program's.
bool PersonCaller(const http::Request& r);

// The route guards with RequirePermission, RequireAdminPermission and
// RequirePersonalCaller over resolver; every other guard is base's.
std::shared_ptr<routes::Guards> WithPermissionGuards(std::shared_ptr<routes::Guards> base,
                                                  std::shared_ptr<ACLResolver> resolver);

}  // namespace tavmo::handlers::kit
