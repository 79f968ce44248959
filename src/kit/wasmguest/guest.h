// The calling layer for WebAssembly modules carried in the executable: one
// conversation with one instance, whose first failure sticks. Every later
// operation then does nothing, so a caller runs a whole sequence of calls
// and tests Err once at the end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasmguest {

// The instance has no export of the asked name ("the engine has no NAME").
inline const base::Sentinel kErrNoExport{"the engine has no such export"};
inline const base::Sentinel kErrMemoryTooSmall{"the engine's memory is too small"};
inline const base::Sentinel kErrOutsideMemory{"the engine answered outside its memory"};

struct Guest {
  // Every call runs under it; its end interrupts the guest.
  base::Context Ctx;
  // The instance talked to; not owned.
  wasm::Instance* Module = nullptr;
  // The first failure.
  std::optional<base::Error> Err;

  // Calls the export with the words; its first result, 0 for none or
  // after a failure.
  uint64_t Call(std::string_view name, std::initializer_list<uint64_t> args = {});
  // Reserves len(bytes) through the allocating export and writes the bytes
  // there; answers the address (also when the write failed).
  uint64_t Put(std::string_view alloc, std::string_view bytes);
  // A copy of len bytes at addr (both taken as 32-bit); empty after a
  // failure.
  std::string Read(uint64_t addr, uint64_t len);
};

// A fixed number of places for guests that run at once (each holds an
// instance and its memory).
class Places {
 public:
  explicit Places(int n);
  // Takes a place, waiting until one is free; the context's error when it
  // ends first, with no place taken. The function gives the place back
  // (only its first call counts).
  base::Result<std::function<void()>> Take(const base::Context& ctx);

 private:
  const int total_;
  std::mutex mu_;
  std::condition_variable cv_;
  int used_ = 0;
};

// The gzip'd module bytes carried in the executable, unzipped.
base::Result<std::string> Gunzip(std::string_view gz);

}  // namespace tavmo::wasmguest
