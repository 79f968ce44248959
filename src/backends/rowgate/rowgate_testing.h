// Test hook: replaces the clock row gates read for hold ages (nullptr
// restores the system clock). Set it before any gate is in use.
#pragma once

#include "base/time.h"

namespace tavmo::rowgate::testing {

void SetClock(base::Time (*now)());

}  // namespace tavmo::rowgate::testing
