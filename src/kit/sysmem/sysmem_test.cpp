#include "kit/sysmem/sysmem.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

namespace tavmo::sysmem {
namespace {

TEST(SysMem, FiguresAreSane) {
  Allocation a = Allocated();
  EXPECT_TRUE(a.Source == kSourceHost || a.Source == kSourceCgroupV2 || a.Source == kSourceCgroupV1) << a.Source;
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

// A machine's control-group files laid out under a folder of their own.
class CgroupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("sysmem-cgroup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  void Write(const std::string& rel, const std::string& text) {
    auto p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::filesystem::path root;
};

TEST_F(CgroupFiles, TheSmallestLimitOfTheGroupAndItsParentsCounts) {
  constexpr uint64_t kHost = 64ull << 30;
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<uint64_t> bytes;
    const char* source;
  } cases[] = {
      {"v2 limit of the group",
       {{"proc/self/cgroup", "0::/app.slice/tavmo\n"},
        {"sys/fs/cgroup/memory.max", "max\n"},
        {"sys/fs/cgroup/app.slice/memory.max", "max\n"},
        {"sys/fs/cgroup/app.slice/tavmo/memory.max", "2147483648\n"}},
       2147483648ull,
       kSourceCgroupV2},
      {"v2 limit of a parent below the group's",
       {{"proc/self/cgroup", "0::/app.slice/tavmo\n"},
        {"sys/fs/cgroup/app.slice/memory.max", "1073741824\n"},
        {"sys/fs/cgroup/app.slice/tavmo/memory.max", "max\n"}},
       1073741824ull,
       kSourceCgroupV2},
      {"v2 inside a container that sees its group at the mount",
       {{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"}, {"sys/fs/cgroup/memory.max", "536870912\n"}},
       536870912ull,
       kSourceCgroupV2},
      {"v2 without a limit", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/memory.max", "max\n"}}, std::nullopt, ""},
      {"v1 memory controller",
       {{"proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/docker/abc\n0::/\n"},
        {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "805306368\n"}},
       805306368ull,
       kSourceCgroupV1},
      {"v1 without a limit (the kernel's huge figure)",
       {{"proc/self/cgroup", "4:memory:/\n"}, {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt,
       ""},
      {"a limit above the machine's memory", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/memory.max", "137438953472\n"}},
       std::nullopt,
       ""},
      {"hybrid layout, v2 beside v1",
       {{"proc/self/cgroup", "4:memory:/\n0::/svc\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/unified/svc/memory.max", "268435456\n"}},
       268435456ull,
       kSourceCgroupV2},
      {"garbage in the file", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/memory.max", "12ab\n"}}, std::nullopt, ""},
      {"no cgroup file", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root);
    for (const auto& [rel, text] : c.files) Write(rel, text);
    auto got = CgroupLimit(root, kHost);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Bytes, *c.bytes) << c.name;
    EXPECT_EQ(got->Source, c.source) << c.name;
  }
}

// Two arenas per CPU the process may use, unless the environment chose.
TEST(SysMem, ArenaCapFollowsTheCpusUnlessTheEnvironmentSetsOne) {
  struct Case {
    int cpus;
    const char* arena_max;
    const char* tunables;
    std::optional<int> want;
  };
  const Case cases[] = {
      {4, nullptr, nullptr, 8},
      {15, nullptr, nullptr, 30},
      {1, nullptr, nullptr, 2},
      {0, nullptr, nullptr, 2},  // never below two
      {4, "", "", 8},            // empty variables name nothing
      {4, "3", nullptr, std::nullopt},
      {4, nullptr, "glibc.malloc.arena_max=1", std::nullopt},
      {4, nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=64", std::nullopt},
      {4, nullptr, "glibc.malloc.trim_threshold=0", 8},  // another tunable leaves it to us
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArenaCap(c.cpus, c.arena_max, c.tunables), c.want)
        << c.cpus << " CPUs, MALLOC_ARENA_MAX=" << (c.arena_max ? c.arena_max : "(unset)")
        << ", GLIBC_TUNABLES=" << (c.tunables ? c.tunables : "(unset)");
  }
}

}  // namespace
}  // namespace tavmo::sysmem
