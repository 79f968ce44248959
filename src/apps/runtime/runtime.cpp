// The runtime and compiling an app's module (runtime.h); calls are in
// call.cpp.
#include "apps/runtime/runtime.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/hostfn.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/strings.h"
#include "edge/config/config.h"
#include "lib/crypto/hash.h"
#include "lib/wasm/translate.h"
#include "lib/wasmkernel/kernel.h"
#include "lib/wasmkernel/log.h"
#include "lib/wasmkernel/manifest.h"

namespace tavmo::runtime {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kDefaultMaxWasm = 64 * kMiB;
// The kernel's limits of every app instance: an HTTP answer of the
// kernel's own request function, and the instance's variables.
constexpr int64_t kKernelMaxHTTP = 8388608;
constexpr int64_t kKernelMaxVars = 1048576;

}  // namespace

base::Status MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", dir, ec.message()));
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("chmod", dir, errno));
  return {};
}

base::Result<AppFolders> PrepareAppFolder(const std::string& dir) {
  AppFolders f{(std::filesystem::path(dir) / "cache").string(), (std::filesystem::path(dir) / "spool").string()};
  for (const std::string& d : {dir, f.Cache, f.Spool}) {
    if (auto made = MakePrivateDir(d); !made) return base::Fail(base::Wrap(made.error(), "wasmplugin"));
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(f.Spool, ec)) {
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
  }
  if (ec) return base::Fail(base::Errorf("wasmplugin: spool {}: {}", f.Spool, ec.message()));
  return f;
}

void LimitsFromConfig(const config::Config& cfg, Options& opt) {
  if (cfg.AppPluginMaxInputMB > 0) opt.Limits.MaxInputBytes = cfg.AppPluginMaxInputMB * kMiB;
  if (cfg.AppPluginMaxOutputMB > 0) opt.Limits.MaxOutputBytes = cfg.AppPluginMaxOutputMB * kMiB;
  if (cfg.AppPluginMaxWasmMB > 0) opt.MaxWasmBytes = cfg.AppPluginMaxWasmMB * kMiB;
  opt.RoutePool = cfg.AppRoutePool;
}

uint32_t MemoryPages(const appmanifest::Manifest& m) { return static_cast<uint32_t>(m.MemoryPages()); }

base::Duration CallTimeout(const appmanifest::Manifest& m) { return std::chrono::seconds(m.CallTimeout()); }

base::Result<std::string> FileSHA256(const std::string& path) {
  auto f = base::File::Open(path);
  if (!f) return base::Fail(base::Wrap(f.error(), "wasmplugin"));
  crypto::Hasher h = crypto::Hasher::Sha256();
  std::string buf(1 << 20, '\0');
  while (true) {
    auto n = (*f)->Read(buf.data(), buf.size());
    if (!n) return base::Fail(base::Wrapf(n.error(), "wasmplugin: read {}", path));
    if (*n == 0) break;
    (void)h.Write(std::string_view(buf.data(), *n));
  }
  return base::HexEncode(h.Sum());
}

base::Result<std::shared_ptr<Runtime>> Runtime::New(Options options) {
  wasmkernel::SetLogLevel(wasmkernel::LogLevel::kDebug);
  if (!options.CacheDir.empty()) {
    if (auto made = MakePrivateDir(options.CacheDir); !made)
      return base::Fail(base::Wrap(made.error(), "wasmplugin: cache dir"));
  }
  if (options.MaxWasmBytes <= 0) options.MaxWasmBytes = kDefaultMaxWasm;
  std::shared_ptr<Runtime> rt(new Runtime(std::move(options)));
  TableServices ts;
  ts.Clock = rt->opt_.Clock;
  ts.EngineSet = rt->opt_.EngineSet;
  ts.Handlers = rt->opt_.Handlers;
  rt->table_ = HostFunctionTable(ts);
  return rt;
}

Runtime::~Runtime() = default;

base::Status Runtime::Close(const base::Context&) {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

base::Result<ScopePtr> Runtime::NewScope(ScopeOptions options) const {
  options.SpoolRoot = opt_.SpoolDir;
  options.Limits = opt_.Limits;
  options.Services = opt_.Services;
  return Scope::New(std::move(options));
}

base::Result<CompiledPtr> Runtime::Compile(const base::Context& ctx, const std::string& path,
                                           std::string_view expected, appmanifest::Manifest manifest,
                                           GuestLogger logger) const {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error("wasmplugin: the runtime is closed"));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Wrap(base::ErrnoError("open", path, errno), "wasmplugin"));
  if (st.st_size > opt_.MaxWasmBytes)
    return base::Fail(base::Errorf("wasmplugin: {}: the module has {} bytes, more than the {} MiB allowed", path,
                                   st.st_size, opt_.MaxWasmBytes / kMiB));
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "wasmplugin: read {}", path));
  std::string digest = crypto::Sha256Hex(*bytes);
  if (!expected.empty() && base::ToLower(std::string(expected)) != digest) {
    std::string want = base::ToLower(std::string(expected));
    return base::Fail(base::Errorf("wasmplugin: {}: sha256 mismatch (file {}, expected {})", path,
                                   digest.substr(0, 12), want.substr(0, 12)));
  }

  wasmkernel::Manifest km;
  wasmkernel::ModuleSource src;
  src.Data = std::move(*bytes);
  src.Path = path;
  src.Hash = digest;
  src.Name = "main";
  km.Wasm.push_back(std::move(src));
  km.Memory = wasmkernel::ManifestMemory{MemoryPages(manifest), kKernelMaxHTTP, kKernelMaxVars};

  wasmkernel::CompileOptions co;
  wasmkernel::RuntimeSettings rs;
  rs.Backend = opt_.Backend;
  rs.Translate.CacheDir = opt_.CacheDir;
  rs.Translate.Notice = opt_.Notice;
  co.Runtime = rs;
  co.Wasi = true;
  auto cp = wasmkernel::CompiledPlugin::New(ctx, std::move(km), co, KernelFunctions(table_, opt_.Clock));
  if (!cp) return base::Fail(base::Wrapf(cp.error(), "wasmplugin: compile {}", manifest.Name));

  CompiledPtr c(new Compiled());
  c->name_ = manifest.Name;
  c->manifest_ = std::move(manifest);
  c->sha256_ = digest;
  c->rt_ = shared_from_this();
  c->cp_ = std::move(*cp);
  c->logger_ = std::move(logger);
  return c;
}

}  // namespace tavmo::runtime
