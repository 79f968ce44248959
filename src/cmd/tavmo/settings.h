// The settings commands: the configuration and the environment written over
// what the catalogue stores, without a running server.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavmo::cmd {

// `settings reseed [key...] [--all] [--external]`: opens the configured
// catalogue (applying pending migrations), reseeds the named settings and
// prints one "reseeded <key>" line per written key, even when a failure
// follows.
base::Status runSettingsReseed(const std::string& config_path, const std::vector<std::string>& keys, bool all,
                               bool external, std::ostream& out);

}  // namespace tavmo::cmd
