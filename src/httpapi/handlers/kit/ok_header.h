// A response writer that adds one header field to a successful answer.
//
// The field's value is computed when the answer's status is known, once,
// and only when that status is 2xx: a handler that fails (404, 403, ...)
// goes out without it and the value is never asked for. Everything else is
// passed through, so a streaming answer keeps streaming: Write and
// WriteFile go to the wrapped writer and Flush walks down through Unwrap.
// Used by the thread running the handler only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/http/response_writer.h"

namespace tavmo::handlers::kit {

class okHeader final : public http::ResponseWriter {
 public:
  // The header's text, or none for no header.
  using ValueFunc = std::function<std::optional<std::string>()>;

  okHeader(http::ResponseWriter& w, std::string name, ValueFunc value)
      : w_(w), name(std::move(name)), value(std::move(value)) {}

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status WriteFile(int fd, int64_t off, int64_t len) override;
  http::ResponseWriter* Unwrap() override { return &w_; }

 private:
  http::ResponseWriter& w_;

 public:
  bool wrote = false;
  std::string name;
  ValueFunc value;
};

}  // namespace tavmo::handlers::kit
