// JSON strings as the answers' encoder writes them, for code that writes
// answers as text (text.h) instead of building a tree.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::json {

// Appends s quoted, never failing: as AppendString (text.h) writes it, and
// text that is not UTF-8 with its faulty bytes replaced by U+FFFD as
// nlohmann's dump() replaces them (error_handler_t::replace).
void AppendStringReplacing(std::string& out, std::string_view s);

}  // namespace tavmo::json
