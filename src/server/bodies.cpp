#include "server/bodies.h"

#include "filecache/filecache.h"
#include "staging/staging.h"

namespace tavmo::server {

std::shared_ptr<filebody::Resolver> NewBodies(const base::Context& root, const config::Config& cfg,
                                              std::shared_ptr<db::Store> store) {
  auto area = std::make_shared<staging::Area>(cfg.Upload.StagingDir);
  auto cache = filecache::Cache::New(cfg.Cache.Disabled ? std::string() : cfg.Cache.Dir, cfg.Cache.MinSize,
                                     cfg.Cache.MaxBytes, cfg.Cache.SlowBytesPerSec, {}, root);
  auto bodies = std::make_shared<filebody::Resolver>(std::move(store), std::move(area));
  bodies->WithCache(std::move(cache));
  return bodies;
}

}  // namespace tavmo::server
