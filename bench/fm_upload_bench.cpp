// One large upload through the file manager's "upload" action (a
// multipart form sent by curl) beside the same file PUT to nginx's WebDAV
// module, in one run, with our process's resident memory above idle while
// the upload runs. Size in MiB from TAVMO_BENCH_UPLOAD_MIB (default 4096),
// rounds from TAVMO_BENCH_ROUNDS (default 4); every landed copy is removed
// before the next; each upload starts after a sync, in alternating
// order. Needs nginx and curl.
//
// bench-deps: tavmo_handlers_fm tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_filebody tavmo_lib_http tavmo_auth

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "signin/auth/user.h"
#include "bench_catalogue.h"
#include "bench_net.h"
#include "bench_nginx.h"
#include "best_time.h"
#include "big_file.h"
#include "result_line.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "httpapi/handlers/fm/manager.h"
#include "lib/http/server.h"
#include "backends/storage/drivers/local/local.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

// Resident KiB of this process.
int64_t uploadRSS() {
  std::ifstream f("/proc/self/status");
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
  int rounds = 4;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 4096;
  if (const char* s = std::getenv("TAVMO_BENCH_UPLOAD_MIB")) mib = std::max<int64_t>(1, std::atoll(s));
  if (!benchnet::Have("nginx") || !benchnet::Have("curl")) {
    std::printf("nginx or curl not available: upload comparison skipped\n");
    return 0;
  }
  base::Context ctx = base::Background();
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

  auto catalogue = bench::OpenCatalogue(ctx, tmp.path);
  if (!catalogue) return 1;
  std::shared_ptr<db::Store> store = catalogue->store;
  model::Storage st = catalogue->storage;
  auto m = bench::LocalManager(ctx, store, files);
  if (!m) return 1;
  const model::User user = bench::AdminUser();

  http::ServerOptions o;
  o.handler = [&](http::ResponseWriter& w, http::Request& r) {
    r.SetContext(auth::WithUser(r.Context(), user));
    m->vfUpload(w, r);
  };
  auto srv = http::Server::Listen(o);
  if (!srv) return 1;
  (*srv)->Start();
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
  const std::string ours = "-F path=bench://up -F 'file[]=@" + source.string() + "' 'http://127.0.0.1:" +
                           std::to_string((*srv)->Port()) + "/api/files/manager?q=upload'";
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
      idle = uploadRSS();
      peak = idle;
      std::atomic<bool> done{false};
      std::thread sampler([&] {
        while (!done) {
          peak = std::max<int64_t>(peak, uploadRSS());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      a = uploadCurl(ours);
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
    bool landed = fs::exists(files / "up" / "source.bin") &&
                  fs::file_size(files / "up" / "source.bin") == static_cast<uintmax_t>(mib << 20);
    fs::remove(files / "up" / "source.bin");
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
  std::sort(ratios.begin(), ratios.end());
  std::printf("%lld MiB upload: median speed ratio ours/nginx %.2f (goal >= 0.70); most resident memory above idle "
              "%lld MiB (goal < 64)\n",
              static_cast<long long>(mib), ratios.size() % 2 ? ratios[ratios.size() / 2] : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2,
              static_cast<long long>(worst));
  bench::ResultLine("File manager upload of 1 GiB (speed / nginx PUT)", bench::Median(ratios), ">= 0.9", 0.9, false);
  return 0;
}
