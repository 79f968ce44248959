#include "server/history.h"

#include "base/log.h"
#include "catalogue/db/store.h"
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

void History::HoldAs(const base::Context& root, const std::string& server_id) {
  Versions->SetServerID(server_id);
  auto [ctx, cancel] = base::WithTimeout(root, base::seconds(30));
  auto dropped = Versions->ForgetLeftHolds(ctx);
  cancel();
  if (!dropped) {
    base::DefaultLogger().Warn("start: the holds this server left on files could not be dropped; they end with "
                               "their lease",
                               {{"err", dropped.error()}});
  } else if (*dropped > 0) {
    base::DefaultLogger().Info("start: holds this server left on files dropped", {{"count", *dropped}});
  }
}

void History::Start(const base::Context& root) {
  loops_.Go("trash-retention", [t = Trash, root] { t->RunDailyLoop(root, kDaily); });
  loops_.Go("version-retention", [v = Versions, root] { v->RunRetentionLoop(root, kDaily); });
  loops_.Go("file-hold-leases", [v = Versions, root] { v->RunHoldLeases(root); });
}

void History::Stop() { loops_.Wait(); }

}  // namespace tavmo::server
