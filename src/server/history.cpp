#include "server/history.h"

#include "content/filebody/filebody.h"
#include "server/storage_cache.h"

namespace tavmo::server {

namespace {
constexpr auto kDaily = std::chrono::hours(24);
}

std::unique_ptr<History> NewHistory(std::shared_ptr<db::Store> store, std::shared_ptr<StorageCache> storages,
                                    std::shared_ptr<filebody::Resolver> bodies) {
  auto h = std::make_unique<History>();
  auto resolve = [storages](int64_t id) -> base::Result<storage::DriverPtr> { return storages->Resolve(id); };
  h->Versions = std::make_shared<versioning::Service>(store, resolve);
  h->Versions->AttachBody(std::move(bodies));
  h->Trash = std::make_shared<trash::Service>(store, resolve);
  return h;
}

void History::Start(const base::Context& root) {
  loops_.Go("trash-retention", [t = Trash, root] { t->RunDailyLoop(root, kDaily); });
  loops_.Go("version-retention", [v = Versions, root] { v->RunRetentionLoop(root, kDaily); });
}

void History::Stop() { loops_.Wait(); }

}  // namespace tavmo::server
