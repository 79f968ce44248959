// The structured logger.
//
// One event per line on a sink (standard error by default), as text
// ("time=... level=INFO msg=\"sync: scan failed\" storage=3 err=\"...\"") or
// JSON ({"time":"...","level":"INFO","msg":"...","storage":3}). Messages are
// lower-case and begin with the component; attributes are key-value pairs.
// A Logger is a cheap value; loggers and handlers are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"
// "debug", "info", "warn"/"warning", "error" (any case).
Result<Level> ParseLevel(std::string_view s);

// One attribute value.
class LogValue {
 public:
  using Storage = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool, Time, Duration>;
  LogValue() : v_(nullptr) {}
  LogValue(std::nullptr_t) : v_(nullptr) {}
  LogValue(const char* s) : v_(std::string(s ? s : "")) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  LogValue(I i) : v_(static_cast<int64_t>(i)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  LogValue(I i) : v_(static_cast<uint64_t>(i)) {}
  LogValue(double d) : v_(d) {}
  LogValue(Time t) : v_(t) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  LogValue(const Error& e) : v_(e.message()) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

struct LogRecord {
  Time time;
  Level level;
  std::string_view message;
  // Fixed attributes of the logger first, then the call's.
  const std::vector<LogAttr>* fixed;
  std::span<const LogAttr> attrs;
};

// Formats and writes records. Implementations must be thread-safe.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
};

// Where a handler writes its lines (each call is one whole line with "\n").
using LogSink = std::function<void(std::string_view line)>;
LogSink StderrSink();

std::shared_ptr<LogHandler> NewTextHandler(LogSink sink, Level min_level);
std::shared_ptr<LogHandler> NewJSONHandler(LogSink sink, Level min_level);

class Logger {
 public:
  // A logger writing text at info level to standard error.
  Logger();
  explicit Logger(std::shared_ptr<LogHandler> handler);

  // A logger that adds attrs to every line.
  Logger With(std::initializer_list<LogAttr> attrs) const;

  void Log(Level level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    LogAttrs(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
  }
  // Like Log, with attributes gathered at run time.
  void LogAttrs(Level level, std::string_view msg, std::span<const LogAttr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(Level::kError, msg, attrs); }
  bool Enabled(Level level) const;

  const std::shared_ptr<LogHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<LogHandler> handler_;
  std::shared_ptr<const std::vector<LogAttr>> fixed_;
};

// The process-wide logger (text, info, standard error until replaced).
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// Test helper: a sink that keeps every line.
class CapturedLog {
 public:
  CapturedLog();
  LogSink Sink();
  std::vector<std::string> Lines() const;
  std::string Text() const;
  // A text logger at debug level writing here.
  Logger TextLogger();
  Logger JSONLogger();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavmo::base
