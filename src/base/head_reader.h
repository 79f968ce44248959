// A stream that yields bytes already taken off the front of another stream,
// then the rest of that stream: for a caller that peeked at a body (to sniff
// its type or check its magic bytes) and now hands the whole of it on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace tavmo::base {

class HeadThenRest final : public Reader {
 public:
  // rest must outlive this reader.
  HeadThenRest(std::string head, Reader& rest) : head_(std::move(head)), rest_(rest) {}
  // Keeps rest alive as long as this reader.
  HeadThenRest(std::string head, std::shared_ptr<Reader> rest)
      : head_(std::move(head)), owned_(std::move(rest)), rest_(*owned_) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (at_ < head_.size()) {
      size_t k = std::min(n, head_.size() - at_);
      std::memcpy(buf, head_.data() + at_, k);
      at_ += k;
      return k;
    }
    return rest_.Read(buf, n);
  }

 private:
  std::string head_;
  size_t at_ = 0;
  std::shared_ptr<Reader> owned_;
  Reader& rest_;
};

}  // namespace tavmo::base
