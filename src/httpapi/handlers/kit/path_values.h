// Values of a route's path parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/http/request.h"

namespace tavmo::handlers::kit {

// The path parameter name as a decimal integer (an optional "-" and
// digits, nothing else); nullopt when it is not one.
std::optional<int64_t> PathInt(const http::Request& r, std::string_view name);

}  // namespace tavmo::handlers::kit
