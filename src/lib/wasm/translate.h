// The third back end: module bytes met at run time, translated to C when
// they are loaded and compiled by the system's C compiler into a shared
// library, which is loaded onto the same runtime as the modules translated
// at build time (builtin.h): same traps, same memory ceiling, same
// interruption. The library is kept in a cache folder under a name made of
// the module's digest and everything else that shapes the code (the
// translator's version, the compiler's, the flags, the runtime header), so
// the compiler runs once per module version; later loads only map the
// file.
//
// The compiler runs as a child (lib/proc): argv only, a fixed environment,
// a process group of its own, a time and a memory limit per run, in a
// temporary folder under the cache folder; the library is renamed into
// place only once whole. Big modules are cut into units compiled side by
// side and linked into one library.
//
// The cache folder is made 0700 and refused (the module is then compiled
// into a temporary folder and used without caching) when other users may
// write to it; only files this process's user owns and others cannot write
// are loaded, and a file whose embedded key is not the expected one is
// rebuilt. Without a cache folder the loaded libraries are kept for the
// process's life, so the same bytes translated twice compile once.
//
// Translate and Load are safe from any thread; concurrent translations of
// the same bytes compile once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasm {

// No C compiler was found on the search path.
inline const base::Sentinel kErrNoCompiler{"wasm: no C compiler"};
// The module is valid but uses what the translation cannot carry (vector
// instructions); the interpreter can still run it.
inline const base::Sentinel kErrUntranslatable{"wasm: the module cannot be translated"};
// The compiler failed or was stopped (time or memory limit).
inline const base::Sentinel kErrCompile{"wasm: compiling the module failed"};

struct TranslateOptions {
  // The cache folder; empty: libraries are kept in memory only.
  std::string CacheDir;
  // The optimisation of the translated code.
  std::string Opt = "-O1";
  // Module bytes per compiled unit: the compiler's memory grows with the
  // unit, about 1 GB per MB of module at -O1.
  size_t UnitBytes = size_t{1} << 20;
  // Forces this many units (at most one per function); 0: by UnitBytes.
  size_t Units = 0;
  // Compilers run at once; 0: half the usable CPUs.
  int Jobs = 0;
  // The compiler, a bare name looked up on the process's search path or
  // an absolute path.
  std::string Compiler = "cc";
  base::Duration UnitTimeout = std::chrono::minutes(10);
  int64_t MaxResidentBytes = int64_t{2} << 30;
  // Sentences for the operator (a cache folder refused, a fallback to the
  // interpreter); none when unset.
  std::function<void(std::string_view)> Notice;
};

// Translates, compiles (or finds in the cache) and loads the module.
// Fails with the interpreter's kinds of errors for bytes that are no valid
// module ("wasm: invalid module: ..."), kErrSignature for an import that is
// not a function or a start function (as Interpret refuses them),
// kErrUntranslatable, kErrNoCompiler, kErrCompile, or ctx's error.
base::Result<std::shared_ptr<const Module>> Translate(const base::Context& ctx, std::string_view bytes,
                                                      const TranslateOptions& opt);

// Translate, or the interpreter when there is no compiler (told once per
// process through opt.Notice) or the module cannot be translated (told
// each time).
base::Result<std::shared_ptr<const Module>> Load(const base::Context& ctx, std::string_view bytes,
                                                 const TranslateOptions& opt);

// The sentence Load tells when no C compiler is found.
inline constexpr std::string_view kNoCompilerNotice =
    "no C compiler (cc) found: app modules run in the interpreter, about 100 times slower";

}  // namespace tavmo::wasm
