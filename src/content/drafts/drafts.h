// Draft keys: the random name of one draft's folder in a user's drafts
// area (".tavmo-drafts/<user id>/<key>/<name>"). Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tavmo::drafts {

// 8 bytes from the system's random source as 16 lower-case hexadecimal
// characters.
base::Result<std::string> NewKey();

}  // namespace tavmo::drafts
