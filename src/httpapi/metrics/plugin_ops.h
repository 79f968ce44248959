// The storage plug-in drivers' counts, in the server's metrics: the
// tavmo_plugin_ops_total, tavmo_plugin_op_duration_seconds and
// tavmo_plugin_in_flight series. The server hands this to the plug-in
// manager, which gives it to every plug-in driver it makes. Thread-safe.
#pragma once

#include <memory>

#include "backends/storageplugin/driver.h"

namespace tavmo::metrics {

std::shared_ptr<storageplugin::OpMetrics> PluginOps();

}  // namespace tavmo::metrics
