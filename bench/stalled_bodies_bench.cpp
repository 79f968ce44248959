// Clients that stall their uploads against the real executable (SQLite):
// 200 connections (each from a loopback address of its own) each send the headers of a 10 MiB upload
// (Content-Length: 10485760) with a session cookie and the first kilobyte
// of it, then nothing. Meanwhile wrk (4 threads, 16 connections, 5 s)
// asks GET /healthz, GET /api/auth/me with the cookie (a signed-in read
// that needs a worker) and q=index of the default storage (a signed-in
// listing): their p99 latencies are printed (goal: under 100 ms). Then the time until the server has answered or cut every
// stalled upload (their read deadline), and the serving process's
// resident memory before the clients came and 15 s after they all ended
// (goal: within 10% of before).
//
// The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo. Needs wrk.
//
// bench-deps: tavmo_base

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/stalled_upload.h"
#include "../tests/support/tavmo_proc.h"
#include "base/defer.h"
#include "bench_net.h"
#include "result_line.h"

namespace {

using namespace std::chrono_literals;

// Resident kilobytes of pid.
long sbRSS(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Requests per second and p99 in milliseconds of wrk on path.
std::pair<double, double> sbWrk(int port, const std::string& path, const std::string& header) {
  std::string out = benchnet::Run("wrk -t4 -c16 -d5s --latency" + (header.empty() ? "" : " -H '" + header + "'") +
                                  " 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1");
  std::smatch m;
  double rps = 0, p99 = -1;
  // Refused answers make no figure.
  if (out.find("Non-2xx") == std::string::npos &&
      std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    rps = std::stod(m[1]);
  if (rps == 0) std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    p99 = std::stod(m[1]);
    if (m[2] == "us") p99 /= 1000;
    if (m[2] == "s") p99 *= 1000;
  }
  return {rps, p99};
}

}  // namespace

int main() {
  if (!benchnet::Have("wrk")) {
    std::printf("wrk not available: skipped\n");
    return 0;
  }
  const char* bin = std::getenv("TAVMO_BIN");
  const std::string exe = bin != nullptr ? bin : "build/src/cmd/tavmo/tavmo";
  // The listed folder: a storage of 100 small files.
  const std::filesystem::path files = tavmo::testproc::FreshDir("stalled-bench-files");
  for (int i = 0; i < 100; ++i) std::ofstream(files / ("file-" + std::to_string(i) + ".txt")) << i;
  tavmo::base::Defer removeFiles{[&] { std::filesystem::remove_all(files); }};
  tavmo::testproc::Process t(
      exe, tavmo::testproc::Options{{"TAVMO_ADMIN_EMAIL=bench@example.test", "TAVMO_ADMIN_PASSWORD=bench password 123",
                                     "TAVMO_LOG_LEVEL=error", "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                     "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}",
                                     "TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort())},
                                    {"serve"},
                                    "stalled-bench",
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
  const std::string cookie = "Cookie: tavmo_session=" + login.body.substr(at + 9, 64);
  std::string ss = benchnet::Run("ss -Hltnp 'sport = :" + std::to_string(t.port()) + "' 2>/dev/null");
  auto pid_at = ss.find("pid=");
  const int pid = pid_at == std::string::npos ? 0 : std::atoi(ss.c_str() + pid_at + 4);
  // Warm: the routes and the sign-in once through wrk.
  auto [wrps, wp99] = sbWrk(t.port(), "/api/auth/me", cookie);
  std::printf("before the stalled uploads: /api/auth/me %.0f req/s p99 %.2f ms\n", wrps, wp99);
  const long before = pid > 0 ? sbRSS(pid) : 0;

  std::vector<int> stalled;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    // From a loopback address of its own (127.0.1.n), as 200 clients
    // would come from 200 machines.
    const uint32_t from = (127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + i % 250);
    int fd = tavmo::testproc::StalledUpload(t.port(), cookie + "\r\n", from);
    if (fd < 0) {
      std::printf("stalled client %d could not connect\n", i);
      return 1;
    }
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  auto [hrps, hp99] = sbWrk(t.port(), "/healthz", "");
  auto [mrps, mp99] = sbWrk(t.port(), "/api/auth/me", cookie);
  auto [lrps, lp99] = sbWrk(t.port(), "/api/files/manager?q=index&path=Files://", cookie);
  std::printf("with 200 stalled uploads: /healthz %.0f req/s p99 %.2f ms, /api/auth/me %.0f req/s p99 %.2f ms, a "
              "listing %.0f req/s p99 %.2f ms (goal: p99 < 100 ms: %s)\n",
              hrps, hp99, mrps, mp99, lrps, lp99,
              hrps > 0 && mrps > 0 && lrps > 0 && hp99 >= 0 && mp99 >= 0 && lp99 >= 0 && hp99 < 100 && mp99 < 100 &&
                      lp99 < 100
                  ? "met"
                  : "NOT met");
  tavmo::bench::ResultLine("200 stalled uploads: p99 of a signed-in listing (ms)", lrps > 0 ? lp99 : -1, "< 100", 100,
                           true);
  tavmo::bench::ResultLine("200 stalled uploads: p99 of /healthz (ms)", hrps > 0 ? hp99 : -1, "< 100", 100, true);
  size_t left = stalled.size();
  while (left > 0 && std::chrono::steady_clock::now() < began + 120s) {
    left = 0;
    for (int fd : stalled) left += tavmo::testproc::Settled(fd) ? 0 : 1;
    if (left > 0) std::this_thread::sleep_for(100ms);
  }
  const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (int fd : stalled) ::close(fd);
  std::printf("stalled uploads answered or cut: %zu of 200 after %.1f s\n", stalled.size() - left, ended);
  std::this_thread::sleep_for(15s);
  const long after = pid > 0 ? sbRSS(pid) : 0;
  std::printf("resident memory: %ld KiB before, %ld KiB 15 s after (%.2f; goal <= 1.10: %s)\n", before, after,
              before > 0 ? static_cast<double>(after) / before : 0.0,
              before > 0 && after <= before * 11 / 10 ? "met" : "NOT met");
  tavmo::bench::ResultLine("200 stalled uploads: resident memory after / before", before > 0 ? double(after) / before : -1,
                           "<= 1.10", 1.10, true);
  return 0;
}
