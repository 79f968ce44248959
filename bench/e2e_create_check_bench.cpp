// What the encryption policy's create check costs an upload: through the
// real executable's file manager "upload" action (a multipart form sent by
// curl with a session), 1,000 small encrypted files ("x.tve": the policy
// is asked, and allows them) beside 1,000 small plain files of the same
// size (the policy is never asked), alternating one by one. Prints both
// medians and their difference against the goal (at most 2 ms). Uploads
// from TAVMO_BENCH_UPLOADS (default 1000). The executable is TAVMO_BIN,
// else the one of this build folder. Needs curl.
//
// bench-deps: tavmo_base

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "big_file.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kCreateCheckPassword = "create check bench password 1";

// Seconds of one upload, or a negative number when it was not stored.
double createCheckUpload(const std::string& args) {
  auto t0 = std::chrono::steady_clock::now();
  std::string code = benchnet::Run("curl -s -o /dev/null -w '%{http_code}' " + args);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return code == "200" ? ms : -1;
}

double createCheckMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  int uploads = 1000;
  if (const char* n = std::getenv("TAVMO_BENCH_UPLOADS")) uploads = std::max(1, std::atoi(n));
  if (!benchnet::Have("curl")) {
    std::printf("curl not available: create check comparison skipped\n");
    return 0;
  }
  if (!fs::exists(bench::Executable())) {
    std::printf("no executable at %s (set TAVMO_BIN): create check comparison skipped\n", bench::Executable().c_str());
    return 0;
  }
  bench::TempDir tmp("e2e-create-check");
  fs::path files = tmp.path / "files";
  fs::create_directories(files / "up");
  fs::path source = tmp.path / "small.bin";
  std::ofstream(source) << std::string(512, 's');

  bench::Tavmo t;
  std::vector<std::string> env = bench::LocalStorageEnv(files);
  env.push_back("TAVMO_ADMIN_EMAIL=bench@check.test");
  env.push_back(std::string("TAVMO_ADMIN_PASSWORD=") + kCreateCheckPassword);
  fs::create_directories(tmp.path / "data");
  if (!t.Start(tmp.path / "data", tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(t.http);
  auto login = nlohmann::json::parse(
      benchnet::Run("curl -s -H 'Content-Type: application/json' --data-binary '{\"email\":\"bench@check.test\","
                    "\"password\":\"" + std::string(kCreateCheckPassword) + "\"}' " + base + "/api/auth/login"),
      nullptr, false);
  if (!login.is_object() || !login.contains("token")) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  const std::string cookie = "-H 'Cookie: tavmo_session=" + login["token"].get<std::string>() + "' ";
  auto upload = [&](const std::string& name) {
    return createCheckUpload(cookie + "-F path=Files://up -F 'file[]=@" + source.string() + ";filename=" + name +
                             "' '" + base + "/api/files/manager?q=upload'");
  };

  std::vector<double> checked, plain;
  for (int i = 0; i < uploads; ++i) {
    // Alternating which goes first, so neither side pays for the other.
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = upload("x" + std::to_string(i) + ".tve");
      b = upload("x" + std::to_string(i) + ".txt");
    } else {
      b = upload("x" + std::to_string(i) + ".txt");
      a = upload("x" + std::to_string(i) + ".tve");
    }
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "upload %d was not stored; see %s\n", i, (tmp.path / "tavmo.log").c_str());
      return 1;
    }
    checked.push_back(a);
    plain.push_back(b);
  }
  const double withCheck = createCheckMedian(checked), without = createCheckMedian(plain);
  std::printf("%d small uploads each: encrypted (checked) p50 %.2f ms, plain p50 %.2f ms, added %.2f ms, ratio %.2f\n",
              uploads, withCheck, without, withCheck - without, without > 0 ? withCheck / without : 0);
  tavmo::bench::ResultLine("e2e create check added p50 / 2 ms", std::max(0.001, withCheck - without) / 2.0, "<= 1.0",
                           1.0, true);
  return 0;
}
