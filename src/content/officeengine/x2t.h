// The converter runs of the office engine: the converter module (a WASI
// command) compiled once, then a fresh instance of it for every conversion
// step over the step's job folder, mounted at /w as its only file system,
// with the parameter document it reads (params.xml) and an output tail of
// its last 2048 bytes; how the run ended becomes the answer's failure.
//
// Besides WASI the module imports functions from a host module "env", as
// Emscripten builds do. A standard build gets the engine's Emscripten
// support (lib/wasm/emscripten.h): trampolines through the function table.
// A dyncall build exports tv_dyncall_<sig> for each trampoline and
// tv_unwind, which the engine calls after a long jump. Every other "env"
// import gets a stub that fails the run with missingFunction when called,
// so a build may import functions it never calls.
//
// Instances run on the translated back end (the library compiled once
// into the compilation cache) and their memory is reserved whole for the
// page limit and grows in place. Without a C compiler the interpreter runs
// them, much slower, and the engine says so once.
//
// An engine is used by one thread at a time: its runs never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/officeengine/plan.h"
#include "lib/wasm/wasm.h"

namespace tavmo::officeengine {

// The sentence told when no C compiler exists.
inline constexpr std::string_view kInterpreterNotice =
    "office engine: no C compiler; conversions run in the interpreter and will be slow";

// The failure a long jump of a dyncall build raises until a trampoline
// takes it.
inline const base::Sentinel kErrLongjmp{"office engine: longjmp"};

// The payload of the failure a stub raises: "missing function: <name>".
struct missingFunction {
  std::string name;
};
base::Error missingFunctionError(std::string name);

// How the engine's modules are compiled and instantiated.
struct runtimeConfig {
  // The most pages (64 KiB each) an instance's memory may grow to.
  uint32_t pages = 32768;
  // The compilation cache folder; empty: compiled for this process only.
  std::string cache;
  // Run in the interpreter even when a compiler exists (tests).
  bool interpret = false;
  // Sentences for the operator (the interpreter fallback, a refused cache
  // folder).
  std::function<void(std::string_view)> notice;
};

// Compiles module bytes as the configuration says: translated through the
// cache, or in the interpreter when there is no compiler (told through
// notice with kInterpreterNotice) or when asked; *interpreted tells which.
base::Result<std::shared_ptr<const wasm::Module>> compileModule(const base::Context& ctx, const runtimeConfig& rc,
                                                                std::string_view bytes, bool* interpreted = nullptr);

// Page image options of a step.
struct thumbOptions {
  int format = 4;  // 3 JPEG, 4 PNG
  int aspect = 1;  // 1 or 2
  int width = 0, height = 0;
  bool first = true;
};

// One conversion step.
struct x2tJob {
  std::string from;  // the source's name in the job folder
  std::string to;    // the result's name in the job folder
  int format = 0;    // the target format code; 0 writes none
  bool noBase64 = false;
  bool fontDir = false;
  std::string jsonParams;
  std::optional<textOptions> text;
  std::optional<thumbOptions> thumb;

  // The parameter document: one line of XML.
  std::string params() const;
};

// Text as XML character data: &, <, > and " as entities.
std::string xmlEscaper(std::string_view s);

// The answer's code for the converter's exit code (above 0).
int codeOfExit(int exit);

// The exports a run has looked up, so the many trampoline calls of a run
// ask the instance once per name.
struct callCache {
  std::unordered_map<std::string, bool> fns;
};

class x2tEngine {
 public:
  // Compiles the module and plans its "env" host module; fails with
  // "office engine: x2t does not compile: <cause>" or the host module's
  // refusal.
  static base::Result<std::unique_ptr<x2tEngine>> newX2T(const base::Context& ctx, const runtimeConfig& rc,
                                                         std::string_view bytes);

  // One step over the job folder; an Error (protocol.h) when it fails.
  base::Status run(const base::Context& ctx, const std::string& jobDir, const x2tJob& job) const;

  // Whether the module runs translated (not in the interpreter).
  bool translated() const { return translated_; }
  uint32_t limit() const { return limit_; }

  // What the host module gives each "env" import, in the module's order.
  enum class envKind { emscripten, longjmp, growth, invoke, stub };
  struct envImport {
    std::string name;
    wasm::FunctionType type;
    envKind kind = envKind::stub;
    std::string target;  // invoke: the dyncall export
  };
  const std::vector<envImport>& env() const { return env_; }

 private:
  std::shared_ptr<const wasm::Module> mod_;
  uint32_t limit_ = 0;
  bool translated_ = true;
  bool dyncall_ = false;
  std::vector<envImport> env_;
};

// The "env" host module of a compiled converter module (its imports and
// exports): a dyncall build without tv_unwind, or a trampoline without its
// dyncall export, is refused.
base::Result<std::vector<x2tEngine::envImport>> instantiateEnv(const wasm::Module& mod, bool* dyncall);

}  // namespace tavmo::officeengine
