#include "cmd/cliclient/ratelimit.h"

#include <algorithm>
#include <cmath>

namespace tavmo::cliclient {

namespace {
// Passes reads through unchanged.
class plainReader final : public base::Reader {
 public:
  explicit plainReader(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  base::Reader& r_;
};
}  // namespace

RateLimiter::RateLimiter(double bytes_per_second)
    : rate_(bytes_per_second), burst_(bytes_per_second), tokens_(bytes_per_second),
      last_(std::chrono::steady_clock::now()) {}

base::Duration RateLimiter::take(int64_t n, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + rate_ * elapsed);
  if (now > last_) last_ = now;
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return base::Duration(0);
  return base::Duration(static_cast<int64_t>(std::trunc(-tokens_ / rate_ * 1e9)));
}

base::Status RateLimiter::WaitN(const base::Context& ctx, int64_t n) {
  if (n <= 0) return base::Ok();
  base::Duration wait = take(n, std::chrono::steady_clock::now());
  if (wait.count() <= 0) return base::Ok();
  if (ctx.WaitFor(wait)) return ctx.Err();
  return base::Ok();
}

std::unique_ptr<base::Reader> RateLimiter::Reader(const base::Context& ctx, base::Reader& r) {
  return std::make_unique<pacedReader>(ctx, r, this);
}

std::shared_ptr<RateLimiter> NewRateLimiter(double bytes_per_second) {
  if (!(bytes_per_second > 0)) return nullptr;
  return std::make_shared<RateLimiter>(bytes_per_second);
}

std::unique_ptr<base::Reader> Paced(const std::shared_ptr<RateLimiter>& l, const base::Context& ctx, base::Reader& r) {
  if (!l) return std::make_unique<plainReader>(r);
  return l->Reader(ctx, r);
}

base::Result<size_t> pacedReader::Read(char* buf, size_t n) {
  auto got = r_.Read(buf, std::min(n, kStep));
  if (!got) return got;
  if (*got > 0) TRY(l_->WaitN(ctx_, static_cast<int64_t>(*got)));
  return got;
}

}  // namespace tavmo::cliclient
