// Start-up of the sign-in methods and registration of the sign-in
// endpoints, called once by the server assembly.
#pragma once

#include <memory>

#include "api/handler_set.h"
#include "authsetup/methods_live.h"
#include "config/config.h"
#include "db/store.h"
#include "handlers/authapi/auth.h"
#include "secretbox/secretbox.h"

namespace tavmo::handlers {

// Builds the environment's drivers and the live set (loading the stored
// providers), and registers the Auth and AuthSelf operations in set. The
// live set's retry task ends with root.
base::Result<std::shared_ptr<authsetup::Live>> WireSignIn(const base::Context& root, const config::Config& cfg,
                                                          std::shared_ptr<db::Store> store,
                                                          const secretbox::Box& box, api::HandlerSet& set);

}  // namespace tavmo::handlers
