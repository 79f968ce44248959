// A strict JSON reader and compact writer for request bodies that are
// checked and rewritten: numbers keep their literal text, duplicate member
// names are refused, nesting is capped, invalid UTF-8 reads as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavmo::confine {

struct JSONValue {
  enum Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Null;
  bool boolean = false;
  std::string text;  // the decoded string, or the number's literal
  std::vector<JSONValue> items;
  std::vector<std::pair<std::string, JSONValue>> members;
};

inline constexpr size_t kJSONMaxDepth = 512;

// Reads the first JSON value of text (bytes after it are not looked at).
base::Result<JSONValue> ReadJSONValue(std::string_view text);
// Compact text, object members sorted by name, no HTML escaping.
std::string WriteJSON(const JSONValue& v);

}  // namespace tavmo::confine
