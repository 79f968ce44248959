// bench-deps: tavmo_officeengine tavmo_lib_wasm
//
// The office engine's converter runs: one conversion step of the
// converter stand-in (tests/officeengine/guests, its standard build) on
// the translated back end, from its compiled library in the cache: a fresh
// instance, the parameter document, the run and the result (goal: p50 at
// most 2 ms). Then the linear memory instances run in: a reserved memory
// grown from 1 to 32,768 pages in steps of 256, each step's pages written
// as a guest would, beside one memset of 2 GiB of fresh memory (goal: at
// most 1.2 times it); the heap memory that reallocates as it grows is
// printed for scale.
//
//   bench_officeengine_x2t_bench [--module FILE] [--runs N]
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/testdir.h"
#include "best_time.h"
#include "content/officeengine/x2t.h"
#include "lib/wasm/builtin.h"
// The runtime's C header spells its thread-locals the C way.
#define _Thread_local thread_local
#include "lib/wasm/rt/wasm-rt.h"
#undef _Thread_local
#include "result_line.h"
#include "wasm_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
namespace oe = tavmo::officeengine;

constexpr uint32_t kSteps = 256, kTop = 32768;

// Grows a memory from 1 page to kTop in kSteps-page steps, writing every
// page it gains.
void growAndWrite(bool reserve) {
  wasm_rt_set_page_ceiling(65536);
  wasm_rt_set_memory_reserve(reserve ? 1 : 0);
  wasm_rt_memory_t m;
  wasm_rt_allocate_memory(&m, 1, kTop);
  wasm_rt_set_memory_reserve(0);
  while (m.pages < kTop) {
    uint64_t before = m.size;
    if (wasm_rt_grow_memory(&m, std::min(kSteps, kTop - m.pages)) == UINT32_MAX) {
      std::fprintf(stderr, "growth refused at %u pages\n", m.pages);
      std::exit(1);
    }
    std::memset(m.data + before, 0x5a, m.size - before);
  }
  wasm_rt_free_memory(&m);
}

void memsetFresh() {
  size_t len = size_t{kTop} * 65536;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::exit(1);
  std::memset(p, 0x5a, len);
  ::munmap(p, len);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path module = bench::WasmBuildDir() / "tests" / "officeengine" / "guests" / "x2t_std.wasm";
  int runs = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--module") module = argv[i + 1];
    if (f == "--runs") runs = std::stoi(argv[i + 1]);
  }
  std::string bytes = bench::WasmFileBytes(module);
  if (bytes.empty()) {
    std::fprintf(stderr, "no module at %s (build the office guests first)\n", module.c_str());
    return 1;
  }
  std::printf("load average %s\n", bench::WasmLoadAverage().c_str());

  fs::path dir = base::MakeTestDir("bench-x2t");
  oe::runtimeConfig rc;
  rc.cache = (dir / "cache").string();
  rc.pages = 8192;
  const base::Context& ctx = base::Background();
  auto compiled = oe::x2tEngine::newX2T(ctx, rc, bytes);
  if (!compiled || !(*compiled)->translated()) {
    std::fprintf(stderr, "the stand-in does not compile: %s\n", compiled ? "interpreted" : compiled.error().message().c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto eng = oe::x2tEngine::newX2T(ctx, rc, bytes);  // from the cache, as a serving child does
  double loadMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  fs::path job = dir / "job";
  fs::create_directories(job / "tmp");
  std::ofstream(job / "input.docx") << "hello\nbody\n";
  oe::x2tJob step;
  step.from = "input.docx";
  step.to = "doc.bin";
  step.format = 8193;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    fs::remove(job / "doc.bin");
    auto s = std::chrono::steady_clock::now();
    auto r = (*eng)->run(ctx, job.string(), step);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
    if (!r) {
      std::fprintf(stderr, "run: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::printf("converter stand-in %zu KB: compiled library loaded from the cache in %.2f ms\n", bytes.size() >> 10,
              loadMs);
  std::printf("one step (fresh instance, parameters, run, result), %d runs: p50 %.3f ms, p99 %.3f ms\n", runs,
              percentile(ms, 0.5), percentile(ms, 0.99));
  bench::ResultLine("x2t step p50 (ms)", percentile(ms, 0.5), "<= 2 ms", 2.0, true);

  auto [reserved, memset] = bench::BestAlternating(5, [] { growAndWrite(true); }, memsetFresh);
  double heap = bench::BestSeconds(3, [] { growAndWrite(false); });
  std::printf("1 -> 32768 pages in steps of 256, written: reserved %.1f ms, memset of 2 GiB %.1f ms (ratio %.2f); "
              "heap (realloc) %.1f ms, for scale\n",
              reserved * 1e3, memset * 1e3, reserved / memset, heap * 1e3);
  bench::ResultLine("reserved growth / memset 2 GiB", reserved / memset, "<= 1.2", 1.2, true);
  return 0;
}
