// bench-deps: tavmo_lib_wasmkernel tavmo_lib_wasm
//
// The engine's back ends on the CPU-bound export of tests/guests/pure.c (a
// hash loop) against the same C compiled into this benchmark by gcc -O2
// (the floor), three rounds alternating; the interpreter on a hundredth of
// the work, for scale. Then a fresh plug-in instance of that 2-page module
// and the load of a cached 500 KB translated module (the template guest).
// Goals: translated at most 2x native; an instance at most 0.5 ms; a
// cached load at most 20 ms.
//
//   bench_wasm_backends_bench [--guests DIR] [--big FILE]
//     --guests: the folder of the built test guests (default: the build's)
//     --big:    the module of the cached load (default: the build's
//               template guest)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/guests/pure_core.h"
#include "base/context.h"
#include "base/testdir.h"
#include "best_time.h"
#include "lib/wasm/translate.h"
#include "lib/wasm/wasm.h"
#include "lib/wasmkernel/kernel.h"
#include "result_line.h"
#include "wasm_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
namespace wk = tavmo::wasmkernel;

std::shared_ptr<wk::CompiledPlugin> compile(const std::string& bytes, wk::RuntimeSettings rs) {
  wk::Manifest m;
  wk::ModuleSource s;
  s.Data = bytes;
  m.Wasm.push_back(s);
  m.Memory = wk::ManifestMemory{1024, -1, -1};
  wk::CompileOptions opt;
  opt.Runtime = rs;
  auto p = wk::CompiledPlugin::New(base::Background(), m, opt, {});
  if (!p) {
    std::fprintf(stderr, "compile: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  return *p;
}

uint64_t callPure(wk::Plugin& p, uint64_t rounds) {
  std::string in = "{\"seed\":5,\"rounds\":" + std::to_string(rounds) + "}";
  wk::Plugin::Outcome o = p.Call("pure", in);
  if (o.Err) {
    std::fprintf(stderr, "pure: %s\n", o.Err->message().c_str());
    std::exit(1);
  }
  return std::stoull(o.Output);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path guests = bench::WasmBuildDir() / "tests" / "guests";
  fs::path big = bench::WasmBuildDir() / "src" / "content" / "templates" / "tmpl.wasm";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--guests") guests = argv[i + 1];
    if (f == "--big") big = argv[i + 1];
  }
  std::string pure = bench::WasmFileBytes(guests / "pure.wasm");
  if (pure.empty()) {
    std::fprintf(stderr, "no %s: build the test guests first (ninja tavmo_guest_pure)\n",
                 (guests / "pure.wasm").c_str());
    return 1;
  }
  std::printf("load average before: %s\n", bench::WasmLoadAverage().c_str());
  fs::path cache = base::MakeTestDir("wasm-backends-bench") / "cache";

  wk::RuntimeSettings translated;
  translated.Translate.CacheDir = cache.string();
  wk::RuntimeSettings interpreted;
  interpreted.Backend = wk::RuntimeSettings::Engine::kInterpret;

  auto t0 = std::chrono::steady_clock::now();
  auto fast = compile(pure, translated);
  double compileSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto slow = compile(pure, interpreted);
  auto fastInst = fast->Instance(base::Background());
  auto slowInst = slow->Instance(base::Background());
  if (!fastInst || !slowInst) return 1;

  const uint64_t rounds = 20000;
  uint64_t nativeAnswer = 0, ourAnswer = 0;
  auto [tOurs, tNative] = bench::BestAlternating(
      3, [&] { ourAnswer = callPure(**fastInst, rounds); }, [&] { nativeAnswer = pure_hash(5, rounds); });
  if (ourAnswer != nativeAnswer) {
    std::fprintf(stderr, "the translated guest answered %llu, the native code %llu\n",
                 static_cast<unsigned long long>(ourAnswer), static_cast<unsigned long long>(nativeAnswer));
    return 1;
  }
  double tInterp = bench::BestSeconds(1, [&] { callPure(**slowInst, rounds / 100); }) * 100;
  std::printf("pure.c, %llu rounds: native gcc -O2 %.1f ms, translated (compiled in %.1f s) %.1f ms, "
              "interpreter %.0f ms (from a hundredth)\n",
              static_cast<unsigned long long>(rounds), tNative * 1e3, compileSeconds, tOurs * 1e3, tInterp * 1e3);
  std::printf("ratios: translated/native %.2f, interpreter/native %.0f\n", tOurs / tNative, tInterp / tNative);
  bench::ResultLine("wasm translated pure.c hash loop (time / native gcc -O2)", tOurs / tNative, "<= 2x", 2, true);

  // A fresh instance of the 2-page module: kernel memory, module instance.
  const int kInstances = 2000;
  std::vector<double> each;
  each.reserve(kInstances);
  for (int i = 0; i < kInstances; ++i) {
    auto s = std::chrono::steady_clock::now();
    auto inst = fast->Instance(base::Background());
    if (!inst) return 1;
    each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(each.begin(), each.end());
  double p50 = each[each.size() / 2];
  std::printf("fresh instance: p50 %.1f us, p99 %.1f us (%d instances)\n", p50 * 1e6, each[each.size() * 99 / 100] * 1e6,
              kInstances);
  bench::ResultLine("wasm fresh plug-in instance of a 2-page module (ms / 0.5 ms)", p50 * 1e3 / 0.5, "<= 1", 1, true);

  // The cached load of a 500 KB module: compiled once, then mapped again.
  std::string bigBytes = bench::WasmFileBytes(big);
  if (bigBytes.empty()) {
    std::printf("no %s: the cached load is not measured\n", big.c_str());
    return 0;
  }
  wasm::TranslateOptions topt;
  topt.CacheDir = cache.string();
  auto c0 = std::chrono::steady_clock::now();
  {
    auto first = wasm::Translate(base::Background(), bigBytes, topt);
    if (!first) {
      std::fprintf(stderr, "translate: %s\n", first.error().message().c_str());
      return 1;
    }
  }
  double bigCompile = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  double load = bench::BestSeconds(5, [&] {
    auto m = wasm::Translate(base::Background(), bigBytes, topt);
    if (!m) std::exit(1);
  });
  std::printf("%s (%zu KB): compiled in %.1f s, loaded from the cache in %.2f ms\n", big.filename().c_str(),
              bigBytes.size() / 1024, bigCompile, load * 1e3);
  bench::ResultLine("wasm load of a cached 500 KB translated module (ms / 20 ms)", load * 1e3 / 20, "<= 1", 1, true);
  std::printf("load average after: %s\n", bench::WasmLoadAverage().c_str());
  std::error_code ec;
  fs::remove_all(cache.parent_path(), ec);
  return 0;
}
