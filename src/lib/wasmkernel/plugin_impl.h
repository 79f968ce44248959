// The kernel's state behind kernel.h, shared by its files. Private to
// lib/wasmkernel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasm/wasm.h"
#include "lib/wasmkernel/kernel.h"
#include "lib/wasmkernel/log.h"
#include "lib/wasmkernel/manifest.h"
#include "lib/wasmkernel/memory.h"

namespace tavmo::wasmkernel {

inline constexpr int64_t kDefaultMaxHttpResponseBytes = 52428800;
inline constexpr int64_t kDefaultMaxVarBytes = 1048576;

struct CompiledPlugin::State {
  Manifest manifest;  // without its sources
  std::shared_ptr<const wasm::Module> main;
  std::map<std::string, std::shared_ptr<const wasm::Module>> modules;
  // namespace -> name -> function
  std::map<std::string, std::map<std::string, HostFunction, std::less<>>, std::less<>> functions;
  std::shared_ptr<const std::map<std::string, std::string>> config;
  bool hasWasi = false;
  bool keepResponseHeaders = false;
  int64_t maxHttp = kDefaultMaxHttpResponseBytes;
  int64_t maxVar = kDefaultMaxVarBytes;
  uint32_t maxPages = 0;
  std::atomic<uint64_t> instanceCount{0};
  std::atomic<bool> closed{false};
};

// A module's language runtime and how it is initialised.
struct ModuleRuntime {
  enum class Type : uint8_t { kNone = 0, kHaskell = 1, kWasi = 2 };
  Type type = Type::kNone;
  // The export that initialises a WASI module ("_initialize" of a reactor,
  // "__wasm_call_ctors" of a command); a Haskell module runs its reactor
  // initialiser (when it has one) and then hs_init.
  std::string init;
  bool haskellReactor = false;
};

// One instance (kernel.h's Plugin).
struct PluginState {
  std::shared_ptr<CompiledPlugin::State> compiled;
  uint64_t number = 0;
  Plugin* owner = nullptr;
  KernelMemory kernel;
  std::map<std::string, std::unique_ptr<wasm::Instance>> modules;
  std::unique_ptr<wasm::Instance> main;
  // Export name -> number of results, for the main module.
  std::map<std::string, size_t, std::less<>> mainExports;
  bool closed = false;

  base::Duration timeout{0};
  std::shared_ptr<const std::map<std::string, std::string>> config;
  std::map<std::string, std::string> vars;
  uint32_t lastStatusCode = 0;
  std::optional<std::map<std::string, std::string>> lastResponseHeaders;
  int64_t maxHttp = kDefaultMaxHttpResponseBytes;
  int64_t maxVar = kDefaultMaxVarBytes;
  int64_t maxOutput = 0;
  LogFunc log;

  // The standard system interface, for plug-ins compiled with it.
  std::unique_ptr<wasi::Host> wasi;
  // The guests' runtimes: main's and the other modules' by name; whether
  // the combined initialiser has succeeded; whether the module instances
  // must be made afresh before the next call (an initialiser failed and
  // left them trapped).
  ModuleRuntime mainRuntime;
  std::map<std::string, ModuleRuntime> runtimes;
  bool initialized = false;
  bool remake = false;
  // Lines of the guests' output on their way to the log.
  std::string outLine, errLine;

  // The call under way: its context and its input's offset.
  const base::Context* callCtx = nullptr;
  uint64_t inputOffset = 0;

  explicit PluginState(uint32_t maxPages) : kernel(maxPages) {}

  void Log(LogLevel level, std::string_view text) const {
    if (log && LogPasses(level)) log(level, text);
  }
};

// The environment function of that name bound to the instance, or an
// empty one when the environment has none (env.cpp).
wasm::HostFunction EnvFunction(PluginState* st, std::string_view name);

// Makes the instance's module instances (again), each bound to st, and
// finds their runtimes (compiled.cpp).
base::Status MakeModules(PluginState* st);

// Runs the combined initialiser of the instance (plugin.cpp).
base::Status InitializeRuntimes(PluginState& st, const base::Context& ctx);

}  // namespace tavmo::wasmkernel
