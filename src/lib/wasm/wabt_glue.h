// The interpreter back end's side that includes wabt. wabt's headers do
// not compile as C++20 or later, so wabt_glue.cpp is built as C++17 and
// this header keeps to what both dialects share. Private to lib/wasm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::wasm::glue {

enum class CallStatus { Ok, Trap, Signature, Stopped };

struct CallOutcome {
  CallStatus status = CallStatus::Ok;
  std::string message;
  bool has_result = false;
  uint64_t result = 0;
};

// An exported function: a letter per parameter and per result ('i' i32,
// 'I' i64, 'f' f32, 'F' f64, 'x' any other).
struct ExportType {
  std::string name, params, results;
};

class WabtInstance {
 public:
  virtual ~WabtInstance() = default;
  virtual bool HasFunction(std::string_view name) const = 0;
  virtual std::vector<ExportType> Exports() const = 0;
  // Runs the call in slices; between two, stop() is asked whether to end
  // it (CallStatus::Stopped).
  virtual CallOutcome Call(std::string_view name, const uint64_t* args, size_t nargs,
                           const std::function<bool()>& stop) = 0;
  // Calls element index of the first table, which must be a function of
  // the type params:results (letters as ExportType's).
  virtual CallOutcome CallTable(uint32_t index, const std::string& params, const std::string& results,
                                const uint64_t* args, size_t nargs, const std::function<bool()>& stop) = 0;
  virtual uint8_t* MemoryData(size_t* size) = 0;
};

// A function given to an import: stores the result and answers true, or
// sets *err and answers false, which traps the guest.
using HostFn = std::function<bool(const uint64_t* args, size_t nargs, uint64_t* result, std::string* err)>;
// The function for module.name; an empty one when the host gives none.
using HostResolver = std::function<HostFn(const std::string& module, const std::string& name)>;

// An imported function.
struct ImportType {
  std::string module, name, params, results;
};

class WabtModule {
 public:
  virtual ~WabtModule() = default;
  virtual std::vector<ExportType> Exports() const = 0;
  virtual std::vector<ImportType> Imports() const = 0;
  // Null with *err set when it cannot be instantiated: *trapped when the
  // start or a segment trapped, *signature when an import is not given.
  virtual std::unique_ptr<WabtInstance> Instantiate(uint32_t max_pages, const HostResolver& resolve,
                                                    std::string* err, bool* trapped, bool* signature) const = 0;
};

// Null with *err set (and *signature when the module is valid but asks for
// what the host does not give) when the bytes are refused.
std::shared_ptr<const WabtModule> Decode(std::string_view bytes, std::string* err, bool* signature);

}  // namespace tavmo::wasm::glue
