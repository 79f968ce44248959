// What the runtime holds an app's surface to before it leaves the server:
// the sanitising of apps/appsurface, and its request to open a file held
// to the app's own actions and views.
#pragma once

#include <string_view>

#include "apps/appsurface/appsurface.h"
#include "base/error.h"
#include "content/appmanifest/manifest.h"
#include "kit/pluginwire/messages.h"

namespace tavmo::runtime {

// No surface or no open request passes; an open request that names both
// an action and a view, or an action or view the manifest does not
// declare, is a "plugin_error" call error of the export that answered it.
base::Status CheckOpen(const appmanifest::Manifest& m, const pluginwire::Surface* surface,
                       std::string_view export_name);

}  // namespace tavmo::runtime
