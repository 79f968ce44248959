// The content-index job as the server runs it: built when the search index
// is open and a job queue exists, on a pool of its own, and installed as
// the index's content hook.
#pragma once

#include <memory>

#include "backends/queue/driver.h"
#include "backends/queue/worker.h"
#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "content/filebody/filebody.h"
#include "content/search/disk_index.h"
#include "edge/config/config.h"
#include "server/storage_cache.h"

namespace tavmo::server {

// Installs the hook on index and returns the pool (not started) that
// handles "content_index" jobs; null without a queue or index.
std::unique_ptr<queue::Pool> NewContentIndexPool(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                                 std::shared_ptr<StorageCache> storages,
                                                 std::shared_ptr<filebody::Resolver> bodies,
                                                 std::shared_ptr<search::DiskIndex> index,
                                                 std::shared_ptr<queue::Driver> queue);

}  // namespace tavmo::server
