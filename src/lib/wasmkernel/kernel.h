// The plug-in host kernel: the layer between a program that runs
// WebAssembly plug-ins and the engine (lib/wasm). A CompiledPlugin is
// made once from a kernel manifest (its modules, limits and tables) and
// the host functions the program gives, grouped by import namespace; each
// Instance of it is a Plugin with its own module instances, its own kernel
// memory (memory.h), through which host and guest hand each other bytes,
// and its own variables. The guests import the environment functions
// (allocation, input, output, error text, configuration, variables,
// logging) from kEnvModule and the program's functions from their
// namespaces; the modules of one plug-in import each other's exports by
// their manifest names.
//
// A call (Plugin::Call) stages the input in the kernel memory, runs the
// guest's language-runtime initialiser once (a WASI reactor's
// _initialize, a command's __wasm_call_ctors, a Haskell runtime's
// hs_init), runs the export under the call's context (its end interrupts
// the guest) and answers the exit code (a WASI exit's status included),
// the output the guest named and the error text it set. An import the
// plug-in does not serve binds to a function that traps with "missing
// function: <module>.<name>" when called. Lines of the kernel and of the guests go to the instance's log
// function, gated by the process-wide level (log.h).
//
// A CompiledPlugin may make instances from many threads at once; a Plugin
// serves one call at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/translate.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasm/wasm.h"
#include "lib/wasmkernel/log.h"
#include "lib/wasmkernel/manifest.h"
#include "lib/wasmkernel/memory.h"

namespace tavmo::wasmkernel {

// The environment module every guest imports its basic services from.
inline constexpr std::string_view kEnvModule = "tavmo:kernel/env";
// The namespace of NewHostFunction's functions.
inline constexpr std::string_view kAppNamespace = "tavmo:host/app";
// Set (to anything, empty included), the guests' standard output and error
// go to their instance's log when the instance is made without a system
// interface configuration of its own.
inline constexpr const char* kWasiOutputVariable = "TAVMO_APP_WASI_OUTPUT";

// Value types of host functions, by their WebAssembly bytes.
enum class ValType : uint8_t { kI32 = 0x7F, kI64 = 0x7E };

class Plugin;
struct PluginState;

// The plug-in a host function serves, made afresh for each of its calls.
class CurrentPlugin {
 public:
  explicit CurrentPlugin(Plugin& plugin) : plugin_(plugin) {}
  Plugin& plugin() { return plugin_; }
  KernelMemory& Memory();
  // The kernel's alloc, free and length.
  base::Result<uint64_t> Alloc(uint64_t length);
  void Free(uint64_t offset);
  uint64_t Length(uint64_t offset);
  // A new block holding the bytes (offset 0 for none; "failed to write to
  // memory" when they do not fit), and the bytes of a block (empty for an
  // offset that is no active block; "invalid memory block" outside).
  base::Result<uint64_t> WriteBytes(std::string_view bytes);
  base::Result<std::string> ReadBytes(uint64_t offset);
  void Log(LogLevel level, std::string_view text);

 private:
  Plugin& plugin_;
};

// Runs when a guest calls the function: stack holds the parameters and
// gets the results from position 0. A failure traps the guest with its
// message.
using HostCallback =
    std::function<base::Status(const base::Context& ctx, CurrentPlugin& plugin, std::span<uint64_t> stack)>;

struct HostFunction {
  std::string Name;
  std::string Namespace{kAppNamespace};
  std::vector<ValType> Params, Returns;
  HostCallback Callback;
};

// A function in kAppNamespace (change Namespace for another).
HostFunction NewHostFunction(std::string name, HostCallback callback, std::vector<ValType> params,
                             std::vector<ValType> returns);

// The engine behind the plug-in: modules translated to native code
// (interpreted when the machine has no C compiler), or interpreted.
struct RuntimeSettings {
  enum class Engine { kTranslate, kInterpret };
  Engine Backend = Engine::kTranslate;
  wasm::TranslateOptions Translate;
};

struct CompileOptions {
  // Absent: translated, cached in memory only.
  std::optional<RuntimeSettings> Runtime;
  // Provide the standard system interface to the plug-in's modules.
  bool Wasi = false;
  // Keep the response headers of guest HTTP requests for http_headers.
  bool KeepResponseHeaders = false;
};

// A call's output was longer than the instance's MaxOutputBytes; nothing
// of it was copied out. The failure carries an OutputTooLarge payload.
inline const base::Sentinel kErrOutputTooLarge{"the output is larger than the host takes"};
struct OutputTooLarge {
  uint64_t Length = 0;
  int64_t Max = 0;
};

// What one instance is made with besides the compiled plug-in.
struct InstanceConfig {
  // The standard system interface of a plug-in compiled with Wasi. Absent:
  // no arguments, environment, input or folders, the system's clocks and
  // random source. Standard output and error left as Stream::None (here or
  // absent) go to the instance's log (standard output at info, standard
  // error at warn, line by line) when kWasiOutputVariable is set, and are
  // dropped otherwise.
  std::optional<wasi::Config> Wasi;
  // The longest output a call may answer, checked before it is copied out
  // of the kernel memory (kErrOutputTooLarge); 0: any.
  int64_t MaxOutputBytes = 0;
};

class CompiledPlugin : public std::enable_shared_from_this<CompiledPlugin> {
 public:
  struct State;

