// Modules whose descriptor lives in something loaded at run time (a
// shared library of translate.cpp): the module and each of its instances
// keep the owner alive, and the module's once-per-process initialisation
// runs once per module value. Private to lib/wasm.
#pragma once

#include <memory>

#include "lib/wasm/builtin.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasm {

// An export as its descriptor tells it.
ExportedFunction ExportFromDescriptor(const wasm_builtin_export& e);

std::shared_ptr<const Module> BuiltinOwned(const wasm_builtin_module& m, std::shared_ptr<const void> owner);

}  // namespace tavmo::wasm
