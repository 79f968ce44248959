// What a standard Emscripten build imports from its host module "env" to
// make calls that a long jump may leave: the trampolines invoke_<sig>
// (call element index of the function table with the other arguments),
// the long jump itself (_emscripten_throw_longjmp) and the memory-growth
// hook. A trampoline saves the guest's stack pointer (stackSave or
// emscripten_stack_get_current), calls through the table and, when a long
// jump leaves the call, puts the stack pointer back (stackRestore or
// _emscripten_stack_restore), tells the guest with setThrew(1, 0) and
// answers 0; any other failure (a trap, an exit) goes on to the caller.
//
// The functions call back into the instance that called them
// (Instance::CallTable, Instance::Call) under the context given here,
// which must outlive the instance's calls.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasm::emscripten {

// The failure a long jump raises until a trampoline takes it.
inline const base::Sentinel kErrLongjmp{"wasm: longjmp"};

// Whether name is one of the imports served here.
bool Serves(std::string_view name);

// The host function for the import name of type t (as the module declares
// it); an empty one when name is not served here or t does not fit it (a
// trampoline's first parameter is the table index, an i32).
HostFunction Function(std::string_view name, const FunctionType& t, const base::Context& ctx);

}  // namespace tavmo::wasm::emscripten
