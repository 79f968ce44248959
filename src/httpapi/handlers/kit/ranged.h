// Ranged reads of file bodies: a positioned reader over a body source that
// reads byte ranges, for serving Range requests.
//
// A RangeSeeker belongs to one request and is not shared.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/io.h"
#include "content/filebody/filebody.h"

namespace tavmo::handlers::kit {

// A positioned reader over a ranged source of known size: a read at a new
// position closes the open stream and opens a ranged read from there to
// the end. Close (or destruction) closes what is open.
class RangeSeeker final : public base::ReaderAt, public base::Closer {
 public:
  RangeSeeker(const base::Context& ctx, filebody::Source& src, int64_t size) : ctx_(ctx), src_(src), size_(size) {}
  ~RangeSeeker() override { (void)Close(); }
  // Hands over a stream already open at position 0.
  void adopt(storage::Reader r) {
    (void)Close();
    cur_ = std::move(r);
    pos_ = 0;
  }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  base::Status Close() override;

 private:
  base::Context ctx_;
  filebody::Source& src_;
  int64_t size_;
  storage::Reader cur_;
  int64_t pos_ = 0;
};

}  // namespace tavmo::handlers::kit
