#include "server/content_index.h"

#include <filesystem>

#include "backends/jobpool/jobpool.h"
#include "catalogue/db/store.h"
#include "content/contentindex/contentindex.h"
#include "content/extract/extract.h"
#include "edge/dbsetting/dbsetting.h"
#include "server/seed.h"

namespace tavmo::server {

std::unique_ptr<queue::Pool> NewContentIndexPool(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                                 std::shared_ptr<StorageCache> storages,
                                                 std::shared_ptr<filebody::Resolver> bodies,
                                                 std::shared_ptr<search::DiskIndex> index,
                                                 std::shared_ptr<queue::Driver> queue) {
  if (!index || !queue) return nullptr;
  // OCR stages pictures in the data directory's temporary folder.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::path(cfg.DataDir) / "tmp";
  std::filesystem::create_directories(tmp, ec);
  extract::SetTempDir(tmp.string());

  int slots = cfg.Queue.Workers < 1 ? 4 : static_cast<int>(cfg.Queue.Workers);
  auto ci = std::make_shared<contentindex::ContentIndexer>();
  ci->GetNode = [store](const base::Context& ctx, int64_t id) { return store->GetNode(ctx, id); };
  ci->KeyFiles = store;
  ci->Resolver = [storages](int64_t id) { return storages->Resolve(id); };
  ci->Body = bodies;
  ci->Index = index;
  search::SettingSpecs specs = SearchSettingSpecs();
  ci->MaxBytesFn = [store, spec = specs.ContentMaxMB](const base::Context& ctx) {
    dbsetting::StoreOf<db::SettingsStore> settings(*store);
    return spec->Resolve(ctx, &settings) << 20;
  };
  ci->OnFn = [store, spec = specs.Content](const base::Context& ctx) {
    dbsetting::StoreOf<db::SettingsStore> settings(*store);
    return spec->Resolve(ctx, &settings);
  };
  ci->SlotsOf = std::make_shared<contentindex::Slots>(slots);
  ci->ExtractMemory = [store, weak = std::weak_ptr<search::DiskIndex>(index),
                       spec = specs.ExtractMemoryMB](const base::Context& ctx) -> uint64_t {
    auto idx = weak.lock();
    if (!idx) return uint64_t(512) << 20;
    dbsetting::StoreOf<db::SettingsStore> settings(*store);
    return idx->ExtractMemory(ctx, &settings, *spec).first;
  };
  auto pool = std::make_unique<queue::Pool>(queue, 16, std::initializer_list<queue::PoolOption>{
                                                           queue::WithPollInterval(base::seconds(2))});
  // The hook runs on the index's writer with the files of one write and
  // hands their queueing to two threads of its own, so a writer that
  // indexes a whole tree (a restored folder of 10,000 files) goes on
  // without waiting for the queue's writes; when their backlog is full the
  // writer queues them itself. A write's files share ops (one queue write
  // for many small files instead of one each), and the pool's idle workers
  // are sent to claim them at once. The jobs outlive the request; closing
  // the index lets the backlog finish.
  auto later = std::make_shared<jobpool::Pool>("content-index-queueing", 2, 65536);
  index->SetContentHook([ci, later, weakQueue = std::weak_ptr<queue::Driver>(queue),
                         wake = pool->Waker()](const base::Context& ctx, std::vector<model::Node> nodes) {
    auto batch = std::make_shared<std::vector<model::Node>>(std::move(nodes));
    auto enqueue = [ci, weakQueue, wake, batch, detached = base::WithoutCancel(ctx)] {
      auto q = weakQueue.lock();
      if (q && ci->Enqueue(detached, q.get(), *batch) > 0) wake();
    };
    if (!later->TryGo(enqueue)) enqueue();
  });
  pool->Register(std::string(contentindex::kJobType),
                 [ci](const base::Context& ctx, const queue::Op& op) { return ci->Handle(ctx, op); });
  return pool;
}

}  // namespace tavmo::server
