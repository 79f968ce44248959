// The capabilities answer every page of the web application reads first,
// against the health check of the same server, side by side in one run of
// the real executable: the first administrator signs in, then wrk -t2 -c8
// -d10s asks GET /api/capabilities with the session cookie and GET /healthz
// in turn, for a few rounds. Prints requests per second of each, each
// round's time ratio (capabilities / healthz) with the machine's load and
// the median (goal: at most 3).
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
  // A port of its own: the log, at "error", names none.
  tavmo::testproc::Process proc(
      benchsession::SourceFolderExecutable(),
      benchsession::AdminServeOptions("caps-bench", {"TAVMO_LOG_LEVEL=error",
                                                     "TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort())}));
  std::string admin = benchsession::ReadyAdminCookie(proc);
  if (admin.empty()) return 1;
  const int port = proc.port();
  // The cookie header without its line end.
  const std::string cookie = admin.substr(0, admin.find("\r\n"));
  std::vector<double> ratios;
  for (int round = 0; round < rounds; round++) {
    double caps = benchnet::WrkRate(port, "/api/capabilities", cookie);
    double health = benchnet::WrkRate(port, "/healthz", "Accept: */*");
    double ratio = caps > 0 ? health / caps : 0;
    ratios.push_back(ratio);
    double load[1] = {0};
    (void)getloadavg(load, 1);
    std::printf("round %d: capabilities %.0f req/s, healthz %.0f req/s, time ratio %.2f (machine load %.1f)\n",
                round + 1, caps, health, ratio, load[0]);
  }
  double m = tavmo::bench::Median(ratios);
  std::printf("median time ratio capabilities/healthz: %.2f (goal at most 3): %s\n", m,
              m > 0 && m <= 3 ? "met" : "missed");
  return 0;
}
