// bench-deps: tavmo_lib_wasmkernel tavmo_lib_wasm tavmo_lib_wasm_wasi
//
// Calls into a kept plug-in instance on the translated back end: an empty
// export (staging the input, the call, reading the output), 10,000 times;
// then 64 MiB written by a guest to its standard output going to a sink
// that copies the bytes out, beside `dd if=/dev/zero bs=1M count=64
// of=/dev/null` run here. Goals: an
// empty call at most 20 us at the median; the guest's writes at least half
// dd's speed.
//
//   bench_wasm_calls_bench [--guests DIR]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/testdir.h"
#include "best_time.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasmkernel/kernel.h"
#include "result_line.h"
#include "wasm_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
namespace wk = tavmo::wasmkernel;

std::shared_ptr<wk::CompiledPlugin> compile(const std::string& bytes, const fs::path& cache) {
  wk::Manifest m;
  wk::ModuleSource s;
  s.Data = bytes;
  m.Wasm.push_back(s);
  wk::CompileOptions opt;
  wk::RuntimeSettings rs;
  rs.Translate.CacheDir = cache.string();
  opt.Runtime = rs;
  opt.Wasi = true;
  auto p = wk::CompiledPlugin::New(base::Background(), m, opt, {});
  if (!p) {
    std::fprintf(stderr, "compile: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  return *p;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  fs::path guests = bench::WasmBuildDir() / "tests" / "guests";
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--guests") guests = argv[i + 1];
  std::string echo = bench::WasmFileBytes(guests / "echo.wasm"), sink = bench::WasmFileBytes(guests / "sink.wasm");
  if (echo.empty() || sink.empty()) {
    std::fprintf(stderr, "build the test guests first (ninja tavmo_guest_echo tavmo_guest_sink)\n");
    return 1;
  }
  std::printf("load average before: %s\n", bench::WasmLoadAverage().c_str());
  fs::path cache = base::MakeTestDir("wasm-calls-bench") / "cache";

  auto calls = compile(echo, cache);
  auto inst = calls->Instance(base::Background());
  if (!inst) return 1;
  const int kCalls = 10000;
  std::vector<double> each;
  each.reserve(kCalls);
  base::Context ctx = base::Background();
  for (int i = 0; i < kCalls + 100; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    wk::Plugin::Outcome o = (*inst)->Call(ctx, "empty", "");
    double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (o.Err) {
      std::fprintf(stderr, "empty: %s\n", o.Err->message().c_str());
      return 1;
    }
    if (i >= 100) each.push_back(d);  // the first calls warm the caches
  }
  std::sort(each.begin(), each.end());
  double p50 = each[each.size() / 2];
  std::printf("empty export on a kept instance: p50 %.2f us, p99 %.2f us (%d calls)\n", p50 * 1e6,
              each[each.size() * 99 / 100] * 1e6, kCalls);
  bench::ResultLine("wasm empty export call on a kept instance (us / 20 us)", p50 * 1e6 / 20, "<= 1", 1, true);

  // 64 MiB through fd_write to a sink, against dd.
  auto writes = compile(sink, cache);
  // The sink takes the bytes as a reader would: copied out of the guest.
  uint64_t sunk = 0;
  std::vector<char> taken(1 << 20);
  wk::InstanceConfig cfg;
  cfg.Wasi = wasi::Config{};
  cfg.Wasi->Stdout = wasi::Stream::ToSink([&sunk, &taken](std::string_view s) {
    for (size_t at = 0; at < s.size(); at += taken.size())
      std::memcpy(taken.data(), s.data() + at, std::min(taken.size(), s.size() - at));
    sunk += s.size();
  });
  auto sinkInst = writes->Instance(base::Background(), cfg);
  if (!sinkInst) return 1;
  auto [tOurs, tDd] = bench::BestAlternating(
      3,
      [&] {
        wk::Plugin::Outcome o = (*sinkInst)->Call(ctx, "sink", "{\"mb\":64}");
        if (o.Err || o.ExitCode != 0) std::exit(1);
      },
      [] {
        if (std::system("dd if=/dev/zero bs=1M count=64 of=/dev/null status=none") != 0) std::exit(1);
      });
  if (sunk != uint64_t{3} * (64 << 20)) {
    std::fprintf(stderr, "the sink got %llu bytes\n", static_cast<unsigned long long>(sunk));
    return 1;
  }
  std::printf("64 MiB to a sink: guest fd_write %.2f ms (%.0f MiB/s), dd %.2f ms (%.0f MiB/s)\n", tOurs * 1e3,
              64 / tOurs, tDd * 1e3, 64 / tDd);
  bench::ResultLine("wasm fd_write of 64 MiB to a sink (speed / dd to /dev/null)", tDd / tOurs, ">= 0.5", 0.5, false);
  std::printf("load average after: %s\n", bench::WasmLoadAverage().c_str());
  fs::remove_all(cache.parent_path(), ec);
  return 0;
}
