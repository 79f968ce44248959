// The storage commands without a running server: list, add and remove
// storage rows, and look for names a storage holds both as a file and as
// a folder.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/tavmo/client_common.h"

namespace CLI {
class App;
}

namespace tavmo::cmd {

// The "storage" group; config_path is the root's --config value (storage
// add has a --config of its own: the driver's options).
std::shared_ptr<CLI::App> storageCmd(CommandRun& run, const std::string& config_path);

// The driver must be registered and the options a JSON object that names
// a root other than "/" where the driver has one; missing required options
// are a warning on err.
base::Status validateStorageInput(const std::string& driver, const std::string& config, std::ostream& err);

struct storageSync {
  std::string mode;
  int64_t interval = 0;
  std::string config;  // what is stored
};
// The sync mode (lazy for a local storage, else poll, when none is given),
// the interval and the options with the lazy flags the user set.
base::Result<storageSync> storageAddSync(const std::string& driver, const std::string& mode, int64_t interval,
                                         const std::string& config, const std::map<std::string, std::string>& lazy);

}  // namespace tavmo::cmd
