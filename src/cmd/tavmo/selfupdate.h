// The self-update command: one check of the release manifest from a shell,
// what it found, and the installation of the newest release or a pinned
// one over this executable, without a running server.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/tavmo/client_common.h"
#include "content/update/service.h"

namespace CLI {
class App;
}

namespace tavmo::cmd {

struct selfUpdateFlags {
  std::string to;
  bool check = false;
  bool force = false;
};

// The "self-update" command; run is set when the command line names it.
// config_path is the root's --config value, read when the command runs.
std::shared_ptr<CLI::App> selfUpdateCmd(CommandRun& run, const std::string& config_path);

// "install: binary", or for a package the manager and its upgrade command.
std::string installLine(const update::Install& install);

// Runs the command: prints to out, instructions and progress to err.
base::Status runSelfUpdate(const std::string& config_path, const selfUpdateFlags& flags, std::ostream& out,
                           std::ostream& err);

}  // namespace tavmo::cmd
