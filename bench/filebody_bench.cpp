// File bodies beside the local driver they sit on, in one run:
//   - a 1 GiB body read whole through Resolve + Open against the driver's
//     own Read;
//   - 1,000 random 64 KiB ranges through ReadRange against the driver's
//     ReadRange.
// The source is a catalogued node with the file cache enabled (the storage
// is not slow, so the body comes from the driver): what is measured is the
// layer's own cost. Prints both times and our speed as a share of the
// reference's. The temporary folder is removed on every way out.
//
// bench-deps: tavmo_filebody tavmo_filecache tavmo_staging tavmo_storage_drivers_local

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "best_time.h"
#include "big_file.h"
#include "content/filebody/filebody.h"
#include "backends/filecache/filecache.h"
#include "backends/storage/drivers/local/local.h"

namespace {

namespace fs = std::filesystem;
namespace base = tavmo::base;

constexpr int kRounds = 5;
constexpr int64_t kBigSize = int64_t{1} << 30;
constexpr int kRanges = 1000;
constexpr int64_t kRangeSize = 64 << 10;

int64_t drainAll(base::Reader& r, std::vector<char>& buf) {
  int64_t got = 0;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n || *n == 0) return got;
    got += static_cast<int64_t>(*n);
  }
}

}  // namespace

int main() {
  tavmo::bench::TempDir tmp("filebody");
  if (tmp.path.empty()) {
    std::fprintf(stderr, "bench: no temporary folder\n");
    return 1;
  }
  base::Context ctx;
  auto drv = std::make_shared<tavmo::storage::local::Driver>();
  fs::create_directories(tmp.path / "root");
  if (!drv->Init(ctx, tavmo::storage::Config{{"path", (tmp.path / "root").string()}})) return 1;
  if (!tavmo::bench::WriteBig(tmp.path / "root" / "big.bin", kBigSize)) {
    std::fprintf(stderr, "bench: cannot write the body\n");
    return 1;
  }
  auto cache = tavmo::filecache::Cache::New(tmp.path / "cache", 0, 0, 0, {});
  tavmo::filebody::Resolver res(nullptr, nullptr);
  res.WithCache(cache);
  tavmo::model::Node node;
  node.ID = 1;
  node.StorageID = 1;
  node.Path = "/big.bin";
  node.Type = "file";
  node.Size = kBigSize;

  std::vector<char> buf(256 * 1024);
  {  // warm the page cache
    auto rd = drv->Read(ctx, "big.bin");
    if (rd) drainAll(**rd, buf);
  }
  double ours = 1e100, ref = 1e100;
  int64_t gotOurs = 0, gotRef = 0;
  for (int r = 0; r < kRounds; ++r) {  // alternate, so noise hits both
    ours = std::min(ours, tavmo::bench::BestSeconds(1, [&] {
      auto src = res.Resolve(ctx, drv, 1, "big.bin", &node);
      if (!src) return;
      auto rd = src->Open(ctx);
      if (!rd) return;
      gotOurs = drainAll(**rd, buf);
      (void)(*rd)->Close();
    }));
    ref = std::min(ref, tavmo::bench::BestSeconds(1, [&] {
      auto rd = drv->Read(ctx, "big.bin");
      if (!rd) return;
      gotRef = drainAll(**rd, buf);
      (void)(*rd)->Close();
    }));
  }
  if (gotOurs != kBigSize || gotRef != kBigSize) {
    std::fprintf(stderr, "bench: short read (%lld, %lld)\n", static_cast<long long>(gotOurs),
                 static_cast<long long>(gotRef));
    return 1;
  }
  tavmo::bench::Report("1 GiB body, whole", ours, ref);

  std::mt19937_64 rng(42);
  std::vector<int64_t> offsets(kRanges);
  for (auto& o : offsets) o = static_cast<int64_t>(rng() % static_cast<uint64_t>(kBigSize - kRangeSize));
  auto* ranged = tavmo::storage::As<tavmo::storage::RangeReader>(*drv);
  ours = ref = 1e100;
  int64_t sumOurs = 0, sumRef = 0;
  for (int r = 0; r < kRounds; ++r) {
    ours = std::min(ours, tavmo::bench::BestSeconds(1, [&] {
      sumOurs = 0;
      for (int64_t off : offsets) {
        auto src = res.Resolve(ctx, drv, 1, "big.bin", &node);
        if (!src) return;
        auto rd = src->ReadRange(ctx, off, kRangeSize);
        if (!rd) return;
        sumOurs += drainAll(**rd, buf);
        (void)(*rd)->Close();
      }
    }));
    ref = std::min(ref, tavmo::bench::BestSeconds(1, [&] {
      sumRef = 0;
      for (int64_t off : offsets) {
        auto rd = ranged->ReadRange(ctx, "big.bin", off, kRangeSize);
        if (!rd) return;
        sumRef += drainAll(**rd, buf);
        (void)(*rd)->Close();
      }
    }));
  }
  if (sumOurs != kRanges * kRangeSize || sumRef != kRanges * kRangeSize) {
    std::fprintf(stderr, "bench: short ranges\n");
    return 1;
  }
  tavmo::bench::Report("1,000 random 64 KiB ranges", ours, ref);
  return 0;
}
