#include "base/log.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_quote.h"
#include "base/stderr_log.h"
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

namespace {

// Writes all of data to fd; gives up on an error other than EINTR.
void WriteFully(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Lines for standard error, written by one thread of their own. Writes to
// one file from many threads queue on the kernel's lock of that file and
// put each logging thread to sleep; here a logging thread only copies its
// line into a shared buffer under a short lock, and the writer writes whole
// lines in order, as many as have gathered, with one write(). Pending lines
// are written at exit and by the crash handlers; a forked child writes its
// own lines directly.
class StderrWriter {
 public:
  static StderrWriter& Get() {
    // Never destroyed: lines may come during exit.
    static StderrWriter* w = [] {
      auto* made = new StderrWriter();
      Made().store(made);
      return made;
    }();
    return *w;
  }
  // The writer if it was made (for signal handlers, which must not make it).
  static std::atomic<StderrWriter*>& Made() {
    static std::atomic<StderrWriter*> made{nullptr};
    return made;
  }

  void Append(std::string_view line) {
    std::unique_lock lock(mu_);
    if (!started_) Start();
    if (direct_) {
      // Without the writer (a forked child, after the exit flush): in
      // order, under the lock.
      WriteFully(2, line);
      return;
    }
    // A writer that cannot keep up holds the loggers back rather than
    // growing without bound.
    space_cv_.wait(lock, [&] { return buf_.empty() || buf_.size() + line.size() <= kCap || direct_; });
    if (direct_) {
      WriteFully(2, line);
      return;
    }
    buf_.append(line);
    bool wake = asleep_;
    asleep_ = false;
    lock.unlock();
    // Outside the lock: the woken writer does not find it taken.
    if (wake) data_cv_.notify_one();
  }

  // Writes out what is pending, after the batch the writer is writing; from
  // here on lines are written directly when exiting.
  void Flush(bool exiting) {
    std::unique_lock lock(mu_);
    // A writer stuck on a full pipe does not hold the exit for long.
    flushing_ = true;
    idle_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return !writing_; });
    flushing_ = false;
    WriteFully(2, buf_);
    buf_.clear();
    if (exiting) direct_ = true;
    space_cv_.notify_all();
  }

  // From a fatal signal: no waiting; pending lines go out unless another
  // thread holds the buffer.
  void FlushFromSignal() {
    if (!mu_.try_lock()) return;
    if (!writing_) {
      WriteFully(2, buf_);
      buf_.clear();
    }
    mu_.unlock();
  }

 private:
  static constexpr size_t kCap = 1 << 20;
  static constexpr std::chrono::microseconds kGather{500};

  // mu_ held.
  void Start() {
    started_ = true;
    pthread_atfork(nullptr, nullptr, [] { Get().AfterFork(); });
    std::atexit([] { Get().Flush(true); });
    // The writer takes no signals: a process that waits for them with
    // sigwait blocks them in every thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::exception&) {
      direct_ = true;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Run() {
    pthread_setname_np(pthread_self(), "log writer");
    // Woken, the writer waits for a CPU to come free rather than taking one
    // from a thread that is answering a request.
    sched_param sp{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      while (buf_.empty()) {
        asleep_ = true;
        data_cv_.wait(lock);
      }
      asleep_ = false;
      // Lines that come in a stream gather for a moment: one write for
      // many, and loggers do not wake the writer while it is awake.
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      lock.lock();
      batch.swap(buf_);
      writing_ = true;
      lock.unlock();
      space_cv_.notify_all();
      WriteFully(2, batch);
      batch.clear();
      if (batch.capacity() > kCap) std::string().swap(batch);
      lock.lock();
      writing_ = false;
      if (flushing_) idle_cv_.notify_all();
    }
  }

  // In a forked child, which has no writer thread and whose lock may have
  // been held at the fork: the parent writes what was pending.
  void AfterFork() {
    new (&mu_) std::mutex();
    new (&data_cv_) std::condition_variable();
    new (&space_cv_) std::condition_variable();
    new (&idle_cv_) std::condition_variable();
    buf_.clear();
    writing_ = false;
    asleep_ = false;
    direct_ = true;
  }

  std::mutex mu_;
  std::condition_variable data_cv_, space_cv_, idle_cv_;
  std::string buf_;
  bool started_ = false, asleep_ = false, writing_ = false, direct_ = false, flushing_ = false;
};

}  // namespace

LogSink StderrSink() {
  return [](std::string_view line) { StderrWriter::Get().Append(line); };
}

void FlushStderrLog() { StderrWriter::Get().Flush(false); }
void FlushStderrLogFromSignal() {
  if (auto* w = StderrWriter::Made().load()) w->FlushFromSignal();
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

// Appends s as a JSON string, as the JSON library writes it (no ASCII
// escaping); bytes that are not UTF-8 become U+FFFD the library's way.
void AppendJSONString(std::string& out, std::string_view s) {
  if (!ValidUTF8(s)) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  AppendQuotedJSON(out, s);
}

void AppendJSONValue(std::string& out, const LogValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendJSONString(out, FormatRFC3339Nano(x));
        } else if constexpr (std::is_same_v<T, Duration>) {
          fmt::format_to(std::back_inserter(out), "{}", x.count());
        } else if constexpr (std::is_same_v<T, double>) {
          // Rare: the library's own number form.
          if (!std::isfinite(x)) AppendJSONString(out, fmt::format("{}", x));
          else out += nlohmann::json(x).dump();
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v.storage());
}

// One JSON object per line, written straight into a per-thread buffer. Keys
// keep their first place and take their last value (a call's attribute
// overrides a fixed one of the same key, and either overrides time, level
// or msg).
class JSONHandler final : public LogHandler {
 public:
  JSONHandler(LogSink sink, Level min) : sink_(std::move(sink)), min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const LogRecord& r) override {
    thread_local std::string line;
    thread_local std::vector<const LogAttr*> attrs;
    line.clear();
    attrs.clear();
    if (r.fixed)
      for (const auto& a : *r.fixed) attrs.push_back(&a);
    for (const auto& a : r.attrs) attrs.push_back(&a);
    auto last = [&](std::string_view key, size_t from) -> const LogAttr* {
      const LogAttr* found = nullptr;
      for (size_t i = from; i < attrs.size(); i++)
        if (attrs[i]->key == key) found = attrs[i];
      return found;
    };
    line += "{\"time\":";
    if (auto* a = last("time", 0)) AppendJSONValue(line, a->value);
    else {
      line += '"';
      AppendLogTime(line, r.time);
      line += '"';
    }
    line += ",\"level\":";
    if (auto* a = last("level", 0)) AppendJSONValue(line, a->value);
    else AppendJSONString(line, LevelName(r.level));
    line += ",\"msg\":";
    if (auto* a = last("msg", 0)) AppendJSONValue(line, a->value);
    else AppendJSONString(line, r.message);
    for (size_t i = 0; i < attrs.size(); i++) {
      const std::string& key = attrs[i]->key;
      if (key == "time" || key == "level" || key == "msg") continue;
      bool seen = false;
      for (size_t k = 0; k < i && !seen; k++) seen = attrs[k]->key == key;
      if (seen) continue;
      line += ',';
      AppendJSONString(line, key);
      line += ':';
      AppendJSONValue(line, last(key, i)->value);
    }
    line += "}\n";
    sink_(line);
    if (line.capacity() > 64 * 1024) std::string().swap(line);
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
