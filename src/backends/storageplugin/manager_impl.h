// The manager's entry of one plug-in row: its state and run, and the
// handle every storage driver of the plug-in asks for the current client.
// Private to the package.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backends/storageplugin/client.h"
#include "backends/storageplugin/conformance.h"
#include "backends/storageplugin/driver.h"
#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/process.h"
#include "backends/storageplugin/protocol.h"
#include "base/context.h"
#include "catalogue/model/apps.h"
#include "kit/pluginlog/pluginlog.h"

namespace tavmo::storageplugin {

// The folder of the verified copies children run, inside the plug-in
// folder.
inline constexpr std::string_view kVerifiedDir = ".verified";
// What a name that breaks the name rule is told.
inline constexpr std::string_view kNameRule = "plugin name must match [a-z0-9][a-z0-9_-]{0,31}";

class entry final : public Handle, public limitedHandle {
 public:
  entry(model::Plugin r, std::shared_ptr<limiter> l, std::shared_ptr<pluginlog::Log> lg)
      : row(std::move(r)), lim(std::move(l)), logs(std::move(lg)) {}
  ~entry() override {
    if (!remote.joinable()) return;
    if (remote.get_id() == std::this_thread::get_id()) {
      remote.detach();
    } else {
      remote.join();
    }
  }

  // Handle: the client while "running", else "plugin <name> is <state>[:
  // <text>]".
  base::Result<std::shared_ptr<storageplugin::Client>> Client() const override;
  // "plugin:" + the describe name, or before any describe answer the
  // row's driver.
  std::string DriverName() const override;
  std::shared_ptr<limiter> limits() const override { return lim; }
  std::string metricName() const override;

  // Held from a change of the row to its write to the catalogue (taken
  // before mu), so that the row's writes land in the order of its changes:
  // a write of an older copy never lands after a newer one's.
  std::mutex writes;
  // Guards every field below and the row.
  mutable std::mutex mu;
  model::Plugin row;
  const std::shared_ptr<limiter> lim;
  // A binary plug-in's supervised process; none for remote ones and after
  // a stop.
  std::shared_ptr<Process> proc;
  // The loop of a started remote plug-in; joined by stop.
  std::thread remote;
  std::shared_ptr<storageplugin::Client> client;
  std::optional<DescribeResponse> desc;
  std::optional<Report> report;
  std::string state{kStateDisabled};
  std::string stateErr;
  // Set by start, cleared only by stop; while set, start does nothing.
  base::CancelFunc stopFn;
  bool legacySig = false;
  bool pendingBackup = false;
  // The manager's count of row writes when this row's last write reached
  // the catalogue (see Manager::ensureEntry).
  uint64_t written = 0;
  const std::shared_ptr<pluginlog::Log> logs;
};

}  // namespace tavmo::storageplugin
