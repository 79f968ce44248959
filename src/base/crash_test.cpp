#include "base/crash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <thread>
#include <string>

// External, not inlined: the stacks must show these by name.
[[gnu::noinline]] void CrashTestThrowDeep(int depth) {
  if (depth == 0) throw std::runtime_error("crash-test boom");
  CrashTestThrowDeep(depth - 1);
  asm volatile("");  // keeps the recursion from becoming a jump
}

// The null store is the point: kept from the undefined-behaviour
// sanitizer, which would stop the process before the signal.
__attribute__((noinline, no_sanitize("null"))) void CrashTestFault() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

// Recurses until the stack runs out (the flag keeps it from looking endless).
volatile bool crashTestKeepGoing = true;
[[gnu::noinline]] int CrashTestRecurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (!crashTestKeepGoing) return pad[0];
  return CrashTestRecurse(depth + 1) + pad[0];
}

[[gnu::noinline]] void CrashTestThrowUncaught() { throw std::runtime_error("crash-test uncaught"); }

[[gnu::noinline]] void CrashTestThrowThroughNoexcept() noexcept { CrashTestThrowUncaught(); }

namespace tavmo::base {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ThrowTrace, CatchBlockSeesTheThrowPoint) {
  std::string stack;
  {
    ThrowTraceScope scope;
    try {
      CrashTestThrowDeep(3);
    } catch (const std::exception&) {
      // The catch block's own stack no longer holds the thrower.
      EXPECT_THAT(CurrentStack(), Not(HasSubstr("CrashTestThrowDeep")));
      stack = LastThrowStack();
    }
  }
  EXPECT_THAT(stack, HasSubstr("CrashTestThrowDeep"));
  // A rethrow keeps the original throw point.
  {
    ThrowTraceScope scope;
    try {
      try {
        CrashTestThrowDeep(0);
      } catch (...) {
        throw;
      }
    } catch (...) {
      EXPECT_THAT(LastThrowStack(), HasSubstr("CrashTestThrowDeep"));
    }
  }
  // A new scope starts empty, and throws outside any scope record nothing.
  ThrowTraceScope fresh;
  EXPECT_EQ(LastThrowStack(), "");
  std::string outside;
  std::thread([&] {
    try {
      CrashTestThrowDeep(0);
    } catch (...) {
      outside = LastThrowStack();
    }
  }).join();
  EXPECT_EQ(outside, "");
}

TEST(CrashHandlersDeathTest, FatalSignalsAndTerminateWriteABacktrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallCrashHandlers();
        CrashTestFault();
      },
      testing::KilledBySignal(SIGSEGV), AllOf(HasSubstr("tavmo: fatal signal SIGSEGV"), HasSubstr("CrashTestFault")));
  EXPECT_EXIT(
      {
        InstallCrashHandlers();
        ::raise(SIGFPE);
      },
      testing::KilledBySignal(SIGFPE), HasSubstr("tavmo: fatal signal SIGFPE"));
  // One report, not a second one from the SIGABRT that abort raises.
  EXPECT_EXIT(
      {
        InstallCrashHandlers();
        CrashTestThrowThroughNoexcept();
      },
      testing::KilledBySignal(SIGABRT),
      AllOf(HasSubstr("tavmo: terminate called after an uncaught exception: crash-test uncaught"),
            HasSubstr("CrashTestThrowUncaught"), Not(HasSubstr("fatal signal"))));
}

// A thread started after the handlers (as every worker is) reports its own
// stack overflow: it runs the handler on a stack of its own.
TEST(CrashHandlersDeathTest, AStackOverflowOnAWorkerLeavesAReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallCrashHandlers();
        std::thread([] { (void)CrashTestRecurse(0); }).join();
      },
      testing::KilledBySignal(SIGSEGV), HasSubstr("tavmo: fatal signal SIGSEGV"));
}

}  // namespace
}  // namespace tavmo::base
