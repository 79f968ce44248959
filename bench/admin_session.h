// The session of a benchmark's first administrator: a sign-in on the real
// executable's HTTP port and the cookie header its answer carries; and, for
// the benchmarks run from the source folder, a server started with that
// administrator and signed in to.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The first administrator of the servers AdminServeOptions starts.
inline const std::string kAdminEmail = "bench@example.test";
inline const std::string kAdminPassword = "bench password 123";

// TAVMO_BIN, else build/src/cmd/tavmo/tavmo below the folder the benchmark
// runs in.
inline std::string SourceFolderExecutable() {
  const char* bin = std::getenv("TAVMO_BIN");
  return bin != nullptr ? bin : "build/src/cmd/tavmo/tavmo";
}
// `tavmo serve` with kAdminEmail as its first administrator and env added;
// name is the prefix of its folder, data its data folder when given.
inline tavmo::testproc::Options AdminServeOptions(std::string name, std::vector<std::string> env = {},
                                                  std::optional<std::filesystem::path> data = std::nullopt) {
  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=" + kAdminEmail, "TAVMO_ADMIN_PASSWORD=" + kAdminPassword};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.name = std::move(name);
  o.data_dir = std::move(data);
  return o;
}

// The cookie header of kAdminEmail's session once proc answers, or "" when
// it did not start or the sign-in was refused (which is said).
inline std::string ReadyAdminCookie(tavmo::testproc::Process& proc) {
  if (!proc.WaitReady()) {
    std::printf("the server did not start: %s\n", proc.Log().c_str());
    return "";
  }
  std::string cookie = AdminCookie(proc.port(), kAdminEmail, kAdminPassword);
  if (cookie.empty()) std::printf("the administrator could not sign in\n");
  return cookie;
}

// "Authorization: Bearer ..." of a new API token of the administrator with
// these scopes (POST /api/tokens with the admin cookie header), or "" when
// it was refused (which is said).
inline std::string MintedBearer(int port, const std::string& admin, const std::string& scopes) {
  auto minted = tavmo::testproc::Send(port, "POST", "/api/tokens", admin + "Content-Type: application/json\r\n",
                                      nlohmann::json{{"label", "bench"}, {"scopes", scopes}}.dump());
  auto j = nlohmann::json::parse(minted.body, nullptr, false);
  if (minted.status != 201 || !j.is_object() || !j["token"].is_string()) {
    std::printf("could not mint a token: %d %s\n", minted.status, minted.body.c_str());
    return "";
  }
  return "Authorization: Bearer " + j["token"].get<std::string>();
}

}  // namespace benchsession
