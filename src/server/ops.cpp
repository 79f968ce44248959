#include "server/ops.h"

#include "base/log.h"
#include "server/storage_cache.h"

namespace tavmo::server {

std::shared_ptr<ops::Service> NewOps(const base::Context& root, const sql::DB& db, std::string_view dialect,
                                     std::shared_ptr<StorageCache> storages, const config::Config& cfg) {
  ops::Service::Options o;
  o.DB = db;
  o.Dialect = std::string(dialect);
  o.DeleteWorkers = static_cast<int>(cfg.Ops.DeleteWorkers);
  o.Resolver = [storages](const base::Context&, int64_t id) -> base::Result<storage::DriverPtr> {
    return storages->Resolve(id);
  };
  auto svc = std::make_shared<ops::Service>(std::move(o));
  if (auto st = svc->Migrate(root); !st) base::DefaultLogger().Warn("ops: migrate", {{"err", st.error()}});
  return svc;
}

}  // namespace tavmo::server
