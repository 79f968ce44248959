// One large upload through the real executable's file manager "upload"
// action (a multipart form sent by curl with a session) beside the same
// file PUT to nginx's WebDAV module, in one run, with the serving
// process's resident memory above idle while the upload runs. Size in MiB
// from TAVMO_BENCH_UPLOAD_MIB (default 1024), rounds from
// TAVMO_BENCH_ROUNDS (default 3); every landed copy is removed before the
// next; each upload starts after a sync, in alternating order. The
// executable is TAVMO_BIN, else the one of this build folder. Needs nginx
// and curl.
//
// bench-deps: tavmo_base

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_net.h"
#include "bench_nginx.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr const char* kUploadBenchPassword = "upload bench password 1";

// Resident KiB of a process.
int64_t uploadRSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int64_t kib = 0;
  while (f >> key)
    if (key == "VmRSS:") f >> kib;
  return kib;
}

double uploadCurl(const std::string& args) {
  auto t0 = std::chrono::steady_clock::now();
  std::string code = benchnet::Run("curl -s -o /dev/null -w '%{http_code}' " + args);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (code != "200" && code != "201" && code != "204") {
    std::fprintf(stderr, "upload answered %s\n", code.c_str());
    return 0;
  }
  return s;
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 1024;
  if (const char* s = std::getenv("TAVMO_BENCH_UPLOAD_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  if (!benchnet::Have("nginx") || !benchnet::Have("curl")) {
    std::printf("nginx or curl not available: upload comparison skipped\n");
    return 0;
  }
  if (!fs::exists(bench::Executable())) {
    std::printf("no executable at %s (set TAVMO_BIN): upload comparison skipped\n", bench::Executable().c_str());
    return 0;
  }
  bench::TempDir tmp("fm-upload");
  fs::path files = tmp.path / "files", ngRoot = tmp.path / "nginx", ngTemp = tmp.path / "nginx-temp";
  fs::create_directories(files / "up");
  fs::create_directories(ngRoot);
  fs::create_directories(ngTemp);
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path source = tmp.path / "source.bin";
  if (!bench::WriteBig(source, mib << 20)) {
    std::fprintf(stderr, "source file not written\n");
    return 1;
  }

  bench::Tavmo t;
  std::vector<std::string> env = bench::LocalStorageEnv(files);
  env.push_back("TAVMO_ADMIN_EMAIL=bench@upload.test");
  env.push_back(std::string("TAVMO_ADMIN_PASSWORD=") + kUploadBenchPassword);
  fs::create_directories(tmp.path / "data");
  if (!t.Start(tmp.path / "data", tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(t.http);
  auto login = nlohmann::json::parse(
      benchnet::Run("curl -s -H 'Content-Type: application/json' --data-binary "
                    "'{\"email\":\"bench@upload.test\",\"password\":\"" +
                    std::string(kUploadBenchPassword) + "\"}' " + base + "/api/auth/login"),
      nullptr, false);
  if (!login.is_object() || !login.contains("token")) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  const std::string cookie = "-H 'Cookie: tavmo_session=" + login["token"].get<std::string>() + "' ";
  benchnet::Nginx ng;
  auto ready = [](int port) {
    return benchnet::Run("curl -s -o /dev/null -w '%{http_code}' -T /dev/null http://127.0.0.1:" +
                         std::to_string(port) + "/probe") == "201";
  };
  if (!ng.Start(ngRoot, "    location / { dav_methods PUT; create_full_put_path on; }\n",
                "  client_max_body_size 0;\n", ngTemp, ready)) {
    std::printf("nginx did not start: upload comparison skipped\n");
    return 0;
  }
  // A new name each round: the one before was removed behind the
  // server's back, and an upload onto its name would be a replacement.
  auto ours = [&](int round) {
    return cookie + "-F path=Files://up -F 'file[]=@" + source.string() + ";filename=up-" + std::to_string(round) +
           ".bin' '" + base + "/api/files/manager?q=upload'";
  };
  const std::string ref = "-T '" + source.string() + "' http://127.0.0.1:" + std::to_string(ng.port) + "/up/big.bin";

  std::vector<double> ratios;
  int64_t worst = 0;
  for (int r = 0; r < rounds; ++r) {
    // Each upload starts with no dirty pages of the one before, and the
    // order alternates, so neither side pays for the other's write-back.
    double a = 0, b = 0;
    int64_t idle = 0;
    std::atomic<int64_t> peak{0};
    auto runOurs = [&] {
      ::sync();
      idle = uploadRSS(t.pid);
      peak = idle;
      std::atomic<bool> done{false};
      std::thread sampler([&] {
        while (!done) {
          peak = std::max<int64_t>(peak, uploadRSS(t.pid));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      a = uploadCurl(ours(r));
      done = true;
      sampler.join();
    };
    auto runRef = [&] {
      ::sync();
      b = uploadCurl(ref);
    };
    if (r % 2 == 0) {
      runOurs();
      runRef();
    } else {
      runRef();
      runOurs();
    }
    const fs::path landedAt = files / "up" / ("up-" + std::to_string(r) + ".bin");
    bool landed = fs::exists(landedAt) && fs::file_size(landedAt) == static_cast<uintmax_t>(mib << 20);
    fs::remove(landedAt);
    fs::remove(ngRoot / "up" / "big.bin");
    if (a <= 0 || b <= 0 || !landed) {
      std::fprintf(stderr, "a round failed (ours landed: %d)\n", landed);
      return 1;
    }
    double mibA = double(mib) / a, mibB = double(mib) / b;
    int64_t above = (peak - idle) / 1024;
    worst = std::max(worst, above);
    std::printf("%lld MiB upload, round %d: ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f; resident memory %lld MiB "
                "above idle\n",
                static_cast<long long>(mib), r + 1, mibA, mibB, mibA / mibB, static_cast<long long>(above));
    std::fflush(stdout);
    ratios.push_back(mibA / mibB);
  }
  std::printf("%lld MiB upload: median speed ratio ours/nginx %.2f (goal >= 0.9); most resident memory above idle "
              "%lld MiB (goal < 64); load average %s",
              static_cast<long long>(mib), bench::Median(ratios), static_cast<long long>(worst),
              benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  bench::ResultLine("File manager upload of 1 GiB (speed / nginx PUT)", bench::Median(ratios), ">= 0.9", 0.9, false);
  return 0;
}
