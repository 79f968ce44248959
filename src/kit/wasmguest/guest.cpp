#include "kit/wasmguest/guest.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasmguest {

uint64_t Guest::Call(std::string_view name, std::initializer_list<uint64_t> args) {
  if (Err) return 0;
  if (Module == nullptr || !Module->HasFunction(name)) {
    Err = base::Errorf("the engine has no {}", name).WithSentinel(kErrNoExport);
    return 0;
  }
  std::vector<uint64_t> words(args);
  auto got = Module->Call(Ctx, name, words);
  if (!got) {
    Err = got.error();
    return 0;
  }
  return got->value_or(0);
}

uint64_t Guest::Put(std::string_view alloc, std::string_view bytes) {
  uint64_t addr = Call(alloc, {bytes.size()});
  if (Err) return addr;
  // The guest's answer is a 32-bit address, checked against the memory as
  // it is after the call (which may have grown it).
  if (bytes.size() > UINT32_MAX || !wasm::WriteMemory(*Module, static_cast<uint32_t>(addr), bytes))
    Err = base::Error(kErrMemoryTooSmall);
  return addr;
}

std::string Guest::Read(uint64_t addr, uint64_t len) {
  if (Err) return {};
  if (Module == nullptr) {
    Err = base::Error(kErrOutsideMemory);
    return {};
  }
  auto got = wasm::ReadMemory(*Module, static_cast<uint32_t>(addr), static_cast<uint32_t>(len));
  if (!got) {
    Err = base::Error(kErrOutsideMemory);
    return {};
  }
  return std::move(*got);
}

}  // namespace tavmo::wasmguest
