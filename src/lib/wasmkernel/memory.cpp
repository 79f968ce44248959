#include "lib/wasmkernel/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::wasmkernel {

namespace {

constexpr uint64_t kInitialised = 1;
constexpr uint64_t kPosition = 9;
constexpr uint64_t kAreaSize = 17;
constexpr uint64_t kError = 25;
constexpr uint64_t kInputOffset = 33;
constexpr uint64_t kInputLength = 41;
constexpr uint64_t kOutputOffset = 49;
constexpr uint64_t kOutputLength = 57;
constexpr uint64_t kBlocks = 65;
constexpr uint64_t kHeader = 12;
constexpr uint64_t kFirstArea = 65472;
constexpr uint64_t kSplitAtLeast = 128;
constexpr uint64_t kMaxPages = 65536;

constexpr uint8_t kActive = 1;
constexpr uint8_t kFree = 2;

using Wide = __int128;

base::Error outOfBounds() { return base::Error(kErrOutOfBounds); }

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

KernelMemory::KernelMemory(uint32_t maxPages) : maxPages_(maxPages == 0 ? kMaxPages : std::min<uint64_t>(maxPages, kMaxPages)) {
  uint64_t pages = std::min<uint64_t>(kInitialPages, maxPages_);
  size_ = pages * kPage;
  // calloc: the kernel's pages are mapped lazily, so an instance that
  // moves a few bytes touches a few pages only.
  data_ = static_cast<uint8_t*>(std::calloc(size_, 1));
  if (data_ == nullptr) std::abort();
}

KernelMemory::~KernelMemory() { std::free(data_); }

uint64_t KernelMemory::field(uint64_t address) const { return get64(data_ + address); }
void KernelMemory::setField(uint64_t address, uint64_t value) { put64(data_ + address, value); }

void KernelMemory::init() {
  if (data_[kInitialised] != 0) return;
  data_[kInitialised] = 1;
  for (uint64_t f : {kError, kInputOffset, kInputLength, kOutputOffset, kOutputLength, kPosition}) setField(f, 0);
  setField(kAreaSize, kFirstArea);
  std::memset(data_ + kBlocks, 0, 144);
}

bool KernelMemory::grow(uint64_t pages) {
  if (pages == 0) return true;
  uint64_t have = size_ / kPage;
  if (pages > maxPages_ || have + pages > maxPages_) return false;
  uint64_t newSize = (have + pages) * kPage;
  auto* grown = static_cast<uint8_t*>(std::realloc(data_, newSize));
  if (grown == nullptr) return false;
  std::memset(grown + size_, 0, newSize - size_);
  data_ = grown;
  size_ = newSize;
  return true;
}

base::Result<uint64_t> KernelMemory::Alloc(uint64_t n) {
  init();
  if (n == 0) return uint64_t{0};
  // A block's capacity is a 32-bit field.
  if (n > UINT32_MAX - kHeader) return uint64_t{0};
  uint64_t position = field(kPosition);
  uint64_t area = field(kAreaSize);
  Wide room = Wide(area) - Wide(position) - 64;
  bool atEnd = Wide(n) + kHeader < room;

  if (!atEnd && position > 0 && n + kHeader <= position) {
    // First fit among the blocks in use.
    Wide end = Wide(kBlocks) + position;
    uint64_t h = kBlocks;
    while (Wide(h) < end) {
      if (h + kHeader > size_) return base::Fail(outOfBounds());
      uint8_t* hdr = data_ + h;
      uint32_t capacity = get32(hdr + 4);
      if (hdr[0] == 0) {
        hdr[0] = kActive;
        put32(hdr + 8, static_cast<uint32_t>(n));
        return h + kHeader;
      }
      if (hdr[0] == kFree && capacity >= n) {
        uint64_t spare = capacity - n;
        if (spare >= kSplitAtLeast) {
          uint64_t taken = h + spare;
          if (taken + kHeader > size_) return base::Fail(outOfBounds());
          put32(hdr + 4, static_cast<uint32_t>(spare - kHeader));
          put32(hdr + 8, 0);
          uint8_t* t = data_ + taken;
          t[0] = kActive;
          put32(t + 4, static_cast<uint32_t>(n));
          put32(t + 8, static_cast<uint32_t>(n));
          return taken + kHeader;
        }
        hdr[0] = kActive;
        put32(hdr + 8, static_cast<uint32_t>(n));
        return h + kHeader;
      }
      h += kHeader + capacity;
    }
  }

  if (!atEnd) {
    // The smallest number of pages that covers what the end lacks.
    Wide need = Wide(n) + kHeader - room;
    Wide pages = need <= 0 ? 0 : (need + kPage - 1) / kPage;
    if (pages > Wide(kMaxPages) || !grow(static_cast<uint64_t>(pages))) return uint64_t{0};
    area += static_cast<uint64_t>(pages) * kPage;
    setField(kAreaSize, area);
  }
  Wide h = Wide(kBlocks) + position;
  if (h + kHeader + n > Wide(size_)) return base::Fail(outOfBounds());
  uint8_t* hdr = data_ + static_cast<uint64_t>(h);
  hdr[0] = kActive;
  put32(hdr + 4, static_cast<uint32_t>(n));
  put32(hdr + 8, static_cast<uint32_t>(n));
  setField(kPosition, position + kHeader + n);
  return static_cast<uint64_t>(h) + kHeader;
}

uint64_t KernelMemory::find(uint64_t offset, uint64_t* header) {
  *header = 0;
  if (offset == 0 || offset < 64 || offset >= size_) return 0;
  uint64_t h = kBlocks;
  while (h < offset + kBlocks) {
    if (h + kHeader > size_) return 0;
    const uint8_t* hdr = data_ + h;
    if (hdr[0] == kActive && h + kHeader == offset) {
      *header = h;
      return get32(hdr + 8);
    }
    h += kHeader + get32(hdr + 4);
  }
  return 0;
}

void KernelMemory::Free(uint64_t offset) {
  init();
  uint64_t h = 0;
  find(offset, &h);
  if (h == 0) return;
  data_[h] = kFree;
  if (offset == field(kInputOffset)) setField(kInputLength, 0);
}

uint64_t KernelMemory::Length(uint64_t offset) {
  init();
  uint64_t h = 0;
  return find(offset, &h);
}

uint64_t KernelMemory::LengthUnsafe(uint64_t offset) const {
  if (offset == 0 || offset < 64 || offset >= size_) return 0;
  const uint8_t* hdr = data_ + offset - kHeader;
  return hdr[0] == kActive ? get32(hdr + 8) : 0;
}

uint32_t KernelMemory::LoadU8(uint64_t a) const { return a < 64 || a >= size_ ? 0 : data_[a]; }

uint64_t KernelMemory::LoadU64(uint64_t a) const {
  if (Wide(a) + 7 < 64 || Wide(a) + 8 > Wide(size_)) return 0;
  return get64(data_ + a);
}

void KernelMemory::StoreU8(uint64_t a, uint32_t b) {
  if (a < 64 || a >= size_) return;
  data_[a] = static_cast<uint8_t>(b);
}

void KernelMemory::StoreU64(uint64_t a, uint64_t v) {
  if (Wide(a) + 7 < 64 || Wide(a) + 8 > Wide(size_)) return;
  put64(data_ + a, v);
}

base::Result<uint32_t> KernelMemory::InputLoadU8(uint64_t i) {
  init();
  if (i >= field(kInputLength)) return uint32_t{0};
  Wide a = Wide(field(kInputOffset)) + i;
  if (a >= Wide(size_)) return base::Fail(outOfBounds());
  return uint32_t{data_[static_cast<uint64_t>(a)]};
}

base::Result<uint64_t> KernelMemory::InputLoadU64(uint64_t i) {
  init();
  if (Wide(i) + 8 > Wide(field(kInputLength))) return uint64_t{0};
  Wide a = Wide(field(kInputOffset)) + i;
  if (a + 8 > Wide(size_)) return base::Fail(outOfBounds());
  return get64(data_ + static_cast<uint64_t>(a));
}

void KernelMemory::InputSet(uint64_t h, uint64_t n) {
  init();
  Wide end = Wide(field(kAreaSize)) + kBlocks;
  Wide last = Wide(h) + n - 1;
  if (Wide(h) < kBlocks || Wide(h) >= end || last < kBlocks || last >= end) return;
  setField(kInputOffset, h);
  setField(kInputLength, n);
}

void KernelMemory::OutputSet(uint64_t h, uint64_t n) {
  init();
  Wide end = Wide(field(kAreaSize)) + kBlocks;
  Wide last = Wide(h) + n - 1;
  if (Wide(h) < kBlocks || Wide(h) >= end || last < kBlocks || last >= end) return;
  setField(kOutputOffset, h);
  setField(kOutputLength, n);
}

uint64_t KernelMemory::InputLength() {
  init();
  return field(kInputLength);
}
uint64_t KernelMemory::InputOffset() {
  init();
  return field(kInputOffset);
}
uint64_t KernelMemory::OutputLength() {
  init();
  return field(kOutputLength);
}
uint64_t KernelMemory::OutputOffset() {
  init();
  return field(kOutputOffset);
}
uint64_t KernelMemory::ErrorGet() {
  init();
  return field(kError);
}
uint64_t KernelMemory::MemoryBytes() {
  init();
  return field(kAreaSize);
}

void KernelMemory::ErrorSet(uint64_t h) {
  init();
  if (h == 0) {
    setField(kError, 0);
    return;
  }
  if (h <= 64 || Wide(h) >= Wide(field(kAreaSize)) + kBlocks) return;
  setField(kError, h);
}

base::Status KernelMemory::Reset() {
  init();
  uint64_t position = field(kPosition);
  if (Wide(kBlocks) + position > Wide(size_)) return base::Fail(outOfBounds());
  std::memset(data_ + kBlocks, 0, position);
  for (uint64_t f : {kPosition, kError, kOutputOffset, kOutputLength, kInputOffset, kInputLength}) setField(f, 0);
  return {};
}

base::Result<uint64_t> KernelMemory::WriteBytes(std::string_view bytes) {
  if (bytes.empty()) return uint64_t{0};
  uint64_t offset = TRY(Alloc(bytes.size()));
  if (offset == 0) return base::Fail(base::Error("failed to write to memory"));
  if (offset + bytes.size() > size_) return base::Fail(base::Error("failed to write to memory"));
  std::memcpy(data_ + offset, bytes.data(), bytes.size());
  return offset;
}

bool KernelMemory::Truncate(uint64_t offset, uint64_t length) {
  init();
  uint64_t h = 0;
  uint64_t used = find(offset, &h);
  if (h == 0 || length > used) return false;
  put32(data_ + h + 8, static_cast<uint32_t>(length));
  return true;
}

base::Result<std::string> KernelMemory::ReadBytes(uint64_t offset) {
  uint64_t n = Length(offset);
  if (n == 0) return std::string();
  if (Wide(offset) + n > Wide(size_)) return base::Fail(base::Error("invalid memory block"));
  return std::string(reinterpret_cast<const char*>(data_ + offset), n);
}

base::Result<std::string> KernelMemory::Read(uint64_t address, uint64_t length) const {
  if (Wide(address) + length > Wide(size_)) return base::Fail(outOfBounds());
  return std::string(reinterpret_cast<const char*>(data_ + address), length);
}

}  // namespace tavmo::wasmkernel
