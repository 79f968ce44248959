// The AI file API of the real executable beside the file manager's own
// endpoints on the same server and the same files, in one run:
//   1. GET /api/ai/files of a folder of 10,000 files with an API token
//      against GET /api/files/manager?q=index of it with a session,
//      wrk -t2 -c8 -d10s each; the time ratio ai/manager (goal: at most
//      1.5);
//   2. GET /api/ai/download of a 1 GiB file against the file manager's
//      download of it, curl to /dev/null; the speed ratio ai/manager (goal:
//      at least 0.8) and the server's resident growth during the AI
//      download (goal: under 32 MiB);
//   3. POST /api/ai/star of a file (through the door to the file manager's
//      star handler) against POST /api/files/manager/star of its node with a
//      session, wrk -t2 -c8 -d10s each; the door's time ratio (goal: at
//      most 1.3).
// Rounds alternate which side goes first (TAVMO_BENCH_ROUNDS, default 3).
// Needs wrk and curl. The executable is TAVMO_BIN, else
// build/src/cmd/tavmo/tavmo below the folder the benchmark runs in.
//
// bench-deps: nlohmann_json::nlohmann_json

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"
#include "admin_session.h"
#include "bench_net.h"
#include "best_time.h"
#include "result_line.h"

namespace {

namespace fs = std::filesystem;

// script: a wrk Lua file (a POST body), or "" for GET.
double aiWrk(int port, const std::string& path, const std::string& header, const std::string& script = "") {
  std::string out = benchnet::Run("wrk -t2 -c8 -d10s " + (script.empty() ? "" : "-s '" + script + "' ") + "-H '" +
                                  header + "' 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk said: %s\n", out.c_str());
  return 0;
}

// Bytes per second of one download to /dev/null (0 when it failed).
double aiCurlSpeed(int port, const std::string& path, const std::string& header) {
  std::string out = benchnet::Run("curl -s -o /dev/null -w '%{http_code} %{speed_download}' -H '" + header +
                                  "' 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  int code = std::atoi(out.c_str());
  if (code != 200) {
    std::fprintf(stderr, "download %s answered %s\n", path.c_str(), out.c_str());
    return 0;
  }
  return std::atof(out.c_str() + out.find(' ') + 1);
}

int64_t aiRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Runs both sides of a round, the first side first in even rounds.
void aiAlternate(int round, const std::function<void()>& a, const std::function<void()>& b) {
  if (round % 2 == 0) {
    a();
    b();
  } else {
    b();
    a();
  }
}

}  // namespace

int main() {
  if (benchnet::Run("command -v wrk").empty() || benchnet::Run("command -v curl").empty()) {
    std::printf("wrk or curl not available: skipped\n");
    return 0;
  }
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  fs::path files = tavmo::testproc::FreshDir("ai-files-bench-storage");
  fs::create_directories(files / "big");
  for (int i = 0; i < 10000; ++i) std::ofstream(files / "big" / ("file-" + std::to_string(i) + ".txt")) << i;
  {
    std::ofstream blob(files / "blob.bin", std::ios::binary);
    std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 1024; ++i) blob.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  tavmo::testproc::Process proc(
      benchsession::SourceFolderExecutable(),
      benchsession::AdminServeOptions(
          "ai-files-bench", {"TAVMO_LOG_LEVEL=error", "TAVMO_LISTEN=127.0.0.1:" + std::to_string(tavmo::testproc::FreePort()),
                             "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                             "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"}));
  std::string admin = benchsession::ReadyAdminCookie(proc);
  if (admin.empty()) return 1;
  int port = proc.port();
  const std::string bearer = benchsession::MintedBearer(port, admin, "read,write");
  if (bearer.empty()) return 1;
  const std::string cookie = admin.substr(0, admin.find("\r\n"));
  // Both listings once, so that the catalogue knows the folder, and the
  // big file read once, so that neither side reads it cold.
  aiCurlSpeed(port, "/api/ai/download?path=Files://blob.bin", bearer);
  aiCurlSpeed(port, "/api/ai/files?path=Files://big", bearer);
  aiCurlSpeed(port, "/api/files/manager?q=index&path=Files://big", cookie);

  // The starred file, its node and the two POST scripts.
  std::ofstream(files / "star.txt") << "star";
  auto starred = tavmo::testproc::Send(port, "POST", "/api/ai/star",
                                       bearer + "\r\nContent-Type: application/json\r\n",
                                       nlohmann::json{{"path", "Files://star.txt"}}.dump());
  auto sj = nlohmann::json::parse(starred.body, nullptr, false);
  if (starred.status != 200 || !sj.is_object() || !sj["node_id"].is_number_integer()) {
    std::printf("could not star through the door: %d %s\n", starred.status, starred.body.c_str());
    return 1;
  }
  auto script = [&](const std::string& name, const nlohmann::json& body) {
    fs::path p = files.parent_path() / (name + ".lua");
    std::ofstream(p) << "wrk.method = \"POST\"\nwrk.body = '" << body.dump()
                     << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
    return p.string();
  };
  const std::string doorScript = script("ai-star-door", {{"path", "Files://star.txt"}});
  const std::string webScript = script("ai-star-web", {{"node_id", sj["node_id"]}, {"starred", true}});

  std::vector<double> listRatios, speedRatios, starRatios;
  int64_t growthKiB = 0;
  for (int round = 0; round < rounds; ++round) {
    double ai = 0, fm = 0;
    auto aiSide = [&] { ai = aiWrk(port, "/api/ai/files?path=Files://big", bearer); };
    auto fmSide = [&] { fm = aiWrk(port, "/api/files/manager?q=index&path=Files://big", cookie); };
    aiAlternate(round, aiSide, fmSide);
    double ratio = ai > 0 ? fm / ai : 0;
    listRatios.push_back(ratio);
    std::printf("round %d listing of 10,000: ai %.1f req/s, manager %.1f req/s, time ratio ai/manager %.2f\n",
                round + 1, ai, fm, ratio);

    double aiSpeed = 0, fmSpeed = 0;
    auto aiDownload = [&] {
      int64_t before = aiRSSKiB(proc.Pid());
      std::atomic<bool> done{false};
      int64_t peak = before;
      std::thread watch([&] {
        while (!done) {
          peak = std::max(peak, aiRSSKiB(proc.Pid()));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      aiSpeed = aiCurlSpeed(port, "/api/ai/download?path=Files://blob.bin", bearer);
      done = true;
      watch.join();
      growthKiB = std::max(growthKiB, peak - before);
    };
    auto fmDownload = [&] { fmSpeed = aiCurlSpeed(port, "/api/files/manager?q=download&path=Files://blob.bin", cookie); };
    aiAlternate(round, aiDownload, fmDownload);
    double speed = fmSpeed > 0 ? aiSpeed / fmSpeed : 0;
    speedRatios.push_back(speed);
    std::printf("round %d download of 1 GiB: ai %.0f MB/s, manager %.0f MB/s, speed ratio ai/manager %.2f\n",
                round + 1, aiSpeed / 1e6, fmSpeed / 1e6, speed);

    double door = 0, web = 0;
    auto doorSide = [&] { door = aiWrk(port, "/api/ai/star", bearer, doorScript); };
    auto webSide = [&] { web = aiWrk(port, "/api/files/manager/star", cookie, webScript); };
    aiAlternate(round, doorSide, webSide);
    double star = door > 0 ? web / door : 0;
    starRatios.push_back(star);
    std::printf("round %d star: door %.0f req/s, web %.0f req/s, time ratio door/web %.2f\n", round + 1, door, web,
                star);
  }
  double list = tavmo::bench::Median(listRatios), speed = tavmo::bench::Median(speedRatios);
  std::printf("resident growth during the AI download: %.1f MiB (goal under 32 MiB)\n", growthKiB / 1024.0);
  tavmo::bench::ResultLine("ai file listing of 10,000 (time ai/manager)", list, "<= 1.5", 1.5, true);
  tavmo::bench::ResultLine("ai download of 1 GiB (speed ai/manager)", speed, ">= 0.8", 0.8, false);
  tavmo::bench::ResultLine("ai star through the door (time door/web)", tavmo::bench::Median(starRatios), "<= 1.3", 1.3,
                           true);
  std::printf("RESULT|ai download resident growth (MiB)|%.2f|< 32|%s\n", growthKiB / 1024.0,
              growthKiB < 32 * 1024 ? "met" : "not met");
  fs::remove_all(files);
  return 0;
}
