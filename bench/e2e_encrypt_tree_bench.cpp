// Encrypting a local tree of 10,000 files of 4 KiB (100 folders of 100)
// into a new encrypted folder, names sealed too, beside `cp -r` of the
// same tree in the same run; the goal is at least half of cp's files per
// second. The key file's password derivation is timed apart (it is paid
// once per folder, whatever its size). TAVMO_BENCH_FILES changes the count.
//
// bench-deps: tavmo_e2ecrypt

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "best_time.h"
#include "content/e2ecrypt/encrypttree.h"

using namespace tavmo;
namespace fs = std::filesystem;

int main() {
  int files = bench::EnvInt("TAVMO_BENCH_FILES", 10000);
  fs::path root = fs::temp_directory_path() / ("tavmo-encrypt-tree-bench-" + std::to_string(::getpid()));
  fs::path in = root / "photos";
  std::string body(4096, 'x');
  for (int i = 0; i < files; i++) {
    fs::path d = in / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(d);
    body[0] = static_cast<char>(i);
    std::ofstream(d / ("f" + std::to_string(i) + ".jpg"), std::ios::binary) << body;
  }
  int round = 0;
  double create = 1e100;
  auto ours = [&] {
    e2ecrypt::EncryptTreeOptions o;
    o.Out = (root / ("enc" + std::to_string(round))).string();
    o.Names = true;
    auto job = e2ecrypt::EncryptTreeJob::Open(in.string(), o);
    auto t0 = std::chrono::steady_clock::now();
    if (!job || !job->Create(base::Background(), "bench password")) std::abort();
    create = std::min(create, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    auto res = job->Run(base::Background());
    if (!res || res->Files != files) std::abort();
  };
  auto ref = [&] {
    std::string cmd = "cp -r '" + in.string() + "' '" + (root / ("copy" + std::to_string(round))).string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  };
  double a = 1e100, b = 1e100;
  for (round = 0; round < 3; round++) {
    // The key file's creation is not the tree's work: time Run alone.
    auto t0 = std::chrono::steady_clock::now();
    ours();
    a = std::min(a, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - create);
    b = std::min(b, bench::BestSeconds(1, ref));
  }
  std::printf("encrypt-tree: %d files of 4 KiB, names sealed\n", files);
  std::printf("  ours   %8.0f files/s (%.3f s; key file %.3f s apart)\n", files / a, a, create);
  std::printf("  cp -r  %8.0f files/s (%.3f s)\n", files / b, b);
  std::printf("  ratio ours/cp %.2f (goal >= 0.5)\n", b / a);
  fs::remove_all(root);
  return 0;
}
