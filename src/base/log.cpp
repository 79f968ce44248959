#include "base/log.h"

#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <climits>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavmo::base {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

Result<Level> ParseLevel(std::string_view s) {
  std::string l = ToLower(TrimSpace(s));
  if (l == "debug") return Level::kDebug;
  if (l == "info" || l.empty()) return Level::kInfo;
  if (l == "warn" || l == "warning") return Level::kWarn;
  if (l == "error") return Level::kError;
  return Fail(Errorf("log: unknown level {}", Quote(s)));
}

LogSink StderrSink() {
  // No lock: each line is one write(), which the kernel keeps whole for a
  // file and, up to PIPE_BUF bytes, for a pipe. Only a write cut short (a
  // signal, a full disk) continues with a second one.
  return [](std::string_view line) {
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
}

namespace {

// Appends t as "2006-01-02T15:04:05.000Z"; the part up to the seconds is
// kept per thread and second.
void AppendLogTime(std::string& out, Time t) {
  struct Cache {
    int64_t second = INT64_MIN;
    char text[24];
  };
  thread_local Cache cache;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  if (sec != cache.second) {
    Civil c = ToCivil(t);
    fmt::format_to_n(cache.text, sizeof cache.text, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                     c.day, c.hour, c.minute, c.second);
    cache.second = sec;
  }
  int ms = static_cast<int>((ns - sec * 1'000'000'000) / 1'000'000);
  out.append(cache.text, 19);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += 'Z';
}

std::string LogTime(Time t) {
  std::string out;
  AppendLogTime(out, t);
  return out;
}

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuote(s)) out += Quote(s);
  else out += s;
}

void AppendTextValue(std::string& out, const LogValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, Time>) {
          out += FormatRFC3339Nano(x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += FormatDuration(x);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v.storage());
}

nlohmann::json JSONValue(const LogValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, Time>) {
          return FormatRFC3339Nano(x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          return x.count();
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return fmt::format("{}", x);
          return x;
        } else {
          return x;
        }
      },
      v.storage());
}

class TextHandler final : public LogHandler {
 public:
  TextHandler(LogSink sink, Level min) : sink_(std::move(sink)), min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const LogRecord& r) override {
    // Formatted into a buffer the thread keeps, outside any lock.
    thread_local std::string line;
    line.clear();
    line += "time=";
    AppendLogTime(line, r.time);
    line += " level=";
    line += LevelName(r.level);
    line += " msg=";
    AppendText(line, r.message);
    auto add = [&](const LogAttr& a) {
      line += ' ';
      AppendText(line, a.key);
      line += '=';
      AppendTextValue(line, a.value);
    };
    if (r.fixed) for (const auto& a : *r.fixed) add(a);
    for (const auto& a : r.attrs) add(a);
    line += '\n';
    sink_(line);
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  }

 private:
  LogSink sink_;
  Level min_;
};

class JSONHandler final : public LogHandler {
 public:
  JSONHandler(LogSink sink, Level min) : sink_(std::move(sink)), min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const LogRecord& r) override {
    nlohmann::ordered_json j;
    j["time"] = LogTime(r.time);
    j["level"] = LevelName(r.level);
    j["msg"] = std::string(r.message);
    if (r.fixed) for (const auto& a : *r.fixed) j[a.key] = JSONValue(a.value);
    for (const auto& a : r.attrs) j[a.key] = JSONValue(a.value);
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    sink_(line);
  }

 private:
  LogSink sink_;
  Level min_;
};

std::mutex& DefaultMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
Logger*& DefaultSlot() {
  static Logger* l = nullptr;
  return l;
}

}  // namespace

std::shared_ptr<LogHandler> NewTextHandler(LogSink sink, Level min_level) {
  return std::make_shared<TextHandler>(std::move(sink), min_level);
}
std::shared_ptr<LogHandler> NewJSONHandler(LogSink sink, Level min_level) {
  return std::make_shared<JSONHandler>(std::move(sink), min_level);
}

Logger::Logger() : handler_(NewTextHandler(StderrSink(), Level::kInfo)) {}
Logger::Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  Logger l = *this;
  auto v = std::make_shared<std::vector<LogAttr>>();
  if (fixed_) *v = *fixed_;
  v->insert(v->end(), attrs.begin(), attrs.end());
  l.fixed_ = std::move(v);
  return l;
}

bool Logger::Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

void Logger::LogAttrs(Level level, std::string_view msg, std::span<const LogAttr> attrs) const {
  if (!Enabled(level)) return;
  LogRecord r{Now(), level, msg, fixed_.get(), attrs};
  handler_->Handle(r);
}

Logger DefaultLogger() {
  std::lock_guard lock(DefaultMu());
  if (!DefaultSlot()) DefaultSlot() = new Logger();
  return *DefaultSlot();
}

void SetDefaultLogger(Logger logger) {
  std::lock_guard lock(DefaultMu());
  if (!DefaultSlot()) {
    DefaultSlot() = new Logger(std::move(logger));
  } else {
    *DefaultSlot() = std::move(logger);
  }
}

struct CapturedLog::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

CapturedLog::CapturedLog() : state_(std::make_shared<State>()) {}

LogSink CapturedLog::Sink() {
  auto st = state_;
  return [st](std::string_view line) {
    std::lock_guard lock(st->mu);
    std::string_view l = line;
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    st->lines.emplace_back(l);
  };
}

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

std::string CapturedLog::Text() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& l : state_->lines) out += l + "\n";
  return out;
}

Logger CapturedLog::TextLogger() { return Logger(NewTextHandler(Sink(), Level::kDebug)); }
Logger CapturedLog::JSONLogger() { return Logger(NewJSONHandler(Sink(), Level::kDebug)); }

}  // namespace tavmo::base
