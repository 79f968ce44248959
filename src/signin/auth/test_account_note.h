// Handing a tested address back from a probe: a passing probe notes the
// address it derived for the test account on the context (Settings'
// WithTestAccount put it there), and the caller reads it back with
// TestAccountFrom.
#pragma once

#include <string>

#include "base/context.h"

namespace tavmo::auth {

// Records email on the context's test account; nothing without one.
void NoteTestAccountEmail(const base::Context& ctx, std::string email);

}  // namespace tavmo::auth
