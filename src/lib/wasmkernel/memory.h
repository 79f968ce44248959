// The kernel memory: the block memory through which a host and one guest
// instance hand each other bytes (a call's input, its output, the guest's
// error text, the arguments and answers of host functions). Guests hold
// 64-bit block offsets and reach it only through the environment
// functions (env.h); the host reads and writes it directly.
//
// Layout (little-endian; address 0 is never used, offset 0 means no
// block): a root record at address 1 (the initialised byte; at 9 the bytes
// of the block area in use, at 17 the area's size, at 25 the error
// block, at 33/41 the input's offset and length, at 49/57 the output's),
// then from address 65 blocks back to back, each a 12-byte header (state
// 0 unused, 1 active, 2 free; at 4 its capacity, at 8 the bytes in use)
// followed by its data; a block's offset is the address of its data.
// Allocation bumps the end of the area and, when the end has no room,
// reuses freed blocks first fit, splitting those with 128 bytes or more to
// spare, before the memory grows by whole 64 KiB pages under the ceiling.
//
// The guest may overwrite the root record and the headers (a 64-bit store
// has no lower bound), so no value read from the memory is trusted: an
// access that would fall outside the memory fails with kErrOutOfBounds,
// as a WebAssembly access traps, and never touches anything else.
//
// One instance serves one plug-in instance, which serves one call at a
// time: nothing here is guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::wasmkernel {

inline const base::Sentinel kErrOutOfBounds{"out of bounds memory access"};

class KernelMemory {
 public:
  static constexpr uint64_t kPage = 65536;
  // The pages the memory starts with (1 MiB), fewer under a lower ceiling.
  static constexpr uint32_t kInitialPages = 16;

  // maxPages: the memory's ceiling in pages; 0: the largest a 32-bit
  // memory may have.
  explicit KernelMemory(uint32_t maxPages = 0);
  ~KernelMemory();
  KernelMemory(const KernelMemory&) = delete;
  KernelMemory& operator=(const KernelMemory&) = delete;

  // The operations of the kernel, by the names guests call them. Those
  // that may follow a value read from the memory answer a Result; every
  // one but the loads, stores and LengthUnsafe first initialises the
  // memory when its initialised byte is 0.
  base::Result<uint64_t> Alloc(uint64_t length);
  void Free(uint64_t offset);
  uint64_t Length(uint64_t offset);
  uint64_t LengthUnsafe(uint64_t offset) const;
  uint32_t LoadU8(uint64_t address) const;
  uint64_t LoadU64(uint64_t address) const;
  base::Result<uint32_t> InputLoadU8(uint64_t index);
  base::Result<uint64_t> InputLoadU64(uint64_t index);
  void StoreU8(uint64_t address, uint32_t byte);
  void StoreU64(uint64_t address, uint64_t value);
  void InputSet(uint64_t offset, uint64_t length);
  void OutputSet(uint64_t offset, uint64_t length);
  uint64_t InputLength();
  uint64_t InputOffset();
  uint64_t OutputLength();
  uint64_t OutputOffset();
  base::Status Reset();
  void ErrorSet(uint64_t offset);
  uint64_t ErrorGet();
  uint64_t MemoryBytes();

  // The whole memory as it is now; valid until the next Alloc.
  std::span<uint8_t> Bytes() { return {data_, size_}; }
  std::span<const uint8_t> Bytes() const { return {data_, size_}; }
  uint32_t Pages() const { return static_cast<uint32_t>(size_ / kPage); }

  // Host conveniences: a new block holding the bytes (offset 0 for none;
  // fails when the memory cannot grow), and the bytes of an active block
  // (empty for an offset that is none; fails when they lie outside).
  base::Result<uint64_t> WriteBytes(std::string_view bytes);
  base::Result<std::string> ReadBytes(uint64_t offset);
  // Cuts the active block at offset to its first length bytes (a host
  // that filled a block in place with fewer bytes than it asked room
  // for); false when there is no such block or it holds fewer.
  bool Truncate(uint64_t offset, uint64_t length);
  // Copies the range out of the memory, failing when it lies outside.
  base::Result<std::string> Read(uint64_t address, uint64_t length) const;

 private:
  void init();
  bool grow(uint64_t pages);
  uint64_t field(uint64_t address) const;
  void setField(uint64_t address, uint64_t value);
  // The used length of the active block whose data starts at offset, 0
  // when there is none; *header gets that block's header address.
  uint64_t find(uint64_t offset, uint64_t* header);

  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t maxPages_;
};

}  // namespace tavmo::wasmkernel
