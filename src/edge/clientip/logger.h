// The logger this package writes to (the default logger unless a test
// replaced it).
#pragma once

#include "base/log.h"

namespace tavmo::clientip::detail {
base::Logger Log();
}  // namespace tavmo::clientip::detail
