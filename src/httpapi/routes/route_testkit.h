// For tests that serve every route of a router: a request target that a
// route pattern matches.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::routes {

// The pattern with each parameter ("{id}", "{name:regex}") as "7" and a
// catch-all "*" as "a/b".
inline std::string SampleTarget(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == '{') {
      i = pattern.find('}', i);
      out += "7";
    } else if (pattern[i] == '*') {
      out += "a/b";
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace tavmo::routes
