#include "lib/wasmkernel/memory.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tavmo::wasmkernel {
namespace {

uint32_t header32(const KernelMemory& k, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, k.Bytes().data() + at, 4);
  return v;
}

uint64_t must(base::Result<uint64_t> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : 0;
}

// Leaves the end of the area without room for a block of `n`: one block
// of `first` bytes at the start, then one that fills what is left.
uint64_t fillBehind(KernelMemory& k, uint64_t first, uint64_t n) {
  uint64_t a = must(k.Alloc(first));
  uint64_t room = k.MemoryBytes() - (first + 12) - 64;
  // The filler leaves fewer than n + 12 bytes of room behind it.
  uint64_t filler = room - 12 - (n + 12) + 4;
  must(k.Alloc(filler));
  return a;
}

TEST(KernelMemoryTest, BehavesAsTheLayoutSays) {
  struct Case {
    const char* what;
    std::function<void(KernelMemory&)> run;
  } cases[] = {
      {"alloc and length of 0 give 0",
       [](KernelMemory& k) {
         EXPECT_EQ(must(k.Alloc(0)), 0u);
         EXPECT_EQ(k.Length(0), 0u);
       }},
      {"the area is one page short of its header though the memory holds 16",
       [](KernelMemory& k) {
         EXPECT_EQ(k.MemoryBytes(), 65472u);
         EXPECT_EQ(k.Bytes().size(), 1048576u);
       }},
      {"after reset the first block lies at 77",
       [](KernelMemory& k) {
         must(k.Alloc(30));
         ASSERT_TRUE(k.Reset());
         EXPECT_EQ(must(k.Alloc(5)), 77u);
         EXPECT_EQ(k.Length(77), 5u);
       }},
      {"a freed block of 200 takes 50 by splitting",
       [](KernelMemory& k) {
         uint64_t a = fillBehind(k, 200, 50);
         k.Free(a);
         uint64_t b = must(k.Alloc(50));
         // The new header lies 150 bytes past the freed block's header.
         EXPECT_EQ(b, (a - 12) + 150 + 12);
         EXPECT_EQ(header32(k, a - 12 + 4), 138u);
         EXPECT_EQ(k.Bytes()[a - 12], 2);  // the front stays free
         EXPECT_EQ(k.Length(b), 50u);
       }},
      {"a freed block of 100 takes 50 whole",
       [](KernelMemory& k) {
         uint64_t a = fillBehind(k, 100, 50);
         k.Free(a);
         EXPECT_EQ(must(k.Alloc(50)), a);
         EXPECT_EQ(header32(k, a - 12 + 4), 100u);
         EXPECT_EQ(k.Length(a), 50u);
       }},
      {"the end grows the memory by whole pages when no freed block fits",
       [](KernelMemory& k) {
         uint64_t off = must(k.Alloc(100000));
         EXPECT_EQ(off, 77u);
         EXPECT_EQ(k.Pages(), 17u);
         EXPECT_EQ(k.MemoryBytes(), 65472u + 65536u);
       }},
      {"freeing the input makes its length 0",
       [](KernelMemory& k) {
         uint64_t a = must(k.Alloc(10));
         k.InputSet(a, 10);
         EXPECT_EQ(k.InputLength(), 10u);
         k.Free(a);
         EXPECT_EQ(k.InputLength(), 0u);
       }},
      {"length of an offset inside a block is 0; length_unsafe of a freed block is 0",
       [](KernelMemory& k) {
         uint64_t a = must(k.Alloc(10));
         EXPECT_EQ(k.Length(a + 1), 0u);
         EXPECT_EQ(k.LengthUnsafe(a), 10u);
         k.Free(a);
         EXPECT_EQ(k.LengthUnsafe(a), 0u);
         EXPECT_EQ(k.Length(a), 0u);
       }},
      {"input_set at 64 is ignored, error_set at 65 is taken",
       [](KernelMemory& k) {
         k.InputSet(64, 4);
         EXPECT_EQ(k.InputOffset(), 0u);
         k.InputSet(77, 4);
         EXPECT_EQ(k.InputOffset(), 77u);
         k.ErrorSet(65);
         EXPECT_EQ(k.ErrorGet(), 65u);
         k.ErrorSet(64);
         EXPECT_EQ(k.ErrorGet(), 65u);
         k.ErrorSet(0);
         EXPECT_EQ(k.ErrorGet(), 0u);
       }},
      {"input_set and output_set keep within the area",
       [](KernelMemory& k) {
         uint64_t end = 65 + k.MemoryBytes();
         k.OutputSet(end - 4, 4);
         EXPECT_EQ(k.OutputOffset(), end - 4);
         k.OutputSet(end - 4, 5);
         EXPECT_EQ(k.OutputLength(), 4u);
         k.OutputSet(100, UINT64_MAX);  // the end would wrap
         EXPECT_EQ(k.OutputLength(), 4u);
       }},
      {"the root record is out of reach of the byte loads and stores",
       [](KernelMemory& k) {
         k.StoreU8(9, 0xFF);
         EXPECT_EQ(k.LoadU8(9), 0u);
         k.StoreU64(57, 1);  // ends at 64: taken
         EXPECT_EQ(k.LoadU64(57), 1u);
         k.StoreU64(56, UINT64_MAX);  // ends at 63: not
         EXPECT_EQ(k.LoadU64(57), 1u);
         EXPECT_EQ(k.LoadU64(k.Bytes().size() - 4), 0u);
       }},
      {"reads of the input past its length give 0",
       [](KernelMemory& k) {
         uint64_t a = must(k.WriteBytes("abcdefghij"));
         k.InputSet(a, 10);
         EXPECT_EQ(*k.InputLoadU8(9), static_cast<uint32_t>('j'));
         EXPECT_EQ(*k.InputLoadU8(10), 0u);
         EXPECT_NE(*k.InputLoadU64(2), 0u);
         EXPECT_EQ(*k.InputLoadU64(3), 0u);
       }},
      {"a position and area moved past the memory trap instead of writing there",
       [](KernelMemory& k) {
         must(k.Alloc(8));
         uint64_t far = uint64_t{1} << 40, farther = uint64_t{1} << 41;
         std::memcpy(k.Bytes().data() + 9, &far, 8);
         std::memcpy(k.Bytes().data() + 17, &farther, 8);
         auto r = k.Alloc(8);
         ASSERT_FALSE(r);
         EXPECT_TRUE(base::Is(r.error(), kErrOutOfBounds));
         EXPECT_FALSE(k.Reset());
       }},
      {"an input offset moved past the memory traps the reads",
       [](KernelMemory& k) {
         uint64_t a = must(k.WriteBytes("abcdefgh"));
         k.InputSet(a, 8);
         uint64_t far = k.Bytes().size() - 4;
         std::memcpy(k.Bytes().data() + 33, &far, 8);
         EXPECT_TRUE(k.InputLoadU8(3));
         EXPECT_FALSE(k.InputLoadU8(4));
         EXPECT_FALSE(k.InputLoadU64(0));
       }},
      {"walks over headers the guest spoiled end inside the memory",
       [](KernelMemory& k) {
         uint64_t a = must(k.Alloc(16));
         uint32_t huge = 0xFFFFFFF0u;
         std::memcpy(k.Bytes().data() + a - 12 + 4, &huge, 4);
         EXPECT_EQ(k.Length(k.Bytes().size() - 8), 0u);
         k.Free(k.Bytes().size() - 8);
         EXPECT_EQ(k.Length(a), 16u);
       }},
      {"bytes written and read back",
       [](KernelMemory& k) {
         EXPECT_EQ(must(k.WriteBytes("")), 0u);
         uint64_t a = must(k.WriteBytes("hello"));
         EXPECT_EQ(*k.ReadBytes(a), "hello");
         EXPECT_EQ(*k.ReadBytes(a + 1), "");
       }},
      {"a block filled in place is cut to what it holds, never grown",
       [](KernelMemory& k) {
         uint64_t a = must(k.WriteBytes("hello world"));
         EXPECT_TRUE(k.Truncate(a, 5));
         EXPECT_EQ(*k.ReadBytes(a), "hello");
         EXPECT_FALSE(k.Truncate(a, 6));
         EXPECT_FALSE(k.Truncate(a + 1, 1));
         k.Free(a);
         EXPECT_FALSE(k.Truncate(a, 1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KernelMemory k;
    c.run(k);
  }
}

TEST(KernelMemoryTest, GrowsUnderItsCeilingOnly) {
  KernelMemory k(17);
  EXPECT_EQ(must(k.Alloc(70000)), 77u);  // one page more: 17
  EXPECT_EQ(k.Pages(), 17u);
  EXPECT_EQ(must(k.Alloc(70000)), 0u);  // another would pass the ceiling
  EXPECT_EQ(k.Pages(), 17u);

  // A ceiling below the usual start gives a smaller start.
  KernelMemory small(2);
  EXPECT_EQ(small.Pages(), 2u);
  EXPECT_EQ(must(small.Alloc(65000)), 77u);
  EXPECT_EQ(must(small.Alloc(70000)), 0u);
}

}  // namespace
}  // namespace tavmo::wasmkernel
