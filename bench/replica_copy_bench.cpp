// The initial copy of a replicated storage against "rclone copy
// --transfers 4" of the same tree, local folder to local folder, in one
// run: TAVMO_BENCH_REPLICA_SMALL files of 64 KiB (default 2000) and
// TAVMO_BENCH_REPLICA_BIG files of 256 MiB (default 4). Each round links the
// storage to a fresh target folder and times the copy from the server's
// start until the progress row says "done"; rounds alternate which side
// goes first; the best of TAVMO_BENCH_ROUNDS (default 3) is reported with
// the load average. Goal: at most 1.5x rclone. The executable is TAVMO_BIN,
// else the build tree's. Needs rclone and sqlite3.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "big_file.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string sqlite(const fs::path& db, const std::string& q) {
  std::string out = benchnet::Run("sqlite3 '" + db.string() + "' \"" + q + "\" 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int small = 2000, big = 4;
  if (const char* s = std::getenv("TAVMO_BENCH_REPLICA_SMALL")) small = std::max(0, std::atoi(s));
  if (const char* s = std::getenv("TAVMO_BENCH_REPLICA_BIG")) big = std::max(0, std::atoi(s));
  for (const char* prog : {"rclone", "sqlite3", "curl"}) {
    if (!benchnet::Have(prog)) {
      std::printf("%s not available: initial copy bench skipped\n", prog);
      return 0;
    }
  }
  fs::path bin = bench::Executable();
  if (!fs::exists(bin)) {
    std::printf("executable %s missing: initial copy bench skipped\n", bin.c_str());
    return 0;
  }
  bench::TempDir tmp("replica-copy");
  fs::path data = tmp.path / "data", src = tmp.path / "src";
  fs::create_directories(data);
  std::string body(64 << 10, 'q');
  for (int i = 0; i < small; ++i) {
    fs::path p = src / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    body[0] = static_cast<char>('a' + i % 26);
    std::ofstream(p, std::ios::binary) << body;
  }
  for (int i = 0; i < big; ++i) {
    if (!bench::WriteBig(src / ("big" + std::to_string(i) + ".bin"), int64_t{256} << 20)) {
      std::fprintf(stderr, "large file not written\n");
      return 1;
    }
  }
  bench::Tavmo t;
  const std::vector<std::string> env = {"TAVMO_ADMIN_PASSWORD=replica copy bench 1"};
  std::vector<std::string> withStorage = env;
  for (const auto& e : bench::LocalStorageEnv(src)) withStorage.push_back(e);
  if (!t.Start(data, tmp.path / "tavmo.log", withStorage)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  t.Stop();
  fs::path db = data / "instance.sqlite";
  sqlite(db, "INSERT INTO replication_targets (name, driver, config_json, mode, enabled) VALUES ('t', 'local', '{}', "
             "'async', 1); UPDATE storages SET replica_target_id = 1 WHERE id = 1;");

  double ours = 1e9, theirs = 1e9;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      bool mine = ((r + side) % 2) == 0;
      fs::path dst = tmp.path / ((mine ? "ours-" : "rclone-") + std::to_string(r));
      fs::create_directories(dst);
      benchnet::Run("sync");
      if (!mine) {
        auto t0 = Clock::now();
        std::string out = benchnet::Run("rclone copy --config /dev/null --transfers 4 '" + src.string() + "' '" +
                                        dst.string() + "' 2>&1; echo rc=$?");
        if (out.find("rc=0") == std::string::npos) {
          std::fprintf(stderr, "rclone: %s\n", out.c_str());
          return 1;
        }
        theirs = std::min(theirs, since(t0));
      } else {
        sqlite(db, "UPDATE replication_targets SET config_json = '{\\\"path\\\":\\\"" + dst.string() +
                       "\\\"}' WHERE id = 1; DELETE FROM replica_initial_copies; DELETE FROM replica_links;");
        auto t0 = Clock::now();
        if (!t.Start(data, tmp.path / "tavmo.log", env)) {
          std::fprintf(stderr, "tavmo did not start again\n");
          return 1;
        }
        while (sqlite(db, "SELECT phase FROM replica_initial_copies") != "done") {
          if (since(t0) > 1800) {
            std::fprintf(stderr, "the initial copy did not finish: %s\n",
                         sqlite(db, "SELECT phase, last_error FROM replica_initial_copies").c_str());
            return 1;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ours = std::min(ours, since(t0));
        t.Stop();
      }
      fs::remove_all(dst);
    }
  }
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("Initial copy, local to local, %d x 64 KiB + %d x 256 MiB, best of %d rounds (load %.1f):\n", small, big,
              rounds, load);
  std::printf("  initial copy (from the server's start) %.3f s, rclone copy --transfers 4 %.3f s: %.2fx (goal <= "
              "1.5x)\n",
              ours, theirs, ours / theirs);
  return 0;
}
