// bench-deps: tavmo_lib_crypto
// 100 concurrent downloads of a 20 MB document through its signed fetch
// link (what the document server does when 100 people open it), against
// nginx serving the same file from the same folder, in one run; the
// server's resident size is sampled meanwhile. Goals: at most 2x nginx's
// time, resident size growing by at most 64 MiB.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin_session.h"
#include "bench_net.h"
#include "bench_nginx.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "office_bench.h"
#include "result_line.h"
#include "../tests/support/tavmo_proc.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFetchBenchPassword = "office fetch bench password";
constexpr int kFetchClients = 100;
constexpr int64_t kFetchSize = int64_t{20} << 20;

std::string fetchQuote(const std::string& s) { return "'" + s + "'"; }

// curl fetching url kFetchClients times at once, each body thrown away;
// the count of answers that were 200 with the whole body.
int fetchAll(const std::string& url) {
  std::string cmd = "curl -s --parallel --parallel-max " + std::to_string(kFetchClients) +
                    " -w '%{http_code} %{size_download}\\n'";
  for (int i = 0; i < kFetchClients; ++i) cmd += " -o /dev/null " + fetchQuote(url);
  std::string out = benchnet::Run(cmd + " 2>/dev/null");
  int ok = 0;
  const std::string want = "200 " + std::to_string(kFetchSize);
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    if (out.compare(at, nl - at, want) == 0) ++ok;
  return ok;
}

}  // namespace

int main() {
  if (!benchnet::Have("curl") || !benchnet::Have("nginx")) {
    std::fprintf(stderr, "office_fetch needs curl and nginx (scripts/deps.sh installs them)\n");
    return 1;
  }
  char tmpl[] = "/tmp/office-fetch-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl, root = dir / "files", data = dir / "data";
  fs::create_directories(root);
  tavmo::bench::WriteRandomDocument(root / "big.docx", kFetchSize, 7);
  tavmo::testproc::Options o;
  o.name = "office_fetch_bench";
  o.data_dir = data;
  o.env = {"TAVMO_ADMIN_EMAIL=owner@fetch.test", std::string("TAVMO_ADMIN_PASSWORD=") + kFetchBenchPassword,
           "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_NAME=s",
           "TAVMO_DEFAULT_STORAGE_PATH=" + root.string(),
           // The document server is never asked here: the fetches stand in
           // for it.
           "TAVMO_ONLYOFFICE_URL=http://127.0.0.1:9", "TAVMO_ONLYOFFICE_JWT=bench-office-fetch-secret"};
  tavmo::testproc::Process t(tavmo::bench::Executable().string(), o);
  if (!t.WaitReady()) {
    std::fprintf(stderr, "tavmo did not start:\n%s\n", t.Log().c_str());
    return 1;
  }
  std::string refusal;
  const std::string cookie = benchsession::AdminCookie(t.port(), "owner@fetch.test", kFetchBenchPassword, &refusal);
  if (cookie.empty()) {
    std::fprintf(stderr, "sign-in answered %s\n", refusal.c_str());
    return 1;
  }
  // The listing catalogues the file; the configuration names its link.
  (void)tavmo::testproc::Send(t.port(), "GET", "/api/files/manager?q=index&adapter=s&path=s://", cookie);
  auto cj = tavmo::bench::OfficeConfig(t.port(), cookie, "s://big.docx");
  if (!cj.is_object()) return 1;
  const std::string link = cj["config"]["document"]["url"].get<std::string>();

  benchnet::Nginx nginx;
  nginx.workers = 2;
  if (!nginx.Start(root, "", "  sendfile on;\n", "", [](int port) {
        return benchnet::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                             "/big.docx") == "200";
      })) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string ref = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big.docx";

  // Warm both (page cache, connections), then one measured run of each.
  if (fetchAll(link) != kFetchClients || fetchAll(ref) != kFetchClients) {
    std::fprintf(stderr, "a warm-up download failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  tavmo::bench::ResidentPeak resident(t);
  int oursOK = 0, refOK = 0;
  double ours = tavmo::bench::BestSeconds(1, [&] { oursOK = fetchAll(link); });
  resident.Stop();
  double theirs = tavmo::bench::BestSeconds(1, [&] { refOK = fetchAll(ref); });
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  const double growthMiB = resident.GrowthMiB();
  std::printf("office_fetch: %d x 20 MB through the signed link %.3f s (%d whole), nginx %.3f s (%d whole): %.2fx; "
              "resident size %.1f MiB idle, +%.1f MiB at the peak; load average %.2f\n",
              kFetchClients, ours, oursOK, theirs, refOK, ours / theirs, resident.IdleKiB() / 1024.0, growthMiB, load[0]);
  tavmo::bench::ResultLine("office fetch, 100 x 20 MB vs nginx (time)", oursOK == kFetchClients ? ours / theirs : 0,
                           "<= 2x", 2.0, true);
  tavmo::bench::ResultLine("office fetch, resident growth (MiB, goal as x of 64)", growthMiB / 64.0, "<= 1x", 1.0,
                           true);
  fs::remove_all(dir);
  return 0;
}
