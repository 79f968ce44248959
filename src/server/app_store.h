// The app store service as the server builds it from the configuration.
#pragma once

#include <memory>

#include "catalogue/db/store_fwd.h"
#include "content/appstore/service.h"
#include "edge/config/config.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::server {

// The service when app plug-ins are on (null when they are off): the
// stores and keys the configuration trusts, its state in the catalogue,
// the instance keys of store connections sealed by the server's secret
// box, and the guarded client whose user agent is "tavmo/" and the
// version.
std::shared_ptr<appstore::Service> NewAppStore(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                               const secretbox::Box& box);

}  // namespace tavmo::server
