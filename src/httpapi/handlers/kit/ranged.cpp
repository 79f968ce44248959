#include "httpapi/handlers/kit/ranged.h"

#include <algorithm>

namespace tavmo::handlers::kit {

base::Result<size_t> RangeSeeker::ReadAt(char* buf, size_t n, int64_t off) {
  if (off < 0) return base::Fail(base::Error("RangeSeeker: invalid argument"));
  if (off >= size_) return size_t{0};
  if (!cur_ || off != pos_) {
    (void)Close();
    auto r = src_.ReadRange(ctx_, off, -1);
    if (!r) {
      if (base::Is(r.error(), storage::ErrNotFound)) return base::Fail(base::Error("file does not exist"));
      return base::Fail(r.error());
    }
    cur_ = std::move(*r);
    pos_ = off;
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off));
  auto got = cur_->Read(buf, want);
  if (!got) return got;
  pos_ += static_cast<int64_t>(*got);
  return got;
}

base::Status RangeSeeker::Close() {
  if (!cur_) return base::Ok();
  auto st = cur_->Close();
  cur_.reset();
  return st;
}

}  // namespace tavmo::handlers::kit
