#include "lib/wasmkernel/log.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tavmo::wasmkernel {

namespace {
std::atomic<int32_t> processLevel{0};
}  // namespace

std::string_view LogLevelString(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "TRACE";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
    default: return "OFF";
  }
}

int32_t GuestLogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return 0;
    case LogLevel::kDebug: return 1;
    case LogLevel::kInfo: return 2;
    case LogLevel::kWarn: return 3;
    case LogLevel::kError: return 4;
    default: return 2147483647;
  }
}

void SetLogLevel(LogLevel level) { processLevel.store(static_cast<int32_t>(level)); }

LogLevel CurrentLogLevel() { return static_cast<LogLevel>(processLevel.load()); }

bool LogPasses(LogLevel level) {
  int32_t current = processLevel.load();
  return current != 0 && static_cast<int32_t>(level) >= current;
}

}  // namespace tavmo::wasmkernel
