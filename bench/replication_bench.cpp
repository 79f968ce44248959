// Replication's cost to the writer and how fast the replica follows: the
// real executable serving two local storages over WebDAV, one linked to a
// local folder target, the other not. Each round uploads the same tree
// (TAVMO_BENCH_REPLICA_FILES files of 64 KiB, default 2000, in 40 folders)
// with "rclone copy --transfers 4" to both, alternating which goes first.
// Reported, best of TAVMO_BENCH_ROUNDS rounds (default 3):
//   - the client's time, replicated against unreplicated (goal at most
//     1.15x);
//   - the time from the upload's start until the replica holds every
//     file, against the unreplicated upload's client time (goal at most
//     1.5x).
// The executable is TAVMO_BIN, else the build tree's. Needs rclone and
// sqlite3.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bench_net.h"
#include "bench_tavmo.h"
#include "big_file.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using Clock = std::chrono::steady_clock;

constexpr const char* kReplicaBenchPassword = "replica bench password 1";

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int filesBelow(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int nfiles = 2000;
  if (const char* s = std::getenv("TAVMO_BENCH_REPLICA_FILES")) nfiles = std::max(1, std::atoi(s));
  for (const char* prog : {"rclone", "sqlite3", "curl"}) {
    if (!benchnet::Have(prog)) {
      std::printf("%s not available: replication bench skipped\n", prog);
      return 0;
    }
  }
  fs::path bin = bench::Executable();
  if (!fs::exists(bin)) {
    std::printf("executable %s missing: replication bench skipped\n", bin.c_str());
    return 0;
  }
  bench::TempDir tmp("replica");
  fs::path data = tmp.path / "data", plain = tmp.path / "plain", repl = tmp.path / "repl";
  fs::path target = tmp.path / "target", src = tmp.path / "src";
  for (const fs::path& d : {data, plain, repl, target, src}) fs::create_directories(d);
  std::string body(64 << 10, 'r');
  for (int i = 0; i < nfiles; ++i) {
    fs::path p = src / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    body[0] = static_cast<char>('a' + i % 26);
    std::ofstream(p, std::ios::binary) << body;
  }

  bench::Tavmo t;
  const std::vector<std::string> env = {"TAVMO_ADMIN_EMAIL=bench@replica.test",
                                        std::string("TAVMO_ADMIN_PASSWORD=") + kReplicaBenchPassword};
  if (!t.Start(data, tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start; see %s\n", (tmp.path / "tavmo.log").c_str());
    return 1;
  }
  t.Stop();
  std::ofstream(tmp.path / "setup.sql")
      << "INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('plain', 'local', '/plain', "
         "'{\"path\":\""
      << plain.string()
      << "\"}');\n"
         "INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('repl', 'local', '/repl', "
         "'{\"path\":\""
      << repl.string()
      << "\"}');\n"
         "INSERT INTO replication_targets (name, driver, config_json, mode, enabled) VALUES ('t', 'local', "
         "'{\"path\":\""
      << target.string()
      << "\"}', 'async', 1);\n"
         "UPDATE storages SET replica_target_id = (SELECT id FROM replication_targets WHERE name = 't') WHERE name = "
         "'repl';\n";
  benchnet::Run("sqlite3 '" + (data / "instance.sqlite").string() + "' < '" + (tmp.path / "setup.sql").string() + "'");
  if (!t.Start(data, tmp.path / "tavmo.log", env)) {
    std::fprintf(stderr, "tavmo did not start again\n");
    return 1;
  }
  std::string obscured = benchnet::Run(std::string("rclone obscure '") + kReplicaBenchPassword + "'");
  obscured.erase(obscured.find_last_not_of("\n") + 1);
  auto remote = [&](const std::string& storage) {
    return ":webdav,url='http://127.0.0.1:" + std::to_string(t.http) + "/dav/" + storage +
           "/',vendor=other,user='bench@replica.test',pass=" + obscured + ":";
  };
  auto upload = [&](const std::string& storage, const std::string& folder) {
    std::string out = benchnet::Run("rclone copy --config /dev/null --transfers 4 --checkers 4 '" + src.string() +
                                    "' \"" + remote(storage) + folder + "\" 2>&1; echo rc=$?");
    if (out.find("rc=0") == std::string::npos) std::fprintf(stderr, "rclone: %s\n", out.c_str());
    return out.find("rc=0") != std::string::npos;
  };

  double bestPlain = 1e9, bestRepl = 1e9, bestFollow = 1e9;
  for (int r = 0; r < rounds; ++r) {
    std::string folder = "round" + std::to_string(r);
    for (int side = 0; side < 2; ++side) {
      bool replicated = ((r + side) % 2) == 1;
      benchnet::Run("sync");
      auto t0 = Clock::now();
      if (!upload(replicated ? "repl" : "plain", folder)) return 1;
      double client = since(t0);
      if (!replicated) {
        bestPlain = std::min(bestPlain, client);
        continue;
      }
      bestRepl = std::min(bestRepl, client);
      fs::path landed = target / "repl" / folder;
      while (filesBelow(landed) < nfiles) {
        if (since(t0) > 600) {
          std::fprintf(stderr, "the replica holds %d of %d files after 10 minutes\n", filesBelow(landed), nfiles);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      bestFollow = std::min(bestFollow, since(t0));
    }
  }
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("Replication over WebDAV, %d files of 64 KiB, rclone --transfers 4, best of %d rounds (load %.1f):\n",
              nfiles, rounds, load);
  std::printf("  upload, replicated %.3f s, unreplicated %.3f s: %.2fx (goal <= 1.15x)\n", bestRepl, bestPlain,
              bestRepl / bestPlain);
  std::printf("  replica complete %.3f s after the upload began, unreplicated upload %.3f s: %.2fx (goal <= 1.5x)\n",
              bestFollow, bestPlain, bestFollow / bestPlain);
  return 0;
}
