// The members of a JSON object kept as their raw text, so that a document
// rewritten with one member changed keeps every other value exactly as it
// was sent (numbers included). Pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavmo::handlers::kit {

// Member name (decoded) to its raw value text; a repeated name keeps its
// last value.
using RawMembers = std::map<std::string, std::string>;

// The members of text when it is one valid JSON object (blanks around it
// allowed); nullopt otherwise.
std::optional<RawMembers> rawMembers(std::string_view text);

// The object written back: members in name order, values compacted.
std::string encodeRawMembers(const RawMembers& m);

// text without the blanks between tokens (strings untouched).
std::string compactJSON(std::string_view text);

}  // namespace tavmo::handlers::kit
