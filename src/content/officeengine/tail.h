// tail: a writer that keeps only the last bytes written to it, for the
// failure texts of child processes (their standard error).
//
// Write appends and keeps the last max bytes, never fails; String gives
// what is kept. Safe for concurrent use: it has its own lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace tavmo::officeengine {

class tail final : public base::Writer {
 public:
  explicit tail(size_t max) : max_(max) {}
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (data.size() >= max_) {
      buf_.assign(data.substr(data.size() - max_));
      return base::Ok();
    }
    buf_.append(data);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
    return base::Ok();
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string buf_;
};

}  // namespace tavmo::officeengine
