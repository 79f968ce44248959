// The key-file watcher's cost on an overwrite, through the real
// executable's file manager upload (curl with a session): in one run,
// alternating, an encrypted folder's key file overwritten with a changed
// password slot (the watcher reads the new file and the kept version,
// compares them, judges the writer, deletes the old versions, audits and
// tells the owner) beside a file of the same size and folder that is not a
// key file (the same upload, versioning and events, no watcher). Prints
// both medians and the one over the other; goal: the watcher adds at most
// 5 ms to the median overwrite. Rounds from TAVMO_BENCH_ROUNDS (default
// 60). The executable is TAVMO_BIN, else the one of this build folder.
// Needs curl.
//
// bench-deps: tavmo_base

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_session.h"
#include "bench_net.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;

std::string keyFile(int password) {
  return nlohmann::json{{"v", 3},
                        {"salt", "salt-" + std::to_string(password)},
                        {"verify", "verify-" + std::to_string(password)},
                        {"fmk_pw", "wrapped-" + std::to_string(password)},
                        {"iter", 600000},
                        {"rk", "rk-1"},
                        {"esc", "esc-1"},
                        {"names", "N1"},
                        {"req", {"names"}}}
      .dump();
}

// Seconds of one upload of local into Files://safe; negative when refused.
double upload(int port, const std::string& cookie, const fs::path& local) {
  std::string out = benchnet::Run("curl -s -o /dev/null -w '%{http_code} %{time_total}' -b '" + cookie +
                                  "' -F 'path=Files://safe' -F 'file[]=@" + local.string() + "' 'http://127.0.0.1:" +
                                  std::to_string(port) + "/api/files/manager?q=upload'");
  if (!out.starts_with("200 ")) return -1;
  return std::atof(out.c_str() + 4);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!benchnet::Have("curl")) {
    std::printf("curl not available: key-file watcher bench skipped\n");
    return 0;
  }
  int rounds = 60;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(5, std::atoi(r));
  fs::path files = tavmo::testproc::FreshDir("e2e-keyfile-watch-bench-storage");
  fs::create_directories(files / "safe");
  std::ofstream(files / "safe" / ".tavmo-e2e.json") << keyFile(0);
  std::ofstream(files / "safe" / "tavmo-e2e.json") << keyFile(0);
  fs::path up = tavmo::testproc::FreshDir("e2e-keyfile-watch-bench-up");
  tavmo::testproc::Process proc(
      benchsession::SourceFolderExecutable(),
      benchsession::AdminServeOptions(
          "e2e-keyfile-watch-bench",
          {"TAVMO_LOG_LEVEL=error", "TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort()),
           "TAVMO_DEFAULT_STORAGE_DRIVER=local",
           "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"}));
  std::string admin = benchsession::ReadyAdminCookie(proc);
  if (admin.empty()) return 1;
  const int port = proc.port();
  const std::string cookie = admin.substr(std::string("Cookie: ").size(), admin.find("\r\n") - 8);
  tavmo::testproc::Send(port, "GET", "/api/files/manager?q=index&path=Files://safe", admin, "");

  std::vector<double> watched, plain;
  for (int i = 1; i <= rounds; ++i) {
    // The same bytes under both names: one is the folder's key file.
    const int password = std::getenv("TAVMO_BENCH_SAME_KEY") ? 0 : i;
    std::ofstream(up / ".tavmo-e2e.json", std::ios::trunc) << keyFile(password);
    std::ofstream(up / "tavmo-e2e.json", std::ios::trunc) << keyFile(password);
    bool keyFirst = i % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      bool key = (side == 0) == keyFirst;
      double s = upload(port, cookie, up / (key ? ".tavmo-e2e.json" : "tavmo-e2e.json"));
      if (s < 0) {
        std::printf("an upload was refused: %s\n", proc.Log().c_str());
        return 1;
      }
      (key ? watched : plain).push_back(s);
    }
  }
  double on = median(watched), off = median(plain);
  std::printf("key-file overwrite p50 %.2f ms with the watcher, %.2f ms for a plain file of the same size (%d rounds)\n",
              on * 1e3, off * 1e3, rounds);
  tavmo::bench::ResultLine("e2e key-file watcher added p50 (ms)", std::max(0.01, (on - off) * 1e3), "<= 5", 5, true);
  tavmo::bench::ResultLine("e2e key-file overwrite p50 (watched / plain)", off > 0 ? on / off : 0, "report", 1e9, true);
  return 0;
}
