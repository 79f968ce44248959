// The caller's own effective permissions against the signed-in account
// read, side by side in one run of the real executable: the first
// administrator signs in and, through the administration API, makes an
// ordinary account holding a custom role and one exception, which signs in
// too; then wrk -t2 -c8 -d10s asks GET /api/auth/me/permissions and
// GET /api/auth/me in turn, with each account's cookie, for a few rounds.
// Prints requests per second of each, each round's time ratio
// (permissions / me) and the median ratio per account (goal: at most 2).
//
// The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo;
// TAVMO_BENCH_ROUNDS sets the rounds (default 3). Needs wrk.
//
// bench-deps: nlohmann_json::nlohmann_json

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"
#include "admin_session.h"
#include "bench_net.h"
#include "best_time.h"

namespace {

// Sends body as JSON with the cookie; the answer's status and JSON.
std::pair<int, nlohmann::json> permsCall(int port, const std::string& method, const std::string& path,
                                         const std::string& cookie, const nlohmann::json& body) {
  auto a = tavmo::testproc::Send(port, method, path, cookie + "Content-Type: application/json\r\n", body.dump());
  return {a.status, nlohmann::json::parse(a.body, nullptr, false)};
}

}  // namespace

int main() {
  if (benchnet::Run("command -v wrk").empty()) {
    std::printf("wrk not available: skipped\n");
    return 0;
  }
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  const std::string& password = benchsession::kAdminPassword;
  // A port of its own: the log, at "error", names none.
  tavmo::testproc::Process proc(
      benchsession::SourceFolderExecutable(),
      benchsession::AdminServeOptions("perms-bench", {"TAVMO_LOG_LEVEL=error",
                                                      "TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort())}));
  std::string admin = benchsession::ReadyAdminCookie(proc);
  if (admin.empty()) return 1;
  int port = proc.port();
  auto [madeStatus, made] = permsCall(port, "POST", "/api/admin/users", admin,
                                      {{"email", "member@example.test"}, {"password", password}, {"username", "member"}});
  auto [roleStatus, role] = permsCall(port, "POST", "/api/admin/roles", admin,
                                      {{"name", "Editors"},
                                       {"permissions", {"files.download", "files.create", "files.modify", "share.links"}},
                                       {"enabled", true}});
  if (madeStatus != 200 || roleStatus != 201) {
    std::printf("could not make the account (%d) or the role (%d)\n", madeStatus, roleStatus);
    return 1;
  }
  std::string id = std::to_string(made["id"].get<int64_t>());
  auto [givenStatus, given] = permsCall(port, "PUT", "/api/admin/users/" + id + "/roles", admin, {{"role_id", role["id"]}});
  auto [exceptStatus, except] = permsCall(port, "PUT", "/api/admin/users/" + id + "/exceptions", admin,
                                          {{"overrides", {{"share.links", "deny"}}}});
  std::string member = benchsession::AdminCookie(port, "member@example.test", password);
  if (givenStatus != 200 || exceptStatus != 200 || member.empty()) {
    std::printf("could not give the role (%d) or the exception (%d), or sign the account in\n", givenStatus,
                exceptStatus);
    return 1;
  }

  struct Caller {
    const char* name;
    std::string cookie;
    std::vector<double> ratios;
  } callers[] = {{"administrator", admin, {}}, {"account with a role and an exception", member, {}}};
  for (int round = 0; round < rounds; round++) {
    for (auto& c : callers) {
      // The cookie header without its line end.
      const std::string header = c.cookie.substr(0, c.cookie.find("\r\n"));
      double perms = benchnet::WrkRate(port, "/api/auth/me/permissions", header);
      double me = benchnet::WrkRate(port, "/api/auth/me", header);
      double ratio = perms > 0 ? me / perms : 0;
      c.ratios.push_back(ratio);
      std::printf("round %d %s: me/permissions %.0f req/s, me %.0f req/s, time ratio %.2f\n", round + 1, c.name, perms,
                  me, ratio);
    }
  }
  for (const auto& c : callers) {
    double m = tavmo::bench::Median(c.ratios);
    std::printf("median time ratio permissions/me, %s: %.2f (goal at most 2): %s\n", c.name, m,
                m > 0 && m <= 2 ? "met" : "missed");
  }
  return 0;
}
