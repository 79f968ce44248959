// Inside the pipeline: reading archive listings within fixed budgets (the
// zip central directory through windows of ranged reads, tar streams from
// their start).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "content/thumb/text.h"

namespace tavmo::thumb {

// Fetches length bytes at offset of the archive.
using RangeFetch = std::function<base::Result<std::unique_ptr<base::ReadCloser>>(int64_t offset, int64_t length)>;

// Reads an archive of known size through 256 KiB windows, refusing with
// the past-the-listing-limits error once the bytes fetched would pass the
// budget.
class budgetReaderAt final : public base::ReaderAt {
 public:
  budgetReaderAt(const base::Context& ctx, int64_t size, int64_t budget, RangeFetch fetch)
      : ctx_(ctx), size_(size), left_(budget), fetch_(std::move(fetch)) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  int64_t Size() const { return size_; }

 private:
  base::Status load(int64_t off);
  const base::Context& ctx_;
  int64_t size_, left_;
  RangeFetch fetch_;
  int64_t winOff_ = -1;
  std::string win_;
};

// Passes at most budget bytes of a stream; past it the listing limits.
class budgetReader final : public base::Reader {
 public:
  budgetReader(const base::Context& ctx, base::Reader& r, int64_t budget) : ctx_(ctx), r_(r), left_(budget) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  const base::Context& ctx_;
  base::Reader& r_;
  int64_t left_;
};

// Every entry name of a zip archive of that size, in directory order; the
// encrypted error at the first encrypted entry; a directory outside the
// file is refused.
base::Result<std::vector<std::string>> zipNames(base::ReaderAt& r, int64_t size);

struct tarListing {
  std::vector<std::string> names;
  int64_t count = 0;
  bool stopped = false;
};
// Reads tar headers until 14 top-level names or the entry budget; kind
// "tar", "tgz" or "tbz2".
base::Result<tarListing> tarNames(const base::Context& ctx, base::Reader& raw, const std::string& kind);

// The lines of a listing: top-level entries, folders bold with a "/", and
// "+N" (muted) for those that do not fit.
std::vector<textLine> archiveLines(const std::vector<std::string>& names);

}  // namespace tavmo::thumb
