// The machine's memory and the memory this process holds. Never fails:
// unknown figures read as 0. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace tavmo::sysmem {

struct Allocation {
  uint64_t Bytes = 0;
  std::string Source;  // "host memory", or "unknown" with 0 bytes
};

// The physical memory of the machine.
Allocation Allocated();
// The resident memory of this process in bytes (0 when unreadable).
uint64_t InUse();

}  // namespace tavmo::sysmem
