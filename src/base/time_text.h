// Writing times into a buffer the caller owns (hot answer paths).
#pragma once

#include <string>

#include "base/time.h"

namespace tavmo::base {

// Appends t as FormatRFC3339Nano gives it.
void AppendRFC3339Nano(std::string& out, Time t);

}  // namespace tavmo::base
