#include "base/cpus.h"

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testdir.h"

namespace tavmo::base {
namespace {

namespace fs = std::filesystem;

TEST(Cpus, QuotaText) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"max", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},  // a part of a CPU counts as one
      {"50000 100000", 1},
      {"100000", 1},         // the period defaults to 100 ms
      {"400000 100000 \n", 4},
      {"", std::nullopt},
      {"0 100000", std::nullopt},
      {"-5 100000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000 x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CpusOfQuota(c.text), c.want) << '"' << c.text << '"';
}

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Runs f on a thread whose mask holds only the first CPU of ours.
template <class F>
void OnOneCpu(F f) {
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) first++;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    f();
  });
  t.join();
}

TEST(Cpus, MaskAndQuotaLowerTheCount) {
  fs::path dir = MakeTestDir("cpus");
  ASSERT_FALSE(dir.empty());
  fs::path proc = dir / "cgroup";
  fs::path root = dir / "fs";
  Write(proc, "0::/outer/inner\n");
  Write(root / "outer" / "inner" / "cpu.max", "max 100000\n");
  Write(root / "outer" / "cpu.max", "100000 100000\n");  // a parent's quota binds too
  EXPECT_EQ(UsableCpusAt(root, proc), 1);

  Write(root / "outer" / "cpu.max", "max 100000\n");
  int unbounded = UsableCpusAt(root, proc);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(unbounded, CPU_COUNT(&set));

  // No cgroup v2 line, missing files: the mask alone.
  Write(proc, "1:cpu:/x\n");
  EXPECT_EQ(UsableCpusAt(root / "absent", proc), unbounded);

  OnOneCpu([&] {
    EXPECT_EQ(UsableCpusAt(root / "absent", dir / "absent"), 1);
    EXPECT_EQ(UsableCpus(), 1);
  });
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavmo::base