  // Compiles every module of the manifest. Fails with "manifest can't be
  // empty", "building host module: ..." (a host function twice in one
  // namespace, or of a type the engine cannot bind), "module name
  // collision: '<name>'", "hash mismatch for module '<name>'", "can't have
  // more than one main module", "no main module found", or the engine's
  // own failure for a module it refuses.
  static base::Result<std::shared_ptr<CompiledPlugin>> New(const base::Context& ctx, Manifest manifest,
                                                           const CompileOptions& opt,
                                                           std::vector<HostFunction> functions);
  ~CompiledPlugin();

  // A new instance: the n-th has module instances named "<module>_<n>"
  // and "main_<n>". Fails with "instantiating module <name>: ..." or
  // "instantiating module: ..." (main), leaving nothing behind.
  base::Result<std::unique_ptr<Plugin>> Instance(const base::Context& ctx, const InstanceConfig& cfg = {});

  // Closes the plug-in: no new instance, and every instance's next call
  // answers "module is closed".
  base::Status Close(const base::Context& ctx);

  // The main module's exported functions, read from the compiled module
  // (no instance is made, no guest code runs).
  std::vector<wasm::ExportedFunction> Exports() const;

  // The manifest without its sources.
  const Manifest& manifest() const;
  bool HasWasi() const;
  // Instances made so far.
  uint64_t InstanceCount() const;

 private:
  explicit CompiledPlugin(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Plugin {
 public:
  // What a call answers: the exit code, the output the guest named and,
  // on failure or when the guest set an error text, the error.
  struct Outcome {
    uint32_t ExitCode = 0;
    std::string Output;
    std::optional<base::Error> Err;
    // The export returned (or the guest exited through the system
    // interface): Err then carries the guest's error text or the output
    // bound, never a trap, an interruption or a host failure.
    bool Returned = false;
  };

  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Calls the export with the input under ctx (bounded by the manifest's
  // timeout when it has one). An output over the instance's
  // MaxOutputBytes fails the call (kErrOutputTooLarge).
  Outcome Call(const base::Context& ctx, std::string_view name, std::string_view input);
  Outcome Call(std::string_view name, std::string_view input);

  // Stages the input in an emptied kernel memory; its offset.
  base::Result<uint64_t> SetInput(const base::Context& ctx, std::string_view input);
  base::Result<uint64_t> SetInput(std::string_view input);
  // The output the guest named (empty when it lies outside the memory).
  base::Result<std::string> GetOutput(const base::Context& ctx);
  base::Result<std::string> GetOutput();
  // The guest's error text; empty when none.
  std::string GetError(const base::Context& ctx);
  std::string GetError();

  // Whether the main module exports a function of that name.
  bool FunctionExists(std::string_view name) const;
  // The main module's exported functions.
  std::vector<wasm::ExportedFunction> ExportedFunctions() const;

  void SetLogger(LogFunc log);
  // Hands the line to the log function when its level passes.
  void Log(LogLevel level, std::string_view text) const;

  // Closes the instance's modules; a later call answers "module is
  // closed".
  base::Status Close(const base::Context& ctx);
  base::Status Close();

  KernelMemory& Memory();
  // The instance's number (the first is 1) and its main instance's name.
  uint64_t Number() const;
  std::string MainInstanceName() const;

  // The instance's tables (Part of the manifest, and its own variables).
  const std::map<std::string, std::string>& Config() const;
  std::map<std::string, std::string>& Var();
  int64_t MaxVarBytes() const;
  int64_t MaxHttpResponseBytes() const;
  uint32_t LastStatusCode() const;
  base::Duration Timeout() const;

 private:
  friend class CompiledPlugin;
  friend struct PluginState;
  friend class CurrentPlugin;
  explicit Plugin(std::unique_ptr<PluginState> s);
  std::unique_ptr<PluginState> s_;
};

}  // namespace tavmo::wasmkernel
