#include "server/bodies.h"

#include "backends/filecache/filecache.h"
#include "backends/staging/staging.h"
#include "backends/throughput/throughput.h"
#include "catalogue/db/store.h"

namespace tavmo::server {

namespace {

// The process-wide throughput meter as the download cache reads it.
class MeteredReadSpeed final : public filecache::ReadSpeed {
 public:
  std::optional<filecache::ReadStat> StatAbove(int64_t storage_id, int64_t min_bytes) const override {
    auto st = throughput::StatAbove(storage_id, throughput::kRead, min_bytes);
    if (!st) return std::nullopt;
    return filecache::ReadStat{st->Samples, st->BytesPerSec};
  }
};

}  // namespace

std::shared_ptr<filebody::Resolver> NewBodies(const base::Context& root, const config::Config& cfg,
                                              std::shared_ptr<db::Store> store, const base::Logger& log) {
  auto area = std::make_shared<staging::Area>(cfg.Upload.StagingDir);
  auto cache = filecache::Cache::New(cfg.Cache.Disabled ? std::string() : cfg.Cache.Dir, cfg.Cache.MinSize,
                                     cfg.Cache.MaxBytes, cfg.Cache.SlowBytesPerSec, {}, root,
                                     std::make_shared<MeteredReadSpeed>());
  if (cache->Enabled()) {
    log.Info("filecache: enabled", {{"dir", cfg.Cache.Dir},
                                    {"min_size", cache->MinSize()},
                                    {"max_bytes", cache->MaxBytes()},
                                    {"bytes", cache->Bytes()},
                                    {"entries", static_cast<int64_t>(cache->Len())}});
  } else {
    log.Info("filecache: disabled (TAVMO_CACHE=0)");
  }
  auto bodies = std::make_shared<filebody::Resolver>(std::move(store), std::move(area));
  bodies->WithCache(std::move(cache));
  bodies->WithCounter([](int64_t id, storage::Reader r) { return throughput::CountingReader(std::move(r), id, throughput::kRead); });
  return bodies;
}

}  // namespace tavmo::server
