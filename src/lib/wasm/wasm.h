// A small WebAssembly engine interface: modules are compiled once and
// instantiated any number of times, each instance with a ceiling on its
// linear memory; exported functions are called by name with integer
// arguments under a context whose end interrupts the guest; the guest's
// memory is read and written with bounds checks.
//
// Two back ends sit behind it. Interpret() decodes and validates module
// bytes met at run time and runs them in an interpreter. Builtin() wraps a
// module translated to C when the executable was built (see builtin.h);
// it runs at native speed. No engine type shows through this header, so
// another back end can take their place.
//
// A Module may be shared between threads; an Instance belongs to one
// thread at a time. Instances never share memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

extern "C" {
struct wasm_builtin_module;
}

namespace tavmo::wasm {

inline constexpr uint32_t kPageSize = 65536;

// The guest trapped (the message says why: "out of bounds memory access",
// "unreachable executed", ...).
inline const base::Sentinel kErrTrap{"wasm: trap"};
// The call does not fit the export (argument count, an import that is not
// provided, a function without the result shape the host reads).
inline const base::Sentinel kErrSignature{"wasm: signature"};

// kErrTrap and kErrSignature with what happened ("wasm: trap: unreachable
// executed").
base::Error TrapError(std::string_view what);
base::Error SignatureError(std::string_view what);

class Instance;

// The value types as the host tells them apart.
enum class ValueType : char { I32 = 'i', I64 = 'I', F32 = 'f', F64 = 'F', Other = 'x' };

struct FunctionType {
  std::vector<ValueType> Params, Results;
};

// A function the module exports, with its type.
struct ExportedFunction {
  std::string Name;
  FunctionType Type;
};

// A function the module imports, in the module's order. Known is false
// when the back end cannot tell the type (modules translated at build time
// by an older descriptor).
struct ImportedFunction {
  std::string Module, Name;
  FunctionType Type;
  bool Known = true;
};

// A type as letters: one per parameter, ':', one per result ('i' i32, 'I'
// i64, 'f' f32, 'F' f64, 'x' any other): "iI:i".
std::string TypeLetters(const FunctionType& t);
FunctionType TypeFromLetters(std::string_view letters);
// Whether every parameter and result is an integer and there is at most
// one result: what host functions and calls can carry.
bool IntegerOnly(const FunctionType& t);

// A function the host gives a module to import. It runs on the calling
// thread while the guest waits, gets the calling instance (whose memory it
// may read and write) and the arguments widened to 64 bits, and answers the
// result (ignored for a function without one). A failure traps the guest
// with the failure's message.
using HostFunction = std::function<base::Result<uint64_t>(Instance& caller, std::span<const uint64_t> args)>;
// The host function for an import, or an empty one when the host gives
// none of that name.
using ImportResolver = std::function<HostFunction(std::string_view module, std::string_view name)>;

struct InstanceOptions {
  // The most pages (64 KiB each) the instance's memory may grow to, at
  // most 65536 (4 GiB); a module's own smaller maximum still holds.
  // memory.grow past it answers -1 inside the guest.
  uint32_t MaxPages = 4096;
  // Reserve address space for the whole ceiling at once and make pages
  // usable as the memory grows, in place, instead of reallocating and
  // copying a heap block (translated back ends; the interpreter keeps its
  // own memory). Meant for big guests that grow far: each instance takes
  // up to 4 GiB of address space, but only the pages it touches.
  bool ReserveMemory = false;
  // The functions the module's imports are bound to; only functions whose
  // parameters are integers and that answer at most one integer can be
  // imported.
  ImportResolver Imports = nullptr;
};

class Instance {
 public:
  virtual ~Instance() = default;

  // Whether the module exports a function of that name.
  virtual bool HasFunction(std::string_view name) const = 0;

  // Every exported function, in the module's order.
  virtual std::vector<ExportedFunction> Exports() const = 0;

  // Calls the exported function with the arguments (each cut to its
  // parameter's width: i32 takes the low 32 bits) and answers its first
  // result widened to 64 bits (i32 results zero-extended), none for a
  // function without results. Fails with kErrTrap when the guest traps,
  // with kErrSignature for a missing export or a wrong argument count, and
  // with ctx.Err() when ctx ends while the guest runs (the guest is
  // interrupted; the instance must not be called again).
  //
  // A host function may call back into its caller on the same thread
  // (re-entrant). Such a nested call's trap ends only the nested call: the
  // host function gets the failure and may absorb it (a long jump across
  // guest frames), and the instance stays usable; a trap that ends the
  // outermost call leaves the instance unusable. A trap raised by a host
  // function's failure wraps that failure, so its identity and payload are
  // seen through Is and As.
  virtual base::Result<std::optional<uint64_t>> Call(const base::Context& ctx, std::string_view name,
                                                     std::span<const uint64_t> args) = 0;

  // Calls element index of the instance's first function table, as the
  // guest's call_indirect would, under the same rules as Call (nesting
  // included). The element must be a function of exactly that type (else
  // a trap, as an index past the table or an empty element is); only
  // integer types can be called. Instances without table calls fail with
  // kErrSignature.
  virtual base::Result<std::optional<uint64_t>> CallTable(const base::Context& ctx, uint32_t index,
                                                          const FunctionType& type, std::span<const uint64_t> args);

  // The exported linear memory as it is now (empty when the module exports
  // none). Valid until the next Call: a call may grow and move it.
  virtual std::span<uint8_t> Memory() = 0;
};

// Copies len bytes at addr out of the instance's memory; fails (copying
// nothing) when the range does not lie inside it.
base::Result<std::string> ReadMemory(Instance& inst, uint32_t addr, uint32_t len);
// Writes the bytes at addr; fails (writing nothing) when they do not fit.
base::Status WriteMemory(Instance& inst, uint32_t addr, std::string_view bytes);

class Module {
 public:
  virtual ~Module() = default;
  // The functions the module exports and imports, in the module's order.
  virtual std::vector<ExportedFunction> Exports() const = 0;
  virtual std::vector<ImportedFunction> Imports() const = 0;
  // A fresh instance: imports bound, memories allocated within the
  // ceiling, data and element segments laid, the start function run. An
  // import the options' resolver does not give is refused (kErrSignature).
  virtual base::Result<std::unique_ptr<Instance>> Instantiate(const InstanceOptions& opt = {}) const = 0;
};

// Decodes and validates the module bytes once; every instance then runs in
// the interpreter, interrupted between slices of about 20,000 instructions
// when its context ends.
base::Result<std::shared_ptr<const Module>> Interpret(std::string_view bytes);

// A module translated to C at build time (builtin.h). Its guests are
// interrupted at function entry and at every loop back edge.
std::shared_ptr<const Module> Builtin(const wasm_builtin_module& m);

}  // namespace tavmo::wasm
