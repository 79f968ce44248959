// The signed-in account read against the health route, side by side in one
// run of the real executable: the first administrator signs in, then wrk
// (8 connections) asks GET /api/auth/me with the session cookie, through
// the whole chain (global middleware, sign-in, verb guard, tenant scope,
// audit, handler and catalogue), and GET /healthz, alternating for a few
// rounds. Prints requests per second of both, each round's ratio and the
// median ratio (goal: at least 0.50). The executable is TAVMO_BIN, else
// build/src/cmd/tavmo/tavmo; TAVMO_BENCH_ROUNDS sets the rounds (default 3).
// Needs wrk.
//
// bench-deps: tavmo_base

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../tests/support/tavmo_proc.h"

namespace {

std::string meRun(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

double meWrk(int port, const std::string& path, const std::string& header) {
  std::string h = header.empty() ? "" : " -H '" + header + "'";
  std::string out = meRun("wrk -t4 -c8 -d3s" + h + " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

}  // namespace

int main() {
  if (meRun("command -v wrk").empty()) {
    std::printf("wrk not available: skipped\n");
    return 0;
  }
  const char* bin = std::getenv("TAVMO_BIN");
  std::string exe = bin != nullptr ? bin : "build/src/cmd/tavmo/tavmo";
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));

  tavmo::testproc::Process t(exe, tavmo::testproc::Options{{"TAVMO_ADMIN_EMAIL=bench@example.test",
                                                           "TAVMO_ADMIN_PASSWORD=bench password 123",
                                                           "TAVMO_LOG_LEVEL=error"},
                                                          {"serve"},
                                                          "signin-bench",
                                                          std::nullopt});
  if (!t.WaitReady()) {
    std::printf("the server did not start: %s\n", t.Log().c_str());
    return 1;
  }
  auto login = tavmo::testproc::Send(t.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                     R"({"email":"bench@example.test","password":"bench password 123"})");
  auto at = login.body.find("\"token\":\"");
  if (login.status != 200 || at == std::string::npos) {
    std::printf("sign-in failed (%d): %s\n", login.status, login.body.c_str());
    return 1;
  }
  std::string token = login.body.substr(at + 9, 64);
  std::string cookie = "Cookie: tavmo_session=" + token;
  auto me = tavmo::testproc::Send(t.port(), "GET", "/api/auth/me", cookie + "\r\n");
  std::printf("GET /api/auth/me with the cookie answers %d%s\n", me.status,
              me.status == 200 ? "" : " (not the account: the figure measures that answer)");

  std::vector<double> ratios;
  for (int i = 0; i < rounds; i++) {
    double ours = meWrk(t.port(), "/api/auth/me", cookie);
    double ref = meWrk(t.port(), "/healthz", "");
    double ratio = ref > 0 ? ours / ref : 0;
    ratios.push_back(ratio);
    std::printf("round %d: /api/auth/me %.0f req/s, /healthz %.0f req/s, ratio %.2f\n", i + 1, ours, ref, ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio /api/auth/me over /healthz: %.2f (goal >= 0.50)\n", ratios[ratios.size() / 2]);
  return 0;
}
