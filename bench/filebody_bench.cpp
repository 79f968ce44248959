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

#include "best_time.h"
#include "filebody/filebody.h"
#include "filecache/filecache.h"
#include "storage/drivers/local/local.h"

namespace {

namespace fs = std::filesystem;
namespace base = tavmo::base;

constexpr int kRounds = 5;
constexpr int64_t kBigSize = int64_t{1} << 30;
constexpr int kRanges = 1000;
constexpr int64_t kRangeSize = 64 << 10;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavmo-bench-filebody-XXXXXX").string();
    if (char* d = ::mkdtemp(tmpl.data())) path = d;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

void report(const char* what, double ours, double ref) {
  std::printf("%-44s ours %8.3f s  reference %8.3f s  ours at %5.1f%% of the reference's speed\n", what, ours, ref,
              100.0 * ref / ours);
}

bool writeBig(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  for (int64_t done = 0; done < kBigSize; done += static_cast<int64_t>(buf.size())) {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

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
  TempDir tmp;
  if (tmp.path.empty()) {
    std::fprintf(stderr, "bench: no temporary folder\n");
    return 1;
  }
  base::Context ctx;
  auto drv = std::make_shared<tavmo::storage::local::Driver>();
  fs::create_directories(tmp.path / "root");
  if (!drv->Init(ctx, tavmo::storage::Config{{"path", (tmp.path / "root").string()}})) return 1;
  if (!writeBig(tmp.path / "root" / "big.bin")) {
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
  report("1 GiB body, whole", ours, ref);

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
  report("1,000 random 64 KiB ranges", ours, ref);
  return 0;
}
