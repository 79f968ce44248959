// The image references settings and profiles store (a logo, an avatar).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tavmo::handlers::kit {

// A stored image reference: empty, a data:image/ address of at most limit
// bytes, or an http(s) URL or site-relative path of at most 2048 bytes.
base::Status validateImageRef(std::string_view label, std::string_view value, size_t data_limit);

}  // namespace tavmo::handlers::kit
