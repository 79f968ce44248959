#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasm {

namespace {
// Whether [addr, addr+len) lies inside a memory of size bytes, computed
// without 32-bit overflow.
bool rangeInside(uint64_t size, uint32_t addr, uint64_t len) { return uint64_t{addr} + len <= size; }
}  // namespace

base::Error TrapError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", kErrTrap.message(), what)).WithSentinel(kErrTrap);
}

base::Error SignatureError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", kErrSignature.message(), what)).WithSentinel(kErrSignature);
}

std::string TypeLetters(const FunctionType& t) {
  std::string out;
  for (ValueType v : t.Params) out += static_cast<char>(v);
  out += ':';
  for (ValueType v : t.Results) out += static_cast<char>(v);
  return out;
}

FunctionType TypeFromLetters(std::string_view letters) {
  FunctionType t;
  bool results = false;
  for (char c : letters) {
    if (c == ':') {
      results = true;
      continue;
    }
    ValueType v = c == 'i' ? ValueType::I32 : c == 'I' ? ValueType::I64 : c == 'f' ? ValueType::F32
                : c == 'F' ? ValueType::F64 : ValueType::Other;
    (results ? t.Results : t.Params).push_back(v);
  }
  return t;
}

bool IntegerOnly(const FunctionType& t) {
  auto integer = [](ValueType v) { return v == ValueType::I32 || v == ValueType::I64; };
  if (t.Results.size() > 1) return false;
  for (ValueType v : t.Params)
    if (!integer(v)) return false;
  for (ValueType v : t.Results)
    if (!integer(v)) return false;
  return true;
}

base::Result<std::optional<uint64_t>> Instance::CallTable(const base::Context&, uint32_t, const FunctionType&,
                                                          std::span<const uint64_t>) {
  return base::Fail(SignatureError("the instance does not call table elements"));
}

base::Result<std::string> ReadMemory(Instance& inst, uint32_t addr, uint32_t len) {
  std::span<uint8_t> mem = inst.Memory();
  if (!rangeInside(mem.size(), addr, len))
    return base::Fail(base::Errorf("wasm: {} bytes at {} lie outside the memory of {} bytes", len, addr, mem.size()));
  return std::string(reinterpret_cast<const char*>(mem.data()) + addr, len);
}

base::Status WriteMemory(Instance& inst, uint32_t addr, std::string_view bytes) {
  std::span<uint8_t> mem = inst.Memory();
  if (!rangeInside(mem.size(), addr, bytes.size()))
    return base::Fail(
        base::Errorf("wasm: {} bytes at {} do not fit the memory of {} bytes", bytes.size(), addr, mem.size()));
  if (!bytes.empty()) std::memcpy(mem.data() + addr, bytes.data(), bytes.size());
  return {};
}

}  // namespace tavmo::wasm
