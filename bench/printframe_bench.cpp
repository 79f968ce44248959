// The print frame of the real executable beside the embedded index page:
// wrk -t2 -c32 -d10s on GET /_print/ and on GET / in turn, for a few rounds
// (TAVMO_BENCH_ROUNDS, default 3). Goal: the print frame's requests per
// second at least 0.8 times the index's (median of the rounds' ratios).
//
// The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo. Needs wrk.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/testdir.h"
#include "bench_net.h"
#include "bench_tavmo.h"

namespace {

double rps(int port, const std::string& path) {
  std::string out = benchnet::Run("wrk -t2 -c32 -d10s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
    std::fprintf(stderr, "%s: %s non-2xx answers\n", path.c_str(), m[1].str().c_str());
    return 0;
  }
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

}  // namespace

int main() {
  if (!benchnet::Have("wrk")) {
    std::printf("wrk not available: skipped\n");
    return 0;
  }
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::filesystem::path dir = tavmo::base::MakeTestDir("bench-printframe");
  std::filesystem::create_directories(dir / "files");
  tavmo::bench::Tavmo srv;
  std::vector<std::string> env = tavmo::bench::LocalStorageEnv(dir / "files");
  env.push_back("TAVMO_FRAME_ANCESTORS=https://a.example");
  if (!srv.Start(dir, dir / "serve.log", env)) {
    std::fprintf(stderr, "the server did not start; see %s\n", (dir / "serve.log").c_str());
    return 1;
  }
  std::printf("load average %s", benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double frame = rps(srv.http, "/_print/");
    double index = rps(srv.http, "/");
    if (frame <= 0 || index <= 0) return 1;
    ratios.push_back(frame / index);
    std::printf("round %d: GET /_print/ %.0f req/s, GET / %.0f req/s, ratio %.2f\n", i + 1, frame, index, frame / index);
  }
  std::sort(ratios.begin(), ratios.end());
  double median = ratios[ratios.size() / 2];
  std::printf("print frame beside the index page: median ratio %.2f (goal >= 0.8): %s\n", median,
              median >= 0.8 ? "met" : "NOT met");
  return 0;
}
