// The storage plug-ins' series in the server's metrics: the drivers'
// tavmo_plugin_ops_total, tavmo_plugin_op_duration_seconds and
// tavmo_plugin_in_flight, which the manager gives to every plug-in driver
// it makes, and the manager's own tavmo_plugin_up and
// tavmo_plugin_restarts_total. The server hands both to the manager.
// Thread-safe.
#pragma once

#include <memory>

#include "backends/storageplugin/driver.h"

namespace tavmo::storageplugin {
class ManagerMetrics;
}

namespace tavmo::metrics {

std::shared_ptr<storageplugin::OpMetrics> PluginOps();
// The manager's tavmo_plugin_up and tavmo_plugin_restarts_total.
std::shared_ptr<storageplugin::ManagerMetrics> PluginHealth();

}  // namespace tavmo::metrics
