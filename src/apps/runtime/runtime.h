// The app runtime: an app's WebAssembly module compiled once (Runtime's
// Compile, through the plug-in host kernel, translated to native code and
// kept in the compilation cache folder) into a Compiled value; every call
// then runs one export in a fresh instance with the app's memory ceiling,
// a time limit, the app clock and the whole host-function table, and
// every failure comes back as a CallError with a stable code and a
// message fit for people. The call's scope (scope.h) rides in the call's
// context; the host functions find it there.
//
// A call's time limit ends the guest where it runs: the deadline of the
// call's context (one process-wide timer thread serves every deadline)
// raises the instance's interruption, which the guest looks at on every
// function entry and loop back edge, and ends any host wait of the call.
//
// A Runtime and a Compiled are safe for concurrent use: each call has its
// own instance, so no guest memory is shared between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/runtime/hostfn.h"
#include "apps/runtime/hot.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "content/appmanifest/manifest.h"
#include "kit/appclock/appclock.h"
#include "kit/pluginwire/manifest.h"
#include "lib/wasmkernel/kernel.h"

namespace tavmo::config {
struct Config;
}

namespace tavmo::runtime {

// The failure of a call into an app, carried as the payload of the error
// a call answers (its text "<export> (<code>): <message>", or without the
// message when it is empty).
struct CallError {
  std::string Code;
  std::string Export;
  std::string Message;
  // What failed underneath, when something did.
  std::optional<base::Error> Cause;

  std::string Text() const;
  base::Error Err() const;
};
// The call error err carries, or nullptr.
const CallError* AsCallError(const base::Error& err);
// Whether the call error's cause (or err itself) has the sentinel.
bool CauseIs(const base::Error& err, const base::Sentinel& target);

// The codes of this package.
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kPluginTrap = "plugin_trap";
inline constexpr std::string_view kPluginOOM = "plugin_oom";
inline constexpr std::string_view kPluginError = "plugin_error";
inline constexpr std::string_view kRefused = "refused";

// The guest's log lines: a level word ("trace" ... "error") and the text.
using GuestLogger = std::function<void(std::string_view level, std::string_view text)>;

// The app plug-in folder's compilation cache and spool folder.
struct AppFolders {
  std::string Cache;
  std::string Spool;
};
// Makes dir, dir/cache and dir/spool (0700, with their parents) and
// empties the spool folder of call folders left behind by a crash.
base::Result<AppFolders> PrepareAppFolder(const std::string& dir);

struct Options {
  // The compilation cache; empty: compiled modules are kept in memory.
  std::string CacheDir;
  // Where call folders are made (the app plug-in folder's "spool").
  std::string SpoolDir;
  FileLimits Limits;
  // The largest module file compiled; 0 or less: 64 MiB.
  int64_t MaxWasmBytes = 0;
  appclock::AppClock Clock;
  // The catalogue and access sets of state, locks and actor checks.
  std::shared_ptr<const CallServices> Services;
  // The warm pools' size (app_route_pool); 0 or less: half the usable
  // processors (1 to 16).
  int64_t RoutePool = 0;
  std::shared_ptr<Engines> EngineSet;
  HostHandlers Handlers;
  // The engine (translated by default; the interpreter for tests).
  wasmkernel::RuntimeSettings::Engine Backend = wasmkernel::RuntimeSettings::Engine::kTranslate;
  // Sentences for the operator (a refused cache folder, the interpreter in
  // use); none when unset.
  std::function<void(std::string_view)> Notice;
  // The time the warm pools' breakers judge by; none: the system's.
  std::function<base::Time()> Now;
};

// The limits the configuration sets (app_plugin_max_input_mb,
// app_plugin_max_output_mb, app_plugin_max_wasm_mb): a value above zero in
// MiB, else the default.
void LimitsFromConfig(const config::Config& cfg, Options& opt);

// The memory ceiling and call time limit of an installed manifest.
uint32_t MemoryPages(const appmanifest::Manifest& m);
base::Duration CallTimeout(const appmanifest::Manifest& m);

class Runtime;

class Compiled {
 public:
  ~Compiled();
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  const std::string& Name() const { return name_; }
  const appmanifest::Manifest& Manifest() const { return manifest_; }
  const std::string& SHA256() const { return sha256_; }

  // Runs the export with the input in a fresh instance; a time limit of
  // zero or less is the manifest's. ctx may carry the call's scope
  // (WithScope). The error is always a CallError.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view name, std::string_view input,
                                 base::Duration limit = base::Duration::zero());
  // Whether the module exports the function (read from the compiled
  // module; nothing is started).
  base::Result<bool> HasExport(const base::Context& ctx, std::string_view name) const;
  // The manifest the module declares for the locale, held against the
  // installed one.
  base::Result<pluginwire::Manifest> Describe(const base::Context& ctx, std::string_view locale);

  // A call on a warm instance (hot.h), the pool sized by the runtime's
  // route pool setting and made on first use, with the scope in the
  // call's context: for routes and the link shortener.
  base::Result<std::string> HotCall(const base::Context& ctx, ScopePtr scope, std::string_view name,
                                    std::string_view input, base::Duration limit, base::Duration wait);
  // The warm pool, made with that size when there is none; CloseHot
  // detaches and closes it (the next HotCall makes a new one).
  std::shared_ptr<HotPool> Hot(int64_t size);
  void CloseHot();

  // Closes the warm pool, then the module.
  base::Status Close(const base::Context& ctx);

 private:
  friend class Runtime;
  friend class HotPool;
  Compiled() = default;

  std::string name_;
  appmanifest::Manifest manifest_;
  std::string sha256_;
  std::shared_ptr<const Runtime> rt_;
  std::shared_ptr<wasmkernel::CompiledPlugin> cp_;
  GuestLogger logger_;
  std::mutex hotMu_;
  std::shared_ptr<HotPool> hot_;
};
using CompiledPtr = std::shared_ptr<Compiled>;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Sets the kernel's log level to debug and makes the cache folder
  // (0700): "wasmplugin: cache dir: ..." when it cannot be made.
  static base::Result<std::shared_ptr<Runtime>> New(Options options);
  ~Runtime();

  // Compiles the module file, its digest held to expected (any case) when
  // one is given.
  base::Result<CompiledPtr> Compile(const base::Context& ctx, const std::string& path, std::string_view expected,
                                    appmanifest::Manifest manifest, GuestLogger logger) const;

  // A call's scope: its spool folder inside the runtime's, its limits.
  base::Result<ScopePtr> NewScope(ScopeOptions options) const;

  // The second and later calls do nothing.
  base::Status Close(const base::Context& ctx);

  const Options& options() const { return opt_; }
  const appclock::AppClock& Clock() const { return opt_.Clock; }

 private:
  friend class Compiled;
  explicit Runtime(Options options) : opt_(std::move(options)) {}

  Options opt_;
  std::vector<HostFnEntry> table_;
  mutable std::mutex mu_;
  bool closed_ = false;
};
using RuntimePtr = std::shared_ptr<Runtime>;

// The call error of a failed call: a time-out (the deadline passed, or the
// failure speaks of one), the memory allowance, the guest's own text, or
// a crash.
CallError Classify(const base::Context& ctx, std::string_view name, const base::Error& failure,
                   std::string_view guest_error, base::Duration limit);

// The lower-case hexadecimal SHA-256 of the file.
base::Result<std::string> FileSHA256(const std::string& path);

// The guest's text for people: without control characters, trimmed, cut
// at 1,000 bytes followed by "…".
std::string GuestText(std::string_view text);

}  // namespace tavmo::runtime
