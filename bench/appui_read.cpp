// An app interface's read of a file beside the file manager's preview it
// hands to, on one real executable: a 1 GiB file fetched by curl through
// GET /api/files/plugins/ui/<app>/<view>/read and through GET
// /api/files/manager?action=preview, in turn, for a few rounds
// (TAVMO_BENCH_ROUNDS, default 3) after one untimed preview that brings the
// file into the page cache, with the server's resident memory read
// before and after. Goals: the read's throughput at least 0.9 times the
// preview's (median of the rounds' ratios), resident growth under 16 MiB;
// and the CSV dialect sniff (64 KiB read) adds at most 2 ms: the median
// time of reading a 1 MiB .csv file beside the same bytes as a .txt file
// (which carries the version header only), 40 reads each.
//
// The app is installed by the test tool (TAVMO_APPTOOL, else
// build/tests/apptool) on the stopped server's data folder. Needs curl, zip.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "admin_session.h"
#include "base/testdir.h"
#include "bench_net.h"
#include "bench_tavmo.h"

namespace {

namespace fs = std::filesystem;

// The process's resident set in KiB.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Bytes a second curl saw for the whole answer, or 0 when it was no 200.
double speed(int port, const std::string& cookie, const std::string& path) {
  std::string out = benchnet::Run("curl -s -o /dev/null -w '%{http_code} %{speed_download}' -H '" +
                                  cookie.substr(0, cookie.size() - 2) + "' 'http://127.0.0.1:" + std::to_string(port) +
                                  path + "'");
  if (!out.starts_with("200 ")) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), out.c_str());
    return 0;
  }
  return std::stod(out.substr(4));
}

