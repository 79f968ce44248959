// An answer's body as a plain output for code that writes to a
// base::Writer (zip streams, copies), and the flush step of streamed
// answers. Used by one request's task.
#pragma once

#include <functional>
#include <string_view>

#include "base/io.h"
#include "lib/http/response_writer.h"

namespace tavmo::handlers::kit {

class AnswerOut final : public base::Writer {
 public:
  explicit AnswerOut(http::ResponseWriter& w) : w_(w) {}
  base::Status Write(std::string_view data) override { return w_.Write(data); }

 private:
  http::ResponseWriter& w_;
};

// A function that flushes the answer, after one flush now (status and
// headers go out before the body is read); none when the answer cannot be
// flushed or the first flush fails.
inline std::function<void()> Flusher(http::ResponseWriter& w) {
  if (http::FindWriter<http::Flusher>(w) == nullptr) return nullptr;
  if (!http::Flush(w)) return nullptr;
  return [&w] { (void)http::Flush(w); };
}

}  // namespace tavmo::handlers::kit
