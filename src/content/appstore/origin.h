// A store is named by its origin alone: the lower-case scheme and host and
// a port other than the scheme's own ("https://store.example",
// "https://store.example:8443"). Plain http is taken only for this machine
// ("localhost" or a loopback address) and only when loopback is allowed,
// for development. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::appstore {

// The origin of an address, or a store_invalid error saying why it names
// no store.
base::Result<std::string> NormalizeOrigin(std::string_view address, bool loopback);

// The origin of a tavmo address (this instance, or the one a link was made
// for): http or https, no user, query or fragment, a path only when path
// is true, the scheme's own port dropped; intent_invalid saying why not.
base::Result<std::string> instanceOrigin(std::string_view address, bool path);

}  // namespace tavmo::appstore
