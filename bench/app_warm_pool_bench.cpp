// bench-deps: tavmo_runtime tavmo_appmanifest
//
// An app's route-like call (the echo guest's echo export, a call scope
// made and closed for each) through the warm pool beside the same call in
// a fresh instance, 10,000 calls each, in alternating rounds of 1,000,
// translated back end. Goals: the warm call at most 0.2 ms at the median,
// and at least 3 times faster than the fresh instance.
//
//   bench_app_warm_pool_bench [--guests DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_bench.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "big_file.h"
#include "result_line.h"
#include "wasm_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

[[noreturn]] void fail(const std::string& what) { bench::AppBenchFail(what); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path guests = bench::WasmBuildDir() / "tests" / "guests";
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--guests") guests = argv[i + 1];
  if (!fs::exists(guests / "echo.wasm")) fail("build the test guests first (ninja tavmo_guest_echo)");
  std::printf("load average before: %s\n", bench::WasmLoadAverage().c_str());
  base::Context ctx = base::Background();
  bench::TempDir tmp("app-warm-pool");
  bench::BenchApp b = bench::OpenBenchApp(ctx, tmp.path, guests / "echo.wasm", "echo", {});
  runtime::RuntimePtr& rt = b.rt;
  runtime::CompiledPtr& compiled = b.compiled;
  std::shared_ptr<runtime::AppHost>& app = b.app;

  const std::string input = R"({"route":"go","path":"abc","query":"","method":"GET"})";
  auto scoped = [&] {
    runtime::ScopeOptions so;
    so.App = app;
    auto s = rt->NewScope(std::move(so));
    if (!s) fail(s.error().message());
    (*s)->Route = true;
    return *s;
  };
  std::vector<double> warm, fresh;
  auto timed = [](std::vector<double>& into, const auto& call) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    into.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  auto warmCall = [&] {
    auto s = scoped();
    auto out = compiled->HotCall(ctx, s, "echo", input, std::chrono::seconds(1), std::chrono::milliseconds(50));
    s->Close();
    if (!out || *out != input) fail("warm call failed");
  };
  auto freshCall = [&] {
    auto s = scoped();
    auto out = compiled->Call(runtime::WithScope(ctx, s), "echo", input, std::chrono::seconds(1));
    s->Close();
    if (!out || *out != input) fail("fresh call failed");
  };
  for (int i = 0; i < 100; ++i) {  // the first calls start the pool and warm the caches
    warmCall();
    freshCall();
  }
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 1000; ++i) round % 2 ? timed(fresh, freshCall) : timed(warm, warmCall);
    for (int i = 0; i < 1000; ++i) round % 2 ? timed(warm, warmCall) : timed(fresh, freshCall);
  }
  double w = median(warm), f = median(fresh);
  std::printf("echo route call, 10,000 each: warm pool p50 %.1f us, fresh instance p50 %.1f us (%.1fx)\n", w * 1e6,
              f * 1e6, f / w);
  bench::ResultLine("app route call over the warm pool (p50 ms / 0.2 ms)", w * 1e3 / 0.2, "<= 1", 1, true);
  bench::ResultLine("app route call, warm pool against a fresh instance (speed)", f / w, ">= 3", 3, false);
  std::printf("load average after: %s\n", bench::WasmLoadAverage().c_str());
  (void)compiled->Close(ctx);
  return 0;
}
