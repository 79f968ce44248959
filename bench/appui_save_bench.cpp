// An app interface's save of a large file beside the file manager's upload
// of the same bytes, on one real executable: a 512 MiB file (size in MiB
// from TAVMO_BENCH_SAVE_MIB) saved as a new file through PUT
// /api/files/plugins/ui/<app>/<view>/save with its length declared, the
// same file uploaded through the file manager's "upload" action (a
// multipart form), and the same file saved in 8 MiB parts through one
// chunk session (the first part, then the others on one connection), each
// by curl streaming from the file (-T, -F), for a few rounds (TAVMO_BENCH_ROUNDS,
// default 3) in alternating order, each after a sync, with the server's
// resident memory sampled while our saves run. Goals: the save's
// throughput at least 0.8 times the upload's and the save in parts at
// least 0.6 times (medians of the rounds' ratios), resident growth under
// 32 MiB. Every landed copy is removed before the next round.
//
// The app is installed by the test tool (TAVMO_APPTOOL, else
// build/tests/apptool) on the stopped server's data folder. Needs curl,
// zip and split.
//
// bench-deps: tavmo_base
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_session.h"
#include "bench_net.h"
#include "bench_tavmo.h"
#include "best_time.h"
#include "big_file.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

int64_t saveRSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int64_t kib = 0;
  while (f >> key)
    if (key == "VmRSS:") f >> kib;
  return kib;
}

