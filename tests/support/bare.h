// An API answer's JSON without its "message", the sentence for people:
// tests of an answer's code and fields compare what is left.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tavmo::testproc {

inline nlohmann::json Bare(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) j.erase("message");
  return j;
}

}  // namespace tavmo::testproc
