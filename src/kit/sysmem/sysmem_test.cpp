#include "kit/sysmem/sysmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tavmo::sysmem {
namespace {

TEST(SysMem, FiguresAreSane) {
  Allocation a = Allocated();
  EXPECT_EQ(a.Source, "host memory");
  EXPECT_GT(a.Bytes, 64ull << 20);

  uint64_t before = InUse();
  EXPECT_GT(before, 0u);
  EXPECT_LT(before, a.Bytes);
  // Touching 64 MiB shows up in the resident size.
  constexpr size_t kSize = 64 << 20;
  auto block = std::make_unique<char[]>(kSize);
  std::memset(block.get(), 1, kSize);
  EXPECT_GE(InUse(), before + kSize / 2);
  EXPECT_EQ(block[kSize - 1], 1);
}

}  // namespace
}  // namespace tavmo::sysmem