// The median time of n reads of path in milliseconds, or -1 on a failure.
double medianMs(int port, const std::string& cookie, const std::string& path, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = tavmo::testproc::Send(port, "GET", path, cookie, "");
    auto t1 = std::chrono::steady_clock::now();
    if (a.status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", path.c_str(), a.status, a.body.substr(0, 200).c_str());
      return -1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  if (!benchnet::Have("curl") || !benchnet::Have("zip")) {
    std::printf("curl or zip not available: skipped\n");
    return 0;
  }
  if (!fs::exists(tavmo::bench::AppTool())) {
    std::printf("the app tool is not built (%s): skipped\n", tavmo::bench::AppTool().c_str());
    return 0;
  }
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  fs::path dir = tavmo::base::MakeTestDir("bench-appui-read");
  fs::create_directories(dir / "files");
  fs::create_directories(dir / "ui");
  {
    // 1 GiB: a CSV head, then a sparse rest.
    std::ofstream big(dir / "files" / "big.csv", std::ios::binary);
    big << "Name;Value\r\nx;1\r\n";
  }
  fs::resize_file(dir / "files" / "big.csv", int64_t{1} << 30);
  std::string mib;
  while (mib.size() < (1u << 20)) mib += "name;" + std::to_string(mib.size()) + ";some words here\r\n";
  std::ofstream(dir / "files" / "small.csv", std::ios::binary) << mib;
  std::ofstream(dir / "files" / "small.txt", std::ios::binary) << mib;
  std::ofstream(dir / "ui" / "index.html") << "<!DOCTYPE html>\n<html><body>grid</body></html>\n";
  benchnet::Run("cd '" + (dir / "ui").string() + "' && zip -q -X -r ../ui.zip .");
  std::ofstream(dir / "grid.json")
      << R"({"manifest_version":1,"name":"grid","version":"1.0.0","label":{"en":"Grid"},"permissions":["files:read"],)"
         R"("ui":{},"views":[{"id":"sheet","label":{"en":"Sheet"},"placement":"viewer",)"
         R"("applies":{"kind":"file","ext":["csv","txt"]},"ui":"index.html"}]})";

  fs::path data = dir / "data";
  tavmo::bench::Tavmo srv;
  std::vector<std::string> env = tavmo::bench::LocalStorageEnv(dir / "files");
  env.push_back("TAVMO_ADMIN_EMAIL=" + benchsession::kAdminEmail);
  env.push_back("TAVMO_ADMIN_PASSWORD=" + benchsession::kAdminPassword);
  if (!srv.Start(data, dir / "serve.log", env)) {
    std::fprintf(stderr, "the server did not start; see %s\n", (dir / "serve.log").c_str());
    return 1;
  }
  srv.Stop();
  std::string installed = benchnet::Run(
      "TAVMO_TEST_TMP='" + dir.string() + "' '" + tavmo::bench::AppTool().string() + "' install '" + data.string() +
      "' --manifest '" + (dir / "grid.json").string() + "' --ui '" + (dir / "ui.zip").string() +
      "' --grant files:read --grant ui --grant ui-viewer:.csv --grant ui-viewer:.txt 2>&1");
  if (installed.find("\"state\":\"running\"") == std::string::npos) {
    std::fprintf(stderr, "the app did not install: %s\n", installed.c_str());
    return 1;
  }
  if (!srv.Start(data, dir / "serve.log", env)) {
    std::fprintf(stderr, "the server did not start again; see %s\n", (dir / "serve.log").c_str());
    return 1;
  }
  const std::string cookie = benchsession::AdminCookie(srv.http, benchsession::kAdminEmail, benchsession::kAdminPassword);
  if (cookie.empty()) {
    std::fprintf(stderr, "the sign-in was refused\n");
    return 1;
  }
  // The folder is catalogued as a person browses it.
  tavmo::testproc::Send(srv.http, "GET", "/api/files/manager?q=index&path=Files://", cookie, "");

  const std::string read = "/api/files/plugins/ui/grid/sheet/read?path=Files://big.csv";
  const std::string preview = "/api/files/manager?action=preview&path=Files://big.csv";
  std::printf("load average %s", benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  const long rss0 = rssKiB(srv.pid);
  long rssMax = rss0;
  std::vector<double> ratios;
  // One untimed preview first: the file comes from the page cache for both
  // sides, not from the disk for the first read alone.
  if (speed(srv.http, cookie, preview) <= 0) return 1;
  rssMax = std::max(rssMax, rssKiB(srv.pid));
  for (int i = 0; i < rounds; ++i) {
    double r = speed(srv.http, cookie, read);
    rssMax = std::max(rssMax, rssKiB(srv.pid));
    double p = speed(srv.http, cookie, preview);
    rssMax = std::max(rssMax, rssKiB(srv.pid));
    if (r <= 0 || p <= 0) return 1;
    ratios.push_back(r / p);
    std::printf("round %d: read %.0f MiB/s, preview %.0f MiB/s, ratio %.2f\n", i + 1, r / (1 << 20), p / (1 << 20),
                r / p);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  const double growth = static_cast<double>(rssMax - rss0) / 1024;
  std::printf("1 GiB through the interface read beside the preview: median throughput ratio %.2f (goal >= 0.9): %s\n",
              median, median >= 0.9 ? "met" : "NOT met");
  std::printf("resident memory %.1f MiB before, at most %.1f MiB during: growth %.1f MiB (goal < 16): %s\n",
              static_cast<double>(rss0) / 1024, static_cast<double>(rssMax) / 1024, growth,
              growth < 16 ? "met" : "NOT met");

  const double csv = medianMs(srv.http, cookie, "/api/files/plugins/ui/grid/sheet/read?path=Files://small.csv", 40);
  const double txt = medianMs(srv.http, cookie, "/api/files/plugins/ui/grid/sheet/read?path=Files://small.txt", 40);
  if (csv < 0 || txt < 0) return 1;
  std::printf("1 MiB read: .csv %.2f ms (version and dialect), .txt %.2f ms (version): the sniff adds %.2f ms "
              "(goal <= 2): %s\n",
              csv, txt, csv - txt, csv - txt <= 2 ? "met" : "NOT met");
  srv.Stop();
  return 0;
}
