// Live progress of running operations: byte and object counters kept in
// memory while an operation runs and copied into every read of its row,
// the counting reader that feeds them, and the bounded measuring walk that
// finds a cross-storage transfer's byte total.
//
// liveProgress counters are atomic: the working task writes them while
// request tasks read them. A byteCounter belongs to one task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "backends/storage/storage.h"

namespace tavmo::ops {

struct liveProgress {
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  storage::TallyPtr objects = std::make_shared<storage::Tally>();
};
using LivePtr = std::shared_ptr<liveProgress>;

// Counts the bytes read through it; bytes read again after a seek back are
// not counted twice.
class byteCounter : public base::ReadCloser {
 public:
  byteCounter(std::unique_ptr<base::ReadCloser> inner, std::function<void(int64_t)> report)
      : inner_(std::move(inner)), report_(std::move(report)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Close() override { return inner_->Close(); }

 protected:
  std::unique_ptr<base::ReadCloser> inner_;
  std::function<void(int64_t)> report_;
  int64_t pos_ = 0;
  int64_t high_ = 0;
};

// A byteCounter over a stream that can seek.
class seekableByteCounter final : public byteCounter, public base::Seeker {
 public:
  using byteCounter::byteCounter;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
};

// Wraps r in the counting reader (the seekable one when r can seek).
std::unique_ptr<base::ReadCloser> countBytes(std::unique_ptr<base::ReadCloser> r, std::function<void(int64_t)> report);

// Names never carried into a copied folder nor measured.
bool skipName(std::string_view name);

struct Measure {
  int64_t bytes = 0;
  bool ok = false;
};
// The bytes under every source, within one budget of 200,000 entries and
// 64 folder levels; not ok when the walk could not finish.
Measure measureSources(const base::Context& ctx, storage::Driver& d, const std::vector<std::string>& sources);
Measure measureDir(const base::Context& ctx, storage::Driver& d, const std::string& folder, int64_t& budget,
                   std::set<std::string>& visited, int depth);

}  // namespace tavmo::ops
