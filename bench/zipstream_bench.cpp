// bench-deps: tavmo_zipstream
// One zip of many small files written by the zip streamer (Deflate at the
// default level 6, data descriptors) beside `zip -r -6 -q` of the same
// folder, both to a file on the same disk, in one run: best of
// TAVMO_BENCH_ROUNDS rounds (default 3), the order alternating. Files from
// TAVMO_BENCH_ZIP_FILES (default 10,000) of 1 to 8 KiB of text-like bytes.
// Needs zip.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_net.h"
#include "best_time.h"
#include "big_file.h"
#include "content/zipstream/zipstream.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

struct fileBody final : base::ReadCloser {
  std::unique_ptr<base::File> f;
  explicit fileBody(std::unique_ptr<base::File> file) : f(std::move(file)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return f->Read(buf, n); }
  base::Status Close() override { return f->Close(); }
};

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  int files = 10000;
  if (const char* s = std::getenv("TAVMO_BENCH_ZIP_FILES")) files = std::max(1, std::atoi(s));
  if (!benchnet::Have("zip")) {
    std::printf("zip not available: zip comparison skipped\n");
    return 0;
  }
  bench::TempDir tmp("zipstream");
  fs::path src = tmp.path / "src";
  std::mt19937 rng(7);
  static const char* kWords[] = {"alpha ", "beta ", "report ", "2026 ", "total: ", "\n", "name=", "value "};
  std::vector<zipstream::Member> members;
  for (int i = 0; i < files; ++i) {
    fs::path rel = fs::path("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(src / rel.parent_path());
    std::string body;
    size_t size = 1024 + rng() % (7 * 1024);
    while (body.size() < size) body += kWords[rng() % 8];
    std::ofstream(src / rel, std::ios::binary) << body;
    fs::path full = src / rel;
    members.push_back({rel.string(), static_cast<int64_t>(body.size()), base::Now(),
                       [full](const base::Context&) -> base::Result<std::unique_ptr<base::ReadCloser>> {
                         auto f = base::File::Open(full);
                         if (!f) return base::Fail(f.error());
                         return std::unique_ptr<base::ReadCloser>(std::make_unique<fileBody>(std::move(*f)));
                       }});
  }
  fs::path oursOut = tmp.path / "ours.zip", refOut = tmp.path / "ref.zip";
  auto ours = [&] {
    fs::remove(oursOut);
    auto out = base::File::Open(oursOut, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0600);
    if (!out) std::exit(1);
    auto [skips, st] = zipstream::Write(base::Context(), **out, members);
    (void)(*out)->Close();
    if (!st || !skips.empty()) {
      std::fprintf(stderr, "zipstream failed\n");
      std::exit(1);
    }
  };
  auto ref = [&] {
    fs::remove(refOut);
    if (benchnet::Run("cd '" + src.string() + "' && zip -r -6 -q '" + refOut.string() + "' . >/dev/null 2>&1; echo $?") !=
        "0\n") {
      std::fprintf(stderr, "zip failed\n");
      std::exit(1);
    }
  };
  auto [best_ours, best_ref] = bench::BestAlternating(rounds, ours, ref);
  std::printf("zip of %d small files, the zip streamer against zip -r -6 -q, best of %d rounds:\n", files, rounds);
  std::printf("streamer %.3f s (%lld bytes)  zip %.3f s (%lld bytes)  streamer takes %.2fx zip's time (goal 1.2x)\n",
              best_ours, static_cast<long long>(fs::file_size(oursOut)), best_ref,
              static_cast<long long>(fs::file_size(refOut)), best_ours / best_ref);
  return 0;
}
