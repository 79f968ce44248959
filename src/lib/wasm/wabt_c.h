// The translator's side that includes wabt: module bytes decoded,
// validated and written out as C by wabt's own C writer (the library form
// of wasm2c), with every name the module brings replaced by a placeholder
// first. wabt's headers do not compile as C++20 or later, so wabt_c.cpp is
// built as C++17 and this header keeps to what both dialects share.
// Private to lib/wasm.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::wasm::glue {

// Value types as the descriptor tells them apart; anything else is Other
// (vectors, references).
enum class ValType { I32, I64, F32, F64, Other };

struct CFunc {
  // The name the module gives (an import's field or an export's name).
  std::string name;
  // The import's module name (imports only).
  std::string module;
  // The C function the translation names for it.
  std::string cname;
  std::vector<ValType> params, results;
};

struct CModule {
  // The translation unit and its header (which includes "wasm-rt.h").
  std::string c, h;
  // The C prefix of the module's own names: "Z_<prefix>_instance_t",
  // "Z_<prefix>_instantiate".
  std::string prefix;
  std::vector<CFunc> imports;
  // Exported functions only.
  std::vector<CFunc> exports;
  // The C accessor of the first exported memory, empty when none.
  std::string memory_cname;
  // The module's function types in its order (params and results only):
  // the writer registers type i as func_types[i].
  std::vector<CFunc> types;
  // The instance's field of the first table ("w2c_T0"), empty when the
  // module has none.
  std::string table_field;
};

enum class TranslateStatus { Ok, Invalid, Signature, Unsupported };

struct TranslateOutcome {
  TranslateStatus status = TranslateStatus::Ok;
  std::string message;
};

// Decodes, validates and writes the module as C into *out. Invalid: the
// bytes are no valid module; Signature: a module asking what no back end
// gives (an import that is not a function, a start function); Unsupported:
// a valid module the translation cannot carry (vector instructions).
TranslateOutcome TranslateToC(std::string_view bytes, CModule* out);

// The wabt version the translation comes from (part of the cache key).
const char* WabtVersion();

}  // namespace tavmo::wasm::glue
