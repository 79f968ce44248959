#include "httpapi/metrics/plugin_ops.h"

#include "backends/storageplugin/manager.h"
#include "httpapi/metrics/metrics.h"

namespace tavmo::metrics {

namespace {

class pluginOps final : public storageplugin::OpMetrics {
 public:
  void Count(std::string_view plugin, std::string_view op, std::string_view outcome) override {
    Get().PluginOps.Add({plugin, op, outcome});
  }
  void Observe(std::string_view plugin, std::string_view op, double seconds) override {
    Get().PluginOpDuration.Observe({plugin, op}, seconds);
  }
  void AddInFlight(std::string_view plugin, int delta) override { Get().PluginInFlight.Add({plugin}, delta); }
};

class pluginHealth final : public storageplugin::ManagerMetrics {
 public:
  void SetUp(std::string_view plugin, bool up) override { Get().PluginUp.Set({plugin}, up ? 1 : 0); }
  void AddRestart(std::string_view plugin) override { Get().PluginRestarts.Add({plugin}); }
};

}  // namespace

std::shared_ptr<storageplugin::OpMetrics> PluginOps() {
  static const auto ops = std::make_shared<pluginOps>();
  return ops;
}

}  // namespace tavmo::metrics

namespace tavmo::metrics {

std::shared_ptr<storageplugin::ManagerMetrics> PluginHealth() {
  static const auto health = std::make_shared<pluginHealth>();
  return health;
}

}  // namespace tavmo::metrics
