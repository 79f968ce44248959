// The AI clients' administration mirror against the administration API,
// side by side in one run of the real executable: the first administrator
// signs in and mints an admin-scoped API token for itself; then wrk -t2
// -c8 -d10s asks GET /api/ai/admin/users with the token and GET
// /api/admin/users with the session, in turn, for a few rounds. Prints
// requests per second of each, each round's time ratio (mirror /
// administration) and the median (goal: at most 1.2).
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

int main() {
  if (benchnet::Run("command -v wrk").empty()) {
    std::printf("wrk not available: skipped\n");
    return 0;
  }
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  tavmo::testproc::Process proc(
      benchsession::SourceFolderExecutable(),
      benchsession::AdminServeOptions("ai-admin-bench", {"TAVMO_LOG_LEVEL=error",
                                                         "TAVMO_LISTEN=127.0.0.1:" +
                                                             std::to_string(tavmo::testproc::FreePort())}));
  std::string cookie = benchsession::ReadyAdminCookie(proc);
  if (cookie.empty()) return 1;
  const int port = proc.port();
  auto minted = tavmo::testproc::Send(port, "POST", "/api/admin/ai-tokens", cookie + "Content-Type: application/json\r\n",
                                      R"({"label":"bench","scopes":"read,admin"})");
  auto j = nlohmann::json::parse(minted.body, nullptr, false);
  if (minted.status != 201 || !j.is_object() || !j["token"].is_string()) {
    std::printf("could not mint the token: %d %s\n", minted.status, minted.body.c_str());
    return 1;
  }
  const std::string bearer = "Authorization: Bearer " + j["token"].get<std::string>();
  const std::string session = cookie.substr(0, cookie.find("\r\n"));

  std::vector<double> ratios;
  for (int round = 0; round < rounds; round++) {
    double mirror = benchnet::WrkRate(port, "/api/ai/admin/users", bearer);
    double admin = benchnet::WrkRate(port, "/api/admin/users", session);
    double ratio = mirror > 0 ? admin / mirror : 0;
    ratios.push_back(ratio);
    std::printf("round %d: mirror %.0f req/s, administration %.0f req/s, time ratio mirror/administration %.2f\n",
                round + 1, mirror, admin, ratio);
  }
  double m = tavmo::bench::Median(ratios);
  std::printf("median time ratio mirror/administration: %.2f (goal at most 1.2): %s\n", m,
              m > 0 && m <= 1.2 ? "met" : "missed");
  return 0;
}
