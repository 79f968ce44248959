// This server's identity among servers that share one catalogue: a random
// text kept in the data directory ("server-id"), made on the first start.
// Sync runs and file operations record it, so a starting server closes or
// requeues only its own unfinished work (and operations whose lease ran out).
#pragma once

#include <string>

#include "base/error.h"

namespace tavmo::server {

// The identity kept in data_dir, made (mode 0600) when there is none yet.
base::Result<std::string> LoadServerID(const std::string& data_dir);

}  // namespace tavmo::server
