// Cross-storage copies of the operations runner beside `cp -r` in the same
// run, both between two folders of one disk:
//   - a folder of 10,000 files of 4 KiB;
//   - one file of 4 GiB (TAVMO_BENCH_BIG_MIB sets another size in MiB).
// Ours is ops::Transfer between two local storages: every file copied by
// the kernel from the source driver's file into the destination driver's
// (a clone where the file system can), its size verified and its
// modification time carried over. Every run starts from the same state
// (the previous copy removed, everything written back) and the order flips
// every round, so that neither side inherits the other's page cache or
// writeback; each round is printed, then the best of each with our speed
// as a share of cp's.
// The temporary folder is removed on every way out.
//
// bench-deps: tavmo_ops tavmo_storage_drivers_local

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "best_time.h"
#include "big_file.h"
#include "files/ops/transfer.h"
#include "backends/storage/drivers/local/local.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// TAVMO_BENCH_ROUNDS sets another count.
int benchRounds() {
  const char* v = std::getenv("TAVMO_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 3;
}
constexpr int kSmallFiles = 10000;

bool cpR(const fs::path& from, const fs::path& to) {
  std::string a = from.string(), b = to.string();
  char* argv[] = {const_cast<char*>("cp"), const_cast<char*>("-r"), a.data(), b.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Best times of ours and of cp for copying name from a/ to b/. Each run
// starts from the same state: the previous copy removed and everything
// written back. The order flips every round.
std::pair<double, double> race(tavmo::storage::local::Driver& a, tavmo::storage::local::Driver& b,
                               const fs::path& root, const std::string& name) {
  tavmo::base::Context ctx;
  auto settle = [&] {
    fs::remove_all(root / "b" / name);
    ::sync();
  };
  auto oursOnce = [&] {
    settle();
    return tavmo::bench::BestSeconds(1, [&] {
      auto res = tavmo::ops::Transfer(ctx, a, b, name, name, nullptr, nullptr, nullptr);
      if (!res) std::fprintf(stderr, "bench: transfer: %s\n", res.error().message().c_str());
    });
  };
  auto cpOnce = [&] {
    settle();
    return tavmo::bench::BestSeconds(1, [&] {
      if (!cpR(root / "a" / name, root / "b" / name)) std::fprintf(stderr, "bench: cp failed\n");
    });
  };
  double ours = 1e100, ref = 1e100;
  for (int r = 0, rounds = benchRounds(); r < rounds; ++r) {
    double o, c;
    if (r % 2 == 0) {
      o = oursOnce();
      c = cpOnce();
    } else {
      c = cpOnce();
      o = oursOnce();
    }
    ours = std::min(ours, o);
    ref = std::min(ref, c);
    std::fprintf(stderr, "round %d: ours %.3f s, cp %.3f s\n", r + 1, o, c);
  }
  settle();
  return {ours, ref};
}

}  // namespace

int main() {
  tavmo::bench::TempDir tmp("ops-transfer");
  if (tmp.path.empty()) {
    std::fprintf(stderr, "bench: no temporary folder\n");
    return 1;
  }
  fs::create_directories(tmp.path / "a");
  fs::create_directories(tmp.path / "b");
  tavmo::base::Context ctx;
  tavmo::storage::local::Driver a, b;
  if (!a.Init(ctx, tavmo::storage::Config{{"path", (tmp.path / "a").string()}})) return 1;
  if (!b.Init(ctx, tavmo::storage::Config{{"path", (tmp.path / "b").string()}})) return 1;

  fs::create_directories(tmp.path / "a" / "small");
  const std::string body(4096, 'x');
  for (int i = 0; i < kSmallFiles; ++i) {
    std::ofstream f(tmp.path / "a" / "small" / ("f" + std::to_string(i) + ".txt"), std::ios::binary);
    f << body;
  }
  auto [so, sr] = race(a, b, tmp.path, "small");
  tavmo::bench::Report("copy 10,000 files of 4 KiB (ours vs cp -r)", so, sr);
  fs::remove_all(tmp.path / "a" / "small");

  int64_t mib = 4096;
  if (const char* v = std::getenv("TAVMO_BENCH_BIG_MIB")) mib = std::max<int64_t>(1, std::atoll(v));
  if (!tavmo::bench::WriteBig(tmp.path / "a" / "big.bin", mib << 20)) {
    std::fprintf(stderr, "bench: cannot write the big file\n");
    return 1;
  }
  auto [bo, br] = race(a, b, tmp.path, "big.bin");
  std::string what = "copy one file of " + std::to_string(mib) + " MiB (ours vs cp -r)";
  tavmo::bench::Report(what.c_str(), bo, br);
  return 0;
}
