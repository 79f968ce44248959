#include "content/assistant/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavmo::assistant {
namespace {

// Hands out its text at most `step` bytes a read, then ends (or fails).
class SteppedReader final : public base::Reader {
 public:
  SteppedReader(std::string text, size_t step, std::optional<base::Error> fail = std::nullopt)
      : text_(std::move(text)), step_(step), fail_(std::move(fail)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (fail_) return base::Fail(*fail_);
      return 0;
    }
    size_t k = std::min({n, step_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t step_;
  std::optional<base::Error> fail_;
};

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(AssistantStream, EventFraming) {
  struct Case {
    const char* name;
    std::string input;
    Events want;
  } cases[] = {
      {"two events", "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n", {{"a", "1"}, {"b", "2"}}},
      {"no closing blank line", "data: last", {{"", "last"}}},
      {"one space is dropped, two keep one", "data: one\n\ndata:  two\n\ndata:none\n\n", {{"", "one"}, {"", " two"}, {"", "none"}}},
      {"lines of one event join", "data: a\ndata: b\ndata:\n\n", {{"", "a\nb\n"}}},
      {"comments and unknown fields", ": keep-alive\nid: 7\nretry: 10\ndata: x\n\n", {{"", "x"}}},
      {"CRLF", "event: e\r\ndata: {\"a\":1}\r\n\r\n", {{"e", "{\"a\":1}"}}},
      {"event without data is dropped with its name", "event: ping\n\ndata: d\n\n", {{"", "d"}}},
      {"name trimmed", "event:   spaced  \ndata: x\n\n", {{"spaced", "x"}}},
      {"blank lines between", "\n\n\ndata: x\n\n\n", {{"", "x"}}},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SteppedReader r(c.input, step);
      Events got;
      auto st = readSSE(r, [&](std::string_view e, std::string_view d) {
        got.emplace_back(std::string(e), std::string(d));
        return base::Ok();
      });
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(got, c.want) << c.name << " (reads of " << step << ")";
    }
  }
}

TEST(AssistantStream, LinesLongAndShort) {
  // Lines across the 64 KiB buffer are joined whole.
  std::string big(3 * kStreamBuffer + 17, 'x');
  std::string input = "a\r\n\n" + big + "\r\nlast";
  for (size_t step : {size_t{4096}, size_t{1} << 20}) {
    SteppedReader r(input, step);
    std::vector<std::string> lines;
    auto st = readLines(r, [&](std::string_view l) {
      lines.emplace_back(l);
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", big, "last"}));
  }

  // 16 MiB is the longest line; one byte more ends reading.
  for (size_t extra : {size_t{0}, size_t{1}}) {
    std::string line(kMaxStreamLine + extra, 'y');
    SteppedReader r("data: " + line.substr(6) + "\n\n", 1 << 20);
    size_t events = 0;
    auto st = readSSE(r, [&](std::string_view, std::string_view d) {
      ++events;
      EXPECT_EQ(d.size(), kMaxStreamLine + extra - 6);
      return base::Ok();
    });
    if (extra == 0) {
      EXPECT_TRUE(st);
      EXPECT_EQ(events, 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), kErrLineTooLong));
      EXPECT_EQ(st.error().message(), "a line of the stream is longer than 16 MiB");
      EXPECT_EQ(events, 0u);
    }
  }
  // A line that never ends is refused once past the cap, not read whole.
  class Endless final : public base::Reader {
   public:
    size_t given = 0;
    base::Result<size_t> Read(char* buf, size_t n) override {
      std::memset(buf, 'z', n);
      given += n;
      return n;
    }
  } endless;
  auto st = readLines(endless, [](std::string_view) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrLineTooLong));
  EXPECT_LT(endless.given, kMaxStreamLine + 2 * kStreamBuffer);
}

TEST(AssistantStream, StopsAndFailures) {
  // A handler's stop ends reading with success; nothing after it is read.
  SteppedReader r("data: 1\n\ndata: 2\n\ndata: 3", 2);
  std::vector<std::string> got;
  auto st = readSSE(r, [&](std::string_view, std::string_view d) -> base::Status {
    got.emplace_back(d);
    if (d == "2") return base::Fail(kErrStop);
    return base::Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));

  SteppedReader lines("a\nb\nc\n", 1);
  int n = 0;
  EXPECT_TRUE(readLines(lines, [&](std::string_view) -> base::Status {
    return ++n == 2 ? base::Fail(kErrStop) : base::Ok();
  }));
  EXPECT_EQ(n, 2);

  // Another handler error is returned as it is.
  SteppedReader r2("data: 1\n\n", 100);
  auto st2 = readSSE(r2, [](std::string_view, std::string_view) -> base::Status { return base::Fail("mine"); });
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "mine");

  // A read failure is returned, and the data pending then is not dispatched.
  SteppedReader broken("data: 1\n\ndata: half", 4, base::Error("connection reset"));
  std::vector<std::string> seen;
  auto st3 = readSSE(broken, [&](std::string_view, std::string_view d) {
    seen.emplace_back(d);
    return base::Ok();
  });
  ASSERT_FALSE(st3);
  EXPECT_EQ(st3.error().message(), "connection reset");
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tavmo::assistant
