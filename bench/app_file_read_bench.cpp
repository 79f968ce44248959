// bench-deps: tavmo_runtime tavmo_callerfs tavmo_principal tavmo_acl tavmo_perm tavmo_filebody tavmo_db tavmo_db_drivers_sqlite tavmo_storage_drivers_local tavmo_appmanifest
//
// A 100 MiB input read by an app through the file_read host function in
// 1 MiB frames (the files guest's drain export, translated back end, the
// file opened through the caller's file system on a local storage), beside
// `cat file > /dev/null` on the same file; 3 rounds, the order alternating.
// Goal: the app reads at least half as fast as cat.
//
//   bench_app_file_read_bench [--guests DIR]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "app_bench.h"
#include "apps/runtime/callerstorage.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "backends/storage/drivers/local/local.h"
#include "base/context.h"
#include "best_time.h"
#include "big_file.h"
#include "bench_store.h"
#include "content/appmanifest/manifest.h"
#include "content/filebody/filebody.h"
#include "files/callerfs/callerfs.h"
#include "result_line.h"
#include "signin/principal/principal.h"
#include "wasm_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

[[noreturn]] void fail(const std::string& what) { bench::AppBenchFail(what); }

}  // namespace

int main(int argc, char** argv) {
  fs::path guests = bench::WasmBuildDir() / "tests" / "guests";
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--guests") guests = argv[i + 1];
  fs::path module = guests / "files.wasm";
  if (!fs::exists(module)) fail("build the test guests first (ninja tavmo_guest_files)");
  std::printf("load average before: %s\n", bench::WasmLoadAverage().c_str());
  base::Context ctx = base::Background();
  bench::TempDir tmp("app-file-read");
  fs::path files = tmp.path / "files";
  fs::create_directories(files);
  {
    std::string mib(1 << 20, '\0');
    for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream out(files / "big.bin", std::ios::binary);
    for (int i = 0; i < 100; ++i) out.write(mib.data(), static_cast<std::streamsize>(mib.size()));
  }

  // The catalogue with one local storage and the account that calls.
  auto cat = bench::OpenCatalogue(ctx, tmp.path);
  if (!cat) fail("catalogue not ready");
  auto user = cat->store->CreateUser(ctx, "user@bench.test", "!", "user", "en", "UTC");
  if (!user) fail("no account");
  auto drv = std::make_shared<storage::local::Driver>();
  if (!drv->Init(ctx, storage::Config{{"path", files.string()}})) fail("no driver");
  storage::DriverPtr shared = drv;
  callerfs::Services services;
  services.Store = cat->store;
  services.ACL = std::make_shared<acl::Resolver>(cat->store, perm::NewLoader(cat->store));
  services.Resolver = [shared](int64_t) -> base::Result<storage::DriverPtr> { return shared; };
  services.Body = std::make_shared<filebody::Resolver>(cat->store, nullptr);

  bench::BenchApp b = bench::OpenBenchApp(ctx, tmp.path, module, "files", {"files:read"});
  runtime::RuntimePtr& rt = b.rt;
  std::shared_ptr<runtime::AppHost>& app = b.app;

  auto ours = [&] {
    runtime::ScopeOptions so;
    so.App = app;
    so.StorageID = cat->storage.ID;
    auto who = std::make_shared<principal::Principal>(*user, services.ACL, base::Duration::zero());
    so.Storage = runtime::CallerStorage(services, who, cat->storage.Name, ctx);
    auto scope = rt->NewScope(std::move(so));
    if (!scope) fail(scope.error().message());
    (*scope)->StorageName = cat->storage.Name;
    (*scope)->AddInput("big.bin", 100 << 20, "");
    auto out = b.compiled->Call(runtime::WithScope(ctx, *scope), "drain", R"({"in":0})", std::chrono::seconds(60));
    (*scope)->Close();
    if (!out) fail(out.error().message());
    if (*out != R"({"bytes":104857600,"frames":100})") fail("drain answered " + *out);
  };
  std::string catCommand = "cat '" + (files / "big.bin").string() + "' > /dev/null";
  ours();  // the first call maps the module and warms the page cache
  auto [tOurs, tCat] = bench::BestAlternating(3, ours, [&] {
    if (std::system(catCommand.c_str()) != 0) fail("cat failed");
  });
  std::printf("100 MiB through file_read in 1 MiB frames: app %.1f ms (%.0f MiB/s), cat %.1f ms (%.0f MiB/s)\n",
              tOurs * 1e3, 100 / tOurs, tCat * 1e3, 100 / tCat);
  bench::ResultLine("app file_read of 100 MiB in 1 MiB frames (speed / cat to /dev/null)", tCat / tOurs, ">= 0.5", 0.5,
                    false);
  std::printf("load average after: %s\n", bench::WasmLoadAverage().c_str());
  (void)b.compiled->Close(ctx);
  return 0;
}
