// Telling a clean path without cleaning it (hot paths).
#pragma once

#include <string_view>

namespace tavmo::base {

// Whether p, after an optional leading "/", is one or more segments none of
// which is empty, "." or "..": CleanPath would give it back unchanged. The
// root alone and "" are not.
bool PathSegmentsClean(std::string_view p);

}  // namespace tavmo::base
