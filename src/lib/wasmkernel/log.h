// The kernel's log levels and the one process-wide level that gates every
// line of every plug-in instance (the kernel's own lines and the guests').
// The level is read and written atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tavmo::wasmkernel {

enum class LogLevel : int32_t { kOff = 0, kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"; "OFF" for any other value.
std::string_view LogLevelString(LogLevel level);
// The guests' numbering: TRACE 0 to ERROR 4, any other value 2147483647.
int32_t GuestLogLevel(LogLevel level);

// The process-wide level; kOff (never set) lets nothing pass.
void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();

// Whether a line of that level passes the process-wide level.
bool LogPasses(LogLevel level);

// Where an instance's lines go: the level and the text.
using LogFunc = std::function<void(LogLevel, std::string_view)>;

}  // namespace tavmo::wasmkernel
