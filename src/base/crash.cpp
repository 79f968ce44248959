#include "base/crash.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>
#include <exception>
#include <mutex>

#include "base/noblock.h"
#include "base/stderr_log.h"

namespace tavmo::base {

namespace {

constexpr int kMaxFrames = 64;

thread_local int t_trace_depth = 0;
thread_local void* t_throw_frames[kMaxFrames];
thread_local int t_throw_count = 0;

// "binary(mangled+0x1f) [0x...]" with the name demangled when it can be.
std::string CrashFrameText(const char* sym) {
  std::string s = sym ? sym : "?";
  size_t open = s.find('(');
  size_t plus = open == std::string::npos ? std::string::npos : s.find('+', open);
  if (plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || dem == nullptr) return s;
  std::string out = s.substr(0, open + 1) + dem + s.substr(plus);
  std::free(dem);
  return out;
}

std::string CrashFramesText(void* const* frames, int n) {
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += CrashFrameText(syms ? syms[i] : nullptr);
    out += '\n';
  }
  std::free(syms);
  return out;
}

void CrashWrite(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

const char* CrashSignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Only async-signal-safe calls (backtrace was loaded at install time).
void CrashOnSignal(int sig, siginfo_t*, void*) {
  FlushStderrLogFromSignal();
  CrashWrite("tavmo: fatal signal ");
  CrashWrite(CrashSignalName(sig));
  CrashWrite("\n");
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // The handler was installed with SA_RESETHAND: the signal raised again
  // takes its default action (core dump, exit status).
  ::raise(sig);
}

void CrashOnTerminate() {
  FlushStderrLog();
  CrashWrite("tavmo: terminate called");
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      CrashWrite(" after an uncaught exception: ");
      CrashWrite(ex.what());
    } catch (...) {
      CrashWrite(" after an uncaught exception");
    }
  }
  CrashWrite("\n");
  // An exception with no handler terminates before unwinding, so this is
  // also the stack at its throw point.
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // abort would print a second backtrace through the SIGABRT handler.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Every thread's own stack for the crash handlers, so that a stack
// overflow on it still writes its report.
constexpr size_t kAltStackSize = 64 * 1024;

struct threadStart {
  void* (*fn)(void*);
  void* arg;
};

struct threadAltStack {
  void* mem = MAP_FAILED;
  size_t size = 0;
  threadAltStack() {
    long min = ::sysconf(_SC_SIGSTKSZ);
    size = min > 0 && static_cast<size_t>(min) > kAltStackSize ? static_cast<size_t>(min) : kAltStackSize;
    mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(mem, size);
      mem = MAP_FAILED;
    }
  }
  ~threadAltStack() {
    if (mem == MAP_FAILED) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    (void)::sigaltstack(&off, nullptr);
    ::munmap(mem, size);
  }
};

void* startWithAltStack(void* p) {
  threadStart s = *static_cast<threadStart*>(p);
  delete static_cast<threadStart*>(p);
  threadAltStack alt;
  return s.fn(s.arg);
}

}  // namespace

ThrowTraceScope::ThrowTraceScope() {
  if (t_trace_depth++ == 0) t_throw_count = 0;
}

ThrowTraceScope::~ThrowTraceScope() { t_trace_depth--; }

std::string LastThrowStack() {
  if (t_throw_count <= 0) return "";
  return CrashFramesText(t_throw_frames, t_throw_count);
}

std::string CurrentStack() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  return CrashFramesText(frames, n);
}

void InstallCrashHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder, which allocates: do it now,
    // not in a signal handler.
    void* warm[2];
    (void)backtrace(warm, 2);
    // A separate stack, so a stack overflow on this thread still reports.
    static char alt[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    (void)sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = CrashOnSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) (void)sigaction(sig, &sa, nullptr);
    std::set_terminate(CrashOnTerminate);
  });
}

}  // namespace tavmo::base

// Every thread starts through here, and gets its alternate signal stack
// before its own function runs.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  using RealCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static RealCreate real = reinterpret_cast<RealCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  auto* start = new (std::nothrow) tavmo::base::threadStart{fn, arg};
  if (start == nullptr) return real(thread, attr, fn, arg);
  int rc = real(thread, attr, tavmo::base::startWithAltStack, start);
  if (rc != 0) delete start;
  return rc;
}

// Every throw goes through here; inside a ThrowTraceScope the stack is
// recorded before the real function starts unwinding.
// The signature is the one the compiler has declared already, never
// returning: GCC's own (the type as void*), Clang's from <cxxabi.h>.
#if defined(__clang__)
using CrashThrowInfo = std::type_info;
#else
using CrashThrowInfo = void;
#endif
extern "C" void __cxa_throw(void* obj, CrashThrowInfo* tinfo, void (*dest)(void*)) {
  using RealThrow = void (*)(void*, CrashThrowInfo*, void (*)(void*));
  static RealThrow real = reinterpret_cast<RealThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();
  // A wait refused on an event loop is no fault: it is served again on a
  // worker, and its stack is not worth taking.
  if (tavmo::base::t_trace_depth > 0 && *static_cast<const std::type_info*>(tinfo) != typeid(tavmo::base::WouldBlock)) {
    tavmo::base::t_throw_count = backtrace(tavmo::base::t_throw_frames, tavmo::base::kMaxFrames);
  }
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
