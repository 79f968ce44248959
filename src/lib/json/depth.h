// How deep a JSON text nests, read from its bytes before any tree is built
// (brackets inside strings do not count), so a reader can refuse a
// document deeper than it will hold.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavmo::json {

// The offset of the first byte that opens container number max_depth + 1,
// or npos when the text nests no deeper than max_depth.
size_t TooDeepAt(std::string_view text, size_t max_depth);

}  // namespace tavmo::json
