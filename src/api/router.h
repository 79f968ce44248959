// The router of the whole server: the global middleware chain and the
// routes of the services that are built.
//
// BuildRouter runs once at start; the handler it returns is immutable and
// serves every request concurrently.
#pragma once

#include <memory>

#include "config/config.h"
#include "db/store.h"
#include "lib/http/handler.h"
#include "returnto/returnto.h"

namespace tavmo::api {

// What the server assembly hands to the router. Services that are not
// built are absent (null) and their routes are not registered.
struct Deps {
  config::Config Cfg;
  // The catalogue store as handlers see it.
  std::shared_ptr<db::Store> Store;
  // Allowed return-to origins of sign-in flows; built from the
  // configuration when absent.
  std::shared_ptr<returnto::Origins> ReturnOrigins;
  // Lock tenant users out of a single-tenant installation.
  bool TenantLockout = false;
};

http::Handler BuildRouter(Deps& deps);

}  // namespace tavmo::api
