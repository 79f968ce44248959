// A byte-rate limiter shared by every transfer of one direction of a
// client: a token bucket that holds one second of transfer, starts full,
// and lets a request larger than that go at once and be paid off by the
// callers after it, so the average over all callers stays at the rate.
//
// Safe for concurrent use: the mutex is held only for the arithmetic, never
// during a wait; a wait ends early when its context does (Ctrl-C).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tavmo::cliclient {

class RateLimiter {
 public:
  explicit RateLimiter(double bytes_per_second);

  // Takes n tokens and waits off any debt; the context's error when it ends
  // first (the tokens stay spent). n of 0 or less returns at once.
  base::Status WaitN(const base::Context& ctx, int64_t n);
  // A stream that reads from r under this limiter, in steps of 32 KiB.
  std::unique_ptr<base::Reader> Reader(const base::Context& ctx, base::Reader& r);

  // How long taking n tokens at now would have to wait (for tests).
  base::Duration take(int64_t n, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// A limiter of bytes_per_second, or none (nullptr) when it is not above 0.
std::shared_ptr<RateLimiter> NewRateLimiter(double bytes_per_second);

// r read under l; r itself (not owned) when there is no limiter.
std::unique_ptr<base::Reader> Paced(const std::shared_ptr<RateLimiter>& l, const base::Context& ctx, base::Reader& r);

// Reads at most 32 KiB at a time from r and waits for what it read.
class pacedReader final : public base::Reader {
 public:
  pacedReader(base::Context ctx, base::Reader& r, RateLimiter* l) : ctx_(std::move(ctx)), r_(r), l_(l) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

  static constexpr size_t kStep = 32 * 1024;

 private:
  base::Context ctx_;
  base::Reader& r_;
  RateLimiter* l_;
};

}  // namespace tavmo::cliclient
