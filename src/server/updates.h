// The server's update service: built from the configuration's update
// section, telling administrators of new releases through the notification
// service, and taking the pre-upgrade snapshot before an installation.
#pragma once

#include <memory>

#include "content/update/service.h"
#include "edge/config/config.h"

namespace tavmo::notify {
class Service;
}

namespace tavmo::server {

// The update settings of the configuration (the data folder keeps the
// state, the executable's version is the running one, the install is
// detected).
update::Config UpdateConfig(const config::Config& cfg);

// The service of UpdateConfig(cfg), the pre-upgrade snapshot (snapshotBeforeUpgrade) before
// each installation; with notes, each new release is the
// event update_available (severity warning for a security release).
std::shared_ptr<update::Service> NewUpdateService(const config::Config& cfg, std::shared_ptr<notify::Service> notes);
// The same over update settings of the caller's (the self-update command's).
std::shared_ptr<update::Service> NewUpdateService(const config::Config& cfg, std::shared_ptr<notify::Service> notes,
                                                  update::Config settings);

}  // namespace tavmo::server
