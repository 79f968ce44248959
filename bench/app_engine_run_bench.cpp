// bench-deps: tavmo_runtime tavmo_appmanifest tavmo_enginebin
//
// The overhead of an app's engine run (the input copied into a run folder,
// the child started under its limits, the result collected): ImageMagick
// scaling a 64x64 PNG through engine_run's engine set, beside the same
// convert command run directly in a shell on the same file; 3 rounds, the
// order alternating. Goal: at most 50 ms more than the shell.
//
//   bench_app_engine_run_bench
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "apps/runtime/engines.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "best_time.h"
#include "big_file.h"
#include "result_line.h"
#include "wasm_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  const enginebin::Set& bins = enginebin::Probe();
  const std::string convert = bins.Path("imagemagick");
  if (convert.empty()) fail("ImageMagick is not installed on this host");
  std::printf("load average before: %s\n", bench::WasmLoadAverage().c_str());
  base::Context ctx = base::Background();
  bench::TempDir tmp("app-engine-run");
  const fs::path spool = tmp.path / "spool", direct = tmp.path / "direct";
  fs::create_directories(spool);
  fs::create_directories(direct);
  const std::string png = (direct / "in.png").string();
  if (std::system(("'" + convert + "' -size 64x64 gradient:red-blue '" + png + "'").c_str()) != 0)
    fail("could not draw the input");

  auto app = std::make_shared<runtime::AppHost>();
  app->Name = "bench";
  auto engines = std::make_shared<runtime::EngineSet>(bins);
  const std::string request =
      R"({"engine":"imagemagick","args":["in.png","-resize","32x32","out.png"],"inputs":{"in.png":"out:0"}})";
  auto ours = [&] {
    runtime::ScopeOptions so;
    so.App = app;
    so.SpoolRoot = spool.string();
    so.Writable = true;
    auto scope = runtime::Scope::New(std::move(so));
    if (!scope) fail(scope.error().message());
    auto made = (*scope)->Create("in.png");
    if (!made) fail(made.error().message());
    std::string bytes;
    {
      FILE* f = std::fopen(png.c_str(), "rb");
      char buf[65536];
      for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
      if (f) std::fclose(f);
    }
    if (!(*scope)->Write(made->Handle, bytes) || !(*scope)->CloseHandle(made->Handle)) fail("could not stage");
    auto out = engines->Run(ctx, **scope, request);
    if (!out) fail(out.error().message());
    (*scope)->Close();
  };
  const std::string shell =
      "cd '" + direct.string() + "' && '" + convert + "' in.png -resize 32x32 out.png && rm -f out.png";
  ours();
  auto [tOurs, tShell] = bench::BestAlternating(3, ours, [&] {
    if (std::system(shell.c_str()) != 0) fail("convert failed");
  });
  const double extraMS = (tOurs - tShell) * 1e3;
  std::printf("64x64 PNG scaled by convert: engine run %.1f ms, shell %.1f ms, overhead %.1f ms\n", tOurs * 1e3,
              tShell * 1e3, extraMS);
  bench::ResultLine("app engine run of convert (time / the same command in a shell)", tOurs / tShell,
                    "<= shell + 50 ms", (tShell + 0.050) / tShell, true);
  std::printf("load average after: %s\n", bench::WasmLoadAverage().c_str());
  return 0;
}
