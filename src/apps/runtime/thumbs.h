// The app registry as the thumbnail pipeline's drawer of app thumbnails
// (thumb::AppThumbs): each app's limits, and drawings by the app a chain
// names. The chains themselves come from the file associations, whose
// adapter in the server wraps this one.
#pragma once

#include <memory>

#include "content/thumb/thumbnailer.h"

namespace tavmo::runtime {

class Registry;

// None without a registry.
std::shared_ptr<thumb::AppThumbs> NewAppThumbs(std::shared_ptr<Registry> reg);

}  // namespace tavmo::runtime
