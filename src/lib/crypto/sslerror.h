// OpenSSL's pending error as a base::Error, for the layers that call
// OpenSSL directly. Reads and empties the calling thread's error queue.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavmo::crypto {

// "<what>: <OpenSSL's reason>", or "<what>: failed" when none is queued.
base::Error OpenSSLError(std::string_view what);

}  // namespace tavmo::crypto
