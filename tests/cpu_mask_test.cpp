// The server sizes its pools by the CPUs it may use: started under a mask
// of one CPU it runs far fewer threads and says so in its start log.
#include <sched.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/tavmo_proc.h"

namespace {

namespace testproc = tavmo::testproc;
using namespace std::chrono_literals;

int MaskCpus(int* first) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (*first = 0; *first < CPU_SETSIZE && !CPU_ISSET(*first, &set);) ++*first;
  return CPU_COUNT(&set);
}

// Threads of a started server once its start has settled (the last start
// line is written and nothing new starts for a moment).
int SettledThreads(testproc::Process& p) {
  EXPECT_TRUE(p.WaitReady()) << p.Log();
  EXPECT_TRUE(p.WaitForLog("tavmo started")) << p.Log();
  int last = -1;
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(100ms);
    int now = p.Usage().first;
    if (now == last) return now;
    last = now;
  }
  return last;
}

TEST(CpuMask, OneCpuMeansOneLoopAndTheStartLogSaysSo) {
  int first = 0;
  int cpus = MaskCpus(&first);
  if (cpus < 2) GTEST_SKIP() << "this test runs on one CPU: there is no smaller mask to compare with";

  testproc::Process wide(TAVMO_BIN, {.name = "cpus_wide"});
  int wide_threads = SettledThreads(wide);
  EXPECT_NE(wide.Log().find("may use " + std::to_string(cpus) + " CPUs"), std::string::npos) << wide.Log();

  // A child inherits the mask of the thread that forks it.
  std::unique_ptr<testproc::Process> narrow;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    narrow = std::make_unique<testproc::Process>(TAVMO_BIN, testproc::Options{.name = "cpus_narrow"});
  }).join();
  ASSERT_TRUE(narrow);
  int narrow_threads = SettledThreads(*narrow);
  std::string log = narrow->Log();
  EXPECT_NE(log.find("msg=\"start: may use 1 CPU\""), std::string::npos) << log;
  EXPECT_NE(log.find("http_loops=1 "), std::string::npos) << log;
  // One I/O loop instead of one per CPU.
  EXPECT_GE(wide_threads - narrow_threads, cpus - 1) << "wide " << wide_threads << ", narrow " << narrow_threads;
}

}  // namespace