// The seconds one curl took, or 0 when it answered other than want; the
// answer's body goes to *body when given.
double saveCurl(const std::string& args, const std::string& want, std::string* body = nullptr) {
  auto t0 = std::chrono::steady_clock::now();
  std::string out = benchnet::Run("curl -s -w '\\n%{http_code}' " + args);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t nl = out.rfind('\n');
  const std::string code = nl == std::string::npos ? out : out.substr(nl + 1);
  if (code != want) {
    std::fprintf(stderr, "answered %s: %s\n", code.c_str(), out.substr(0, 300).c_str());
    return 0;
  }
  if (body) *body = nl == std::string::npos ? "" : out.substr(0, nl);
  return s;
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int64_t mib = 512;
  if (const char* s = std::getenv("TAVMO_BENCH_SAVE_MIB")) mib = std::max<int64_t>(8, std::atoll(s));
  if (!benchnet::Have("curl") || !benchnet::Have("zip") || !benchnet::Have("split")) {
    std::printf("curl, zip or split not available: skipped\n");
    return 0;
  }
  if (!fs::exists(bench::AppTool())) {
    std::printf("the app tool is not built (%s): skipped\n", bench::AppTool().c_str());
    return 0;
  }
  bench::TempDir tmp("appui-save");
  const fs::path files = tmp.path / "files", parts = tmp.path / "parts", source = tmp.path / "source.txt";
  fs::create_directories(files / "up");
  fs::create_directories(parts);
  fs::create_directories(tmp.path / "ui");
  if (!bench::WriteBig(source, mib << 20)) {
    std::fprintf(stderr, "source file not written\n");
    return 1;
  }
  benchnet::Run("cd '" + parts.string() + "' && split -a 4 -d -b 8388608 '" + source.string() + "' part-");
  std::vector<fs::path> pieces;
  for (const auto& e : fs::directory_iterator(parts)) pieces.push_back(e.path());
  std::sort(pieces.begin(), pieces.end());

  std::ofstream(tmp.path / "ui" / "index.html") << "<!DOCTYPE html>\n<html><body>edit</body></html>\n";
  benchnet::Run("cd '" + (tmp.path / "ui").string() + "' && zip -q -X -r ../ui.zip .");
  std::ofstream(tmp.path / "editor.json")
      << R"({"manifest_version":1,"name":"editor","version":"1.0.0","label":{"en":"Editor"},)"
         R"("permissions":["files:read","files:write"],"ui":{},"views":[{"id":"edit","label":{"en":"Edit"},)"
         R"("placement":"viewer","applies":{"kind":"file","ext":["txt"]},"ui":"index.html"}]})";

  const fs::path data = tmp.path / "data";
  bench::Tavmo srv;
  std::vector<std::string> env = bench::LocalStorageEnv(files);
  env.push_back("TAVMO_ADMIN_EMAIL=" + benchsession::kAdminEmail);
  env.push_back("TAVMO_ADMIN_PASSWORD=" + benchsession::kAdminPassword);
  if (!srv.Start(data, tmp.path / "serve.log", env)) {
    std::fprintf(stderr, "the server did not start; see %s\n", (tmp.path / "serve.log").c_str());
    return 1;
  }
  srv.Stop();
  std::string installed = benchnet::Run(
      "TAVMO_TEST_TMP='" + tmp.path.string() + "' '" + bench::AppTool().string() + "' install '" + data.string() +
      "' --manifest '" + (tmp.path / "editor.json").string() + "' --ui '" + (tmp.path / "ui.zip").string() +
      "' --grant files:read --grant files:write --grant ui --grant ui-viewer:.txt 2>&1");
  if (installed.find("\"state\":\"running\"") == std::string::npos) {
    std::fprintf(stderr, "the app did not install: %s\n", installed.c_str());
    return 1;
  }
  if (!srv.Start(data, tmp.path / "serve.log", env)) {
    std::fprintf(stderr, "the server did not start again; see %s\n", (tmp.path / "serve.log").c_str());
    return 1;
  }
  const std::string cookie = benchsession::AdminCookie(srv.http, benchsession::kAdminEmail, benchsession::kAdminPassword);
  if (cookie.empty()) {
    std::fprintf(stderr, "the sign-in was refused\n");
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.http);
  const std::string header = "-H '" + cookie.substr(0, cookie.size() - 2) + "' -H 'Expect:' ";
  const std::string saveURL = base + "/api/files/plugins/ui/editor/edit/save?";

  std::vector<double> plainRatios, partRatios;
  int64_t worst = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string n = std::to_string(r);
    double save = 0, upload = 0, parted = 0;
    int64_t idle = 0;
    std::atomic<int64_t> peak{0};
    // Ours, with the resident memory sampled meanwhile.
    auto sampled = [&](auto&& run) {
      ::sync();
      idle = saveRSS(srv.pid);
      peak = std::max<int64_t>(peak, idle);
      std::atomic<bool> done{false};
      std::thread sampler([&] {
        while (!done) {
          peak = std::max<int64_t>(peak, saveRSS(srv.pid));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      run();
      done = true;
      sampler.join();
    };
    auto runSave = [&] {
      sampled([&] {
        save = saveCurl(header + "-T '" + source.string() + "' '" + saveURL +
                            "dir=Files://up&name=save-" + n + ".txt'",
                        "201");
      });
    };
    auto runUpload = [&] {
      ::sync();
      upload = saveCurl(header + "-F path=Files://up -F 'file[]=@" + source.string() + ";filename=up-" + n +
                            ".txt' '" + base + "/api/files/manager?q=upload'",
                        "200");
    };
    auto runParts = [&] {
      sampled([&] {
        // The first part opens the session; the others follow on one
        // connection, as a page's requests do.
        const std::string target = "dir=Files://up&name=parts-" + n + ".txt";
        std::string body;
        const double first = saveCurl(header + "-T '" + pieces[0].string() + "' '" + saveURL + "chunk=start&" +
                                          target + (pieces.size() == 1 ? "&final=1" : "") + "'",
                                      pieces.size() == 1 ? "201" : "202", &body);
        if (first <= 0) return;
        if (pieces.size() == 1) {
          parted = first;
          return;
        }
        auto j = nlohmann::json::parse(body, nullptr, false);
        const std::string session = j.is_object() ? j.value("session", "") : "";
        std::string rest = header + "-w '%{http_code} '";
        for (size_t i = 1; i < pieces.size(); ++i) {
          rest += " -o /dev/null -T '" + pieces[i].string() + "' '" + saveURL + "session=" + session + "&offset=" +
                  std::to_string(int64_t(i) << 23) + "&" + target + (i + 1 == pieces.size() ? "&final=1" : "") + "'";
        }
        auto t0 = std::chrono::steady_clock::now();
        std::string codes = benchnet::Run("curl -s " + rest);
        while (!codes.empty() && (codes.back() == ' ' || codes.back() == '\n')) codes.pop_back();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::string want;
        for (size_t i = 1; i < pieces.size(); ++i) want += i + 1 == pieces.size() ? "201" : "202 ";
        if (codes != want) {
          std::fprintf(stderr, "the parts answered %s\n", codes.substr(0, 300).c_str());
          return;
        }
        parted = first + s;
      });
    };
    if (r % 2 == 0) {
      runSave();
      runUpload();
      runParts();
    } else {
      runParts();
      runUpload();
      runSave();
    }
    bool landed = true;
    for (const std::string name : {"save-", "up-", "parts-"}) {
      const fs::path at = files / "up" / (name + n + ".txt");
      landed = landed && fs::exists(at) && fs::file_size(at) == static_cast<uintmax_t>(mib << 20);
      fs::remove(at);
    }
    if (save <= 0 || upload <= 0 || parted <= 0 || !landed) {
      std::fprintf(stderr, "a round failed (all landed: %d)\n", landed);
      return 1;
    }
    const double a = double(mib) / save, b = double(mib) / upload, c = double(mib) / parted;
    const int64_t above = (peak - idle) / 1024;
    worst = std::max(worst, above);
    std::printf("%lld MiB, round %d: save %.0f MiB/s, in 8 MiB parts %.0f MiB/s, upload %.0f MiB/s; ratios %.2f and "
                "%.2f; resident memory %lld MiB above idle\n",
                static_cast<long long>(mib), r + 1, a, c, b, a / b, c / b, static_cast<long long>(above));
    std::fflush(stdout);
    plainRatios.push_back(a / b);
    partRatios.push_back(c / b);
  }
  std::printf("%lld MiB app save beside the file manager's upload: median ratio %.2f (goal >= 0.8), in 8 MiB parts "
              "%.2f (goal >= 0.6); most resident memory above idle %lld MiB (goal < 32); load average %s",
              static_cast<long long>(mib), bench::Median(plainRatios), bench::Median(partRatios),
              static_cast<long long>(worst), benchnet::Run("cut -d' ' -f1-3 /proc/loadavg").c_str());
  bench::ResultLine("App interface save of 512 MiB (speed / file manager upload)", bench::Median(plainRatios),
                    ">= 0.8", 0.8, false);
  bench::ResultLine("App interface save of 512 MiB in 8 MiB parts (speed / file manager upload)",
                    bench::Median(partRatios), ">= 0.6", 0.6, false);
  return 0;
}
