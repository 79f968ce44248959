// A full sync of a local folder of small files through the real executable
// beside a reference that does the same walk and the same inserts:
// `find ROOT -type f -printf '%P\t%s\t%T@\n' | sqlite3 ref.db '.import ...'`,
// three rounds, ours and the reference alternating, the machine's load
// printed with each. Each round adds a new storage in poll mode (a day's
// interval, so nothing but a request starts a run) over the same folder:
// its first run catalogues every file; then "Sync now" (POST
// /api/admin/storages/{id}/sync) runs a full pass over the catalogued tree.
// Prints the times, ours as a multiple of the reference (goal: within 3x)
// and checks the catalogue holds as many files as find counts.
//
// Usage: bench_storage_full_sync [files] (default 100000, 1000 per folder).
// Everything lives in a temporary folder removed on the way out.
//
// bench-deps: nlohmann_json::nlohmann_json

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_tavmo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kEmail = "bench@sync.test";
constexpr const char* kPassword = "bench-full-sync-password-1";

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string load() {
  std::string l = benchnet::Run("cut -d' ' -f1-3 /proc/loadavg");
  while (!l.empty() && l.back() == '\n') l.pop_back();
  return l;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Server {
  tavmo::bench::Tavmo proc;
  std::string cookie;  // cookie jar file
  std::string base;

  std::string curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string cmd = "curl -s -m 600 -b " + quote(cookie) + " -c " + quote(cookie) + " -X " + method;
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + quote(body);
    return benchnet::Run(cmd + " " + quote(base + path));
  }
  nlohmann::json json(const std::string& method, const std::string& path, const std::string& body = "") {
    return nlohmann::json::parse(curl(method, path, body), nullptr, false);
  }
  // Seconds until the storage has n finished runs and none running.
  double waitRuns(int64_t id, int64_t n, Clock::time_point t0) {
    for (;;) {
      auto runs = json("GET", "/api/admin/storages/" + std::to_string(id) + "/sync-runs?limit=500");
      if (runs.is_object()) {
        int64_t done = 0;
        bool open = false;
        for (const auto& r : runs["entries"]) {
          if (r.contains("finished_at")) done++;
          else open = true;
        }
        if (done >= n && !open) return since(t0);
      }
      if (since(t0) > 3600) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  long files = argc > 1 ? std::atol(argv[1]) : 100000;
  for (const char* prog : {"curl", "sqlite3", "find"}) {
    if (!benchnet::Have(prog)) {
      std::printf("skipped: %s is not installed\n", prog);
      return 0;
    }
  }
  fs::path work = fs::temp_directory_path() / ("bench_full_sync_" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::path root = work / "root", data = work / "data";
  fs::create_directories(data);
  for (long i = 0; i < files; i++) {
    fs::path dir = root / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << i;
  }
  std::string findCount = benchnet::Run("find " + quote(root.string()) + " -type f | wc -l");
  while (!findCount.empty() && findCount.back() == '\n') findCount.pop_back();

  Server s;
  s.cookie = (work / "cookies").string();
  bool up = s.proc.Start(data, work / "tavmo.log",
                         {std::string("TAVMO_ADMIN_EMAIL=") + kEmail, std::string("TAVMO_ADMIN_PASSWORD=") + kPassword,
                          "TAVMO_DEFAULT_STORAGE_DRIVER="});
  if (!up) {
    std::printf("the executable did not start; its log: %s\n", (work / "tavmo.log").c_str());
    return 1;
  }
  s.base = "http://127.0.0.1:" + std::to_string(s.proc.http);
  s.curl("POST", "/api/auth/login", nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump());

  std::printf("%ld files in %ld folders; find counts %s\n", files, (files + 999) / 1000, findCount.c_str());
  std::printf("%-6s %14s %14s %14s %8s %8s  %s\n", "round", "reference s", "first run s", "sync now s", "first x",
              "again x", "load (1/5/15 min)");
  bool countsAgree = true;
  double worst = 0;
  for (int round = 1; round <= 3; round++) {
    std::string loadBefore = load();
    // The reference: the same walk and inserts into a fresh SQLite file.
    fs::path ref = work / ("ref" + std::to_string(round) + ".db");
    benchnet::Run("sqlite3 " + quote(ref.string()) + " 'CREATE TABLE t(path TEXT, size INTEGER, mtime REAL)'");
    auto r0 = Clock::now();
    benchnet::Run("find " + quote(root.string()) + " -type f -printf '%P\\t%s\\t%T@\\n' | sqlite3 " +
                  quote(ref.string()) + " '.mode tabs' '.import /dev/stdin t'");
    double reference = since(r0);
    std::string refRows = benchnet::Run("sqlite3 " + quote(ref.string()) + " 'SELECT count(*) FROM t'");
    while (!refRows.empty() && refRows.back() == '\n') refRows.pop_back();

    // Ours: a new storage's first run, then a full pass on request.
    auto t0 = Clock::now();
    auto made = s.json("POST", "/api/admin/storages",
                       nlohmann::json{{"name", "round" + std::to_string(round)},
                                      {"driver", "local"},
                                      {"sync_mode", "poll"},
                                      {"sync_interval_s", 86400},
                                      {"config", {{"path", root.string()}}}}
                           .dump());
    if (!made.is_object() || !made.contains("id")) {
      std::printf("the storage was not added: %s\n", made.dump().c_str());
      return 1;
    }
    int64_t id = made["id"];
    double first = s.waitRuns(id, 1, t0);
    auto t1 = Clock::now();
    auto started = s.json("POST", "/api/admin/storages/" + std::to_string(id) + "/sync");
    if (started.value("status", "") != "started") {
      std::printf("sync now answered %s\n", started.dump().c_str());
      return 1;
    }
    double again = s.waitRuns(id, 2, t1);
    std::string ours = benchnet::Run("sqlite3 " + quote((data / "instance.sqlite").string()) +
                                     " \"SELECT count(*) FROM nodes WHERE storage_id=" + std::to_string(id) +
                                     " AND type='file'\"");
    while (!ours.empty() && ours.back() == '\n') ours.pop_back();
    if (ours != findCount || refRows != findCount) {
      countsAgree = false;
      std::printf("round %d: the catalogue holds %s files, the reference %s, find %s\n", round, ours.c_str(),
                  refRows.c_str(), findCount.c_str());
    }
    worst = std::max({worst, first / reference, again / reference});
    std::printf("%-6d %14.2f %14.2f %14.2f %8.2f %8.2f  %s -> %s\n", round, reference, first, again,
                first / reference, again / reference, loadBefore.c_str(), load().c_str());
  }
  s.proc.Stop();
  fs::remove_all(work);
  std::printf("worst ratio %.2fx (goal: within 3x); file counts %s\n", worst,
              countsAgree ? "equal to find's" : "DIFFER from find's");
  return countsAgree ? 0 : 1;
}
