// Folders only their owner may enter, for the saved session and the
// resume records. Private to the package.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tavmo::cliclient {

// Makes dir and its missing ancestors with mode 0700; an existing folder
// is left as it is.
base::Status makePrivateDirs(const std::filesystem::path& dir);

}  // namespace tavmo::cliclient
