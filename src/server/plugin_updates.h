// What the server installs on the storage plug-in manager for its update
// checks, shared with the tools that run the manager as the server does.
#pragma once

#include <string_view>

#include "backends/storageplugin/manager.h"

namespace tavmo::server {

// A feed's host-version range judged as an app's.
storageplugin::RangeVerdict JudgePluginRange(std::string_view range);

}  // namespace tavmo::server
