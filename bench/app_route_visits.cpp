// Visits of an app's short addresses through the door, beside the door's
// own not-found answer for an address no app serves, in one run of the
// real executable: the test app "shortener" (its redirect for /go/abc) is
// installed and set up by the test tool on the stopped server's data
// folder, then 2,000 curl requests with 16 at a time ask each path in turn
// for a few rounds (TAVMO_BENCH_ROUNDS, default 3). Each request names a
// client address of its own (X-Forwarded-For, from the loopback proxy the
// server trusts), so the door's 120 visits a minute per client do not cut
// the run short. Prints the p50 of each and their ratio; goal: a visit's
// p50 at most 2 ms.
//
// The app tool is TAVMO_APPTOOL (else build/tests/apptool), the guest
// TAVMO_GUESTS_DIR/shortener.wasm (else build/tests/guests). Needs curl.
// bench-deps: nlohmann_json::nlohmann_json
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testdir.h"
#include "bench_net.h"
#include "bench_tavmo.h"

namespace {

namespace fs = std::filesystem;

fs::path guest() {
  if (const char* g = std::getenv("TAVMO_GUESTS_DIR")) return fs::path(g) / "shortener.wasm";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests/guests/shortener.wasm";
}

struct Visits {
  double p50 = 0;
  int answered = 0;  // answers with the wanted status
};

// 2,000 requests of path, 16 at a time, each from a client address of its
// own; their times and how many answered want.
Visits visit(int port, const std::string& path, int round, const std::string& want) {
  const std::string cmd = "seq 0 1999 | xargs -P 16 -I{} sh -c 'i={}; curl -s -o /dev/null -w \"%{http_code} "
                          "%{time_total}\\n\" --max-time 30 -H \"X-Forwarded-For: 10." +
                          std::to_string(round) +
                          ".$((i / 250)).$((i % 250 + 1))\" http://127.0.0.1:" + std::to_string(port) + path + "'";
  std::istringstream lines(benchnet::Run(cmd));
  std::vector<double> times;
  Visits v;
  std::string code;
  double t = 0;
  while (lines >> code >> t) {
    times.push_back(t * 1000);
    if (code == want) ++v.answered;
  }
  if (times.empty()) return v;
  std::sort(times.begin(), times.end());
  v.p50 = times[times.size() / 2];
  return v;
}

}  // namespace

int main() {
  if (!benchnet::Have("curl")) {
    std::printf("curl not available: skipped\n");
    return 0;
  }
  if (!fs::exists(tavmo::bench::AppTool()) || !fs::exists(guest())) {
    std::printf("the app tool or the shortener guest is not built (%s, %s): skipped\n", tavmo::bench::AppTool().c_str(),
                guest().c_str());
    return 0;
  }
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  fs::path dir = tavmo::base::MakeTestDir("bench-app-routes");
  fs::create_directories(dir / "files");
  std::ofstream(dir / "shortener.json")
      << R"({"manifest_version":1,"name":"shortener","version":"1.0.0","label":{"en":"Short links"},)"
         R"("permissions":["public_routes","data","link_shortener"],)"
         R"("routes":[{"id":"r","label":{"en":"Short links"},"default_prefix":"go"}],"link_shortener":{"route":"r"}})";

  fs::path data = dir / "data";
  tavmo::bench::Tavmo srv;
  std::vector<std::string> env = tavmo::bench::LocalStorageEnv(dir / "files");
  env.push_back("TAVMO_LOG_LEVEL=error");
  if (!srv.Start(data, dir / "serve.log", env)) {
    std::fprintf(stderr, "the server did not start; see %s\n", (dir / "serve.log").c_str());
    return 1;
  }
  const int port = srv.http;
  srv.Stop();
  const std::string tool = "TAVMO_TEST_TMP='" + dir.string() + "' '" + tavmo::bench::AppTool().string() + "' ";
  std::string installed = benchnet::Run(tool + "install '" + data.string() + "' --manifest '" +
                                        (dir / "shortener.json").string() + "' --wasm '" + guest().string() +
                                        "' --grant public_routes --grant data --grant link_shortener 2>&1");
  auto at = installed.find("\"id\":");
  if (at == std::string::npos) {
    std::fprintf(stderr, "the app did not install: %s\n", installed.c_str());
    return 1;
  }
  const std::string id = std::to_string(std::atoll(installed.c_str() + at + 5));
  const std::string origin = " --origin http://127.0.0.1:" + std::to_string(port);
  std::string base = benchnet::Run(tool + "setup add-base '" + data.string() + "' " + id + " r --prefix go" + origin + " 2>&1");
  std::string done = benchnet::Run(tool + "setup complete '" + data.string() + "' " + id + " --actor 1" + origin + " 2>&1");
  if (!srv.Start(data, dir / "serve.log", env)) {
    std::fprintf(stderr, "the server did not start again; see %s\n%s%s", (dir / "serve.log").c_str(), base.c_str(),
                 done.c_str());
    return 1;
  }
  std::printf("load average %s", benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::vector<double> visitsP50, floorP50;
  for (int i = 0; i < rounds; ++i) {
    Visits v = visit(srv.http, "/go/abc", i, "302");
    Visits f = visit(srv.http, "/nothing-here/abc", i, "404");
    if (v.answered < 2000 || f.answered < 2000) {
      std::fprintf(stderr, "round %d: %d of 2000 visits redirected, %d of 2000 misses not found\n", i + 1, v.answered,
                   f.answered);
      return 1;
    }
    visitsP50.push_back(v.p50);
    floorP50.push_back(f.p50);
    std::printf("round %d: visit p50 %.3f ms, door's not-found p50 %.3f ms, ratio %.2f\n", i + 1, v.p50, f.p50,
                f.p50 > 0 ? v.p50 / f.p50 : 0);
  }
  std::sort(visitsP50.begin(), visitsP50.end());
  std::sort(floorP50.begin(), floorP50.end());
  double v = visitsP50[visitsP50.size() / 2], f = floorP50[floorP50.size() / 2];
  std::printf("app route visit p50 %.3f ms beside the door's not-found %.3f ms (ratio %.2f); goal p50 <= 2 ms: %s\n", v,
              f, f > 0 ? v / f : 0, v <= 2 ? "met" : "NOT met");
  return 0;
}
