// The session of a benchmark's first administrator: a sign-in on the real
// executable's HTTP port and the cookie header its answer carries.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"

namespace benchsession {

// "Cookie: ...\r\n" of a fresh session of email, or "" when the sign-in
// was refused; then refusal (when given) holds the answer's status and body.
inline std::string AdminCookie(int port, const std::string& email, const std::string& password,
                               std::string* refusal = nullptr) {
  auto login = tavmo::testproc::Send(port, "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                     nlohmann::json{{"email", email}, {"password", password}}.dump());
  auto j = nlohmann::json::parse(login.body, nullptr, false);
  if (login.status != 200 || !j.is_object() || !j.contains("token") || !j["token"].is_string()) {
    if (refusal != nullptr) *refusal = std::to_string(login.status) + " " + login.body;
    return "";
  }
  return "Cookie: tavmo_session=" + j["token"].get<std::string>() + "\r\n";
}

}  // namespace benchsession
