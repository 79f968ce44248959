#include "content/assistant/stream.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/strings.h"

namespace tavmo::assistant {

namespace {

// The handler's answer as the reader returns it: stop ends with success.
base::Status handlerOutcome(base::Status st) {
  if (!st && base::Is(st.error(), kErrStop)) return base::Ok();
  return st;
}

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// readLines without the turning of stop into success, so that readSSE
// can tell a stop from the end of input.
base::Status eachLine(base::Reader& r, const LineHandler& handler) {
  auto buf = std::make_unique<char[]>(kStreamBuffer);
  size_t start = 0;  // first byte of the line being read
  size_t end = 0;    // bytes in buf
  std::string joined;  // the head of a line longer than the buffer
  bool joining = false;

  auto deliver = [&](std::string_view piece) -> base::Status {
    if (joining) {
      joined.append(piece);
      std::string_view line = withoutCR(joined);
      if (line.size() > kMaxStreamLine) return base::Fail(kErrLineTooLong);
      auto st = handler(line);
      joined.clear();
      joining = false;
      return st;
    }
    std::string_view line = withoutCR(piece);
    if (line.size() > kMaxStreamLine) return base::Fail(kErrLineTooLong);
    return handler(line);
  };

  for (;;) {
    if (end == kStreamBuffer) {
      if (start == 0) {
        // A line longer than the buffer: keep its head and read on. The
        // line is too long once its head (less a final carriage return)
        // is past the cap.
        joined.append(buf.get(), end);
        joining = true;
        if (joined.size() > kMaxStreamLine + 1) return base::Fail(kErrLineTooLong);
        end = 0;
      } else {
        std::memmove(buf.get(), buf.get() + start, end - start);
        end -= start;
        start = 0;
      }
    }
    auto n = r.Read(buf.get() + end, kStreamBuffer - end);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    size_t scan = end;
    end += *n;
    while (const void* nl = std::memchr(buf.get() + scan, '\n', end - scan)) {
      size_t at = static_cast<const char*>(nl) - buf.get();
      auto st = deliver(std::string_view(buf.get() + start, at - start));
      if (!st) return st;
      start = scan = at + 1;
    }
    if (start == end) start = end = 0;
  }
  if (end > start || joining) {
    return deliver(std::string_view(buf.get() + start, end - start));
  }
  return base::Ok();
}

}  // namespace

base::Status readLines(base::Reader& r, const LineHandler& handler) { return handlerOutcome(eachLine(r, handler)); }

base::Status readSSE(base::Reader& r, const EventHandler& handler) {
  std::string event;
  std::string data;
  bool hasData = false;
  auto dispatch = [&]() -> base::Status {
    if (!hasData) {
      event.clear();
      return base::Ok();
    }
    auto st = handler(event, data);
    event.clear();
    data.clear();
    hasData = false;
    return st;
  };
  auto st = eachLine(r, [&](std::string_view line) -> base::Status {
    if (line.empty()) return dispatch();
    if (line.front() == ':') return base::Ok();
    if (line.starts_with("event:")) {
      event = std::string(base::TrimSpace(line.substr(6)));
      return base::Ok();
    }
    if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (hasData) data += '\n';
      data.append(rest);
      hasData = true;
    }
    return base::Ok();
  });
  if (!st) return handlerOutcome(st);
  return handlerOutcome(dispatch());
}

}  // namespace tavmo::assistant
