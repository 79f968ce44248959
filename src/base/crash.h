// Crash reporting: stacks of thrown exceptions, and a backtrace on stderr
// when the process dies of a fatal signal or std::terminate.
//
// A ThrowTraceScope makes every exception thrown on its thread (directly
// or below it) record the stack at the throw point, before unwinding; the
// catch block reads it with LastThrowStack. Outside a scope throwing costs
// nothing extra.
#pragma once

#include <string>

namespace tavmo::base {

class ThrowTraceScope {
 public:
  ThrowTraceScope();
  ~ThrowTraceScope();
  ThrowTraceScope(const ThrowTraceScope&) = delete;
  ThrowTraceScope& operator=(const ThrowTraceScope&) = delete;
};

// The stack where the last exception on this thread was thrown inside a
// ThrowTraceScope, one frame a line, innermost first; "" if none was.
std::string LastThrowStack();

// The calling thread's stack, one frame a line, innermost first.
std::string CurrentStack();

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT and a
// std::terminate handler. Each writes the signal (or the uncaught
// exception) and a backtrace to stderr, then ends the process the way it
// would have ended without them. Safe to call more than once.
void InstallCrashHandlers();

}  // namespace tavmo::base
