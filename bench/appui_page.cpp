// An app's interface page beside a static file of the web application of
// about the same size, on one real executable: wrk -t2 -c8 -d10s on
// /_appui/hello/<short>/index.html (8 KiB, read whole, hashed, the bootstrap
// script put in and the policy built on every request) and on an embedded
// asset of 6 to 10 KiB, in turn, for a few rounds (TAVMO_BENCH_ROUNDS,
// default 3). Goal: the page's mean latency at most 2 times the asset's
// (median of the rounds' ratios).
//
// The app is installed by the test tool (TAVMO_APPTOOL, else
// build/tests/apptool) on the stopped server's data folder. Needs wrk, zip.
// bench-deps: tavmo_lib_crypto
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/testdir.h"
#include "bench_net.h"
#include "bench_tavmo.h"
#include "lib/crypto/hash.h"

namespace {

namespace fs = std::filesystem;

// The mean latency in milliseconds, or 0 when wrk saw failures.
double latencyMs(int port, const std::string& path) {
  std::string out = benchnet::Run("wrk -t2 -c8 -d10s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
    std::fprintf(stderr, "%s: %s non-2xx answers\n", path.c_str(), m[1].str().c_str());
    return 0;
  }
  if (std::regex_search(out, m, std::regex(R"(Latency\s+([0-9.]+)(us|ms|s)\b)"))) {
    double v = std::stod(m[1]);
    if (m[2] == "us") v /= 1000;
    if (m[2] == "s") v *= 1000;
    return v;
  }
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

// An embedded asset of 6 to 10 KiB, as its address.
std::string assetOfPageSize() {
  fs::path assets = benchnet::SourceDir() / "web/dist/admin/assets";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(assets, ec)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".js") && !name.ends_with(".css")) continue;
    auto size = e.file_size(ec);
    if (size >= 6 * 1024 && size <= 10 * 1024) return "/admin/assets/" + name;
  }
  return "";
}

}  // namespace

int main() {
  if (!benchnet::Have("wrk") || !benchnet::Have("zip")) {
    std::printf("wrk or zip not available: skipped\n");
    return 0;
  }
  if (!fs::exists(tavmo::bench::AppTool())) {
    std::printf("the app tool is not built (%s): skipped\n", tavmo::bench::AppTool().c_str());
    return 0;
  }
  std::string asset = assetOfPageSize();
  if (asset.empty()) {
    std::fprintf(stderr, "no web application asset of 6 to 10 KiB\n");
    return 1;
  }
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  fs::path dir = tavmo::base::MakeTestDir("bench-appui");
  fs::create_directories(dir / "files");
  fs::create_directories(dir / "ui");
  std::string page = "<!DOCTYPE html>\n<html><head><script src=\"app.js\"></script></head><body><p>hello</p>";
  page += std::string(8192 - page.size() - 15, ' ') + "</body></html>\n";
  std::ofstream(dir / "ui" / "index.html") << page;
  std::ofstream(dir / "ui" / "app.js") << "document.title = 'hello';\n";
  benchnet::Run("cd '" + (dir / "ui").string() + "' && zip -q -X -r ../ui.zip .");
  std::ofstream(dir / "hello.json")
      << R"({"manifest_version":1,"name":"hello","version":"1.0.0","label":{"en":"Hello"},"permissions":["files:read"],)"
         R"("ui":{},"views":[{"id":"v","label":{"en":"V"},"placement":"page","ui":"index.html"}]})";
  std::ifstream zip(dir / "ui.zip", std::ios::binary);
  std::string zipBytes((std::istreambuf_iterator<char>(zip)), std::istreambuf_iterator<char>());
  const std::string shortID = tavmo::crypto::Sha256Hex(zipBytes).substr(0, 16);

  fs::path data = dir / "data";
  tavmo::bench::Tavmo srv;
  std::vector<std::string> env = tavmo::bench::LocalStorageEnv(dir / "files");
  if (!srv.Start(data, dir / "serve.log", env)) {
    std::fprintf(stderr, "the server did not start; see %s\n", (dir / "serve.log").c_str());
    return 1;
  }
  srv.Stop();
  std::string installed = benchnet::Run("TAVMO_TEST_TMP='" + dir.string() + "' '" + tavmo::bench::AppTool().string() + "' install '" +
                                        data.string() + "' --manifest '" + (dir / "hello.json").string() +
                                        "' --ui '" + (dir / "ui.zip").string() + "' --grant files:read --grant ui 2>&1");
  if (installed.find("\"state\":\"running\"") == std::string::npos) {
    std::fprintf(stderr, "the app did not install: %s\n", installed.c_str());
    return 1;
  }
  if (!srv.Start(data, dir / "serve.log", env)) {
    std::fprintf(stderr, "the server did not start again; see %s\n", (dir / "serve.log").c_str());
    return 1;
  }
  const std::string pagePath = "/_appui/hello/" + shortID + "/index.html";
  std::printf("load average %s", benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::printf("page %s (8192 bytes before the script), asset %s\n", pagePath.c_str(), asset.c_str());
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double p = latencyMs(srv.http, pagePath);
    double a = latencyMs(srv.http, asset);
    if (p <= 0 || a <= 0) return 1;
    ratios.push_back(p / a);
    std::printf("round %d: page %.3f ms, asset %.3f ms, ratio %.2f\n", i + 1, p, a, p / a);
  }
  std::sort(ratios.begin(), ratios.end());
  double median = ratios[ratios.size() / 2];
  std::printf("interface page beside a static asset: median latency ratio %.2f (goal <= 2): %s\n", median,
              median <= 2 ? "met" : "NOT met");
  return 0;
}
