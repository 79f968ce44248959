#include <cstring>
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
