// The C of a translated module (wabt_c.h) fitted to this package's runtime
// and cut into units that compile apart: an interruption poll at every
// function entry and loop back edge, the function bodies spread over
// units of about equal size that share one header (the writer's
// preamble, its forward declarations made global, its tables declared
// extern), and a main unit with the rest and the descriptor of builtin.h,
// exported as `tavmo_translated_module`. Private to lib/wasm.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/wasm/wabt_c.h"

namespace tavmo::wasm::csplit {

struct Units {
  // File name and text of every file the compile needs besides the
  // runtime's headers ("module.h", "shared.h", "main.c", "unit0.c", ...).
  std::vector<std::pair<std::string, std::string>> files;
  // The names of the files to compile, main unit first.
  std::vector<std::string> sources;
};

// Cuts the module into at most `units` units of function bodies (at least
// one, never more than there are bodies) plus the main unit. `key` is
// stored in the library as `tavmo_translated_key`, so a loaded file can be
// told apart from one written for another module.
base::Result<Units> Split(const glue::CModule& m, size_t units, const std::string& key);

// The name of the descriptor's and the key's symbols.
inline constexpr const char* kModuleSymbol = "tavmo_translated_module";
inline constexpr const char* kKeySymbol = "tavmo_translated_key";

}  // namespace tavmo::wasm::csplit
