#include "server/ops.h"

#include "base/log.h"
#include "ops/mirror.h"
#include "server/storage_cache.h"
#include "trash/entries.h"

namespace tavmo::server {

std::shared_ptr<ops::Service> NewOps(const base::Context& root, const sql::DB& db, std::string_view dialect,
                                     std::shared_ptr<StorageCache> storages, const config::Config& cfg,
                                     std::shared_ptr<db::Store> store, std::shared_ptr<trash::Service> trash) {
  ops::Service::Options o;
  o.DB = db;
  o.Dialect = std::string(dialect);
  o.DeleteWorkers = static_cast<int>(cfg.Ops.DeleteWorkers);
  o.Resolver = [storages](const base::Context&, int64_t id) -> base::Result<storage::DriverPtr> {
    return storages->Resolve(id);
  };
  auto mirror = std::make_shared<ops::CatalogueMirror>();
  mirror->Store = std::move(store);
  mirror->Resolver = o.Resolver;
  auto svc = std::make_shared<ops::Service>(std::move(o));
  svc->SetSync(mirror);
  svc->SetRenameSync(mirror);
  if (trash) {
    auto entries = std::make_shared<trash::Entries>(std::move(trash));
    svc->SetRestorer(entries);
    svc->SetPurger(entries);
  }
  if (auto st = svc->Migrate(root); !st) base::DefaultLogger().Warn("ops: migrate", {{"err", st.error()}});
  return svc;
}

}  // namespace tavmo::server
