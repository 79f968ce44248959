// A request whose body is a JSON document, over a fresh connection with the
// caller's headers (a cookie or a token line); a null document sends none.
// And the error code of a JSON answer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/tavmo_proc.h"

namespace tavmo::testproc {

inline Answer SendJSON(int port, const std::string& method, const std::string& path, const std::string& headers,
                       const nlohmann::json& body) {
  if (body.is_null()) return Send(port, method, path, headers);
  return Send(port, method, path, headers + "Content-Type: application/json\r\n", body.dump());
}

// The "error" of an answer's JSON object, or "" when it has none as text.
inline std::string ErrorCode(const Answer& a) {
  nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

}  // namespace tavmo::testproc
