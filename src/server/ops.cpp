#include "server/ops.h"

#include "signin/auth/token_guards.h"
#include "base/log.h"
#include "catalogue/db/store.h"
#include "files/ops/guards.h"
#include "files/ops/mirror.h"
#include "server/storage_cache.h"
#include "files/trash/entries.h"
#include "content/versioning/versioning.h"

namespace tavmo::server {

namespace {

// The version bookkeeping the catalogue mirror uses when it drops a file.
class storedVersions final : public writepath::Versions {
 public:
  explicit storedVersions(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
  std::vector<std::string> Keys(const base::Context& ctx, int64_t node_id) override {
    return versioning::Keys(ctx, store_.get(), node_id);
  }
  void Forget(const base::Context& ctx, storage::Driver* drv, int64_t node_id,
              const std::vector<std::string>& keys) override {
    versioning::Forget(ctx, drv, node_id, keys);
  }

 private:
  std::shared_ptr<db::Store> store_;
};

}  // namespace

std::shared_ptr<writepath::Versions> NewStoredVersions(std::shared_ptr<db::Store> store) {
  return std::make_shared<storedVersions>(std::move(store));
}

std::shared_ptr<ops::Service> NewOps(const base::Context& root, std::string_view server_id,
                                     std::shared_ptr<StorageCache> storages, const config::Config& cfg,
                                     std::shared_ptr<db::Store> store, std::shared_ptr<trash::Service> trash,
                                     std::shared_ptr<search::Index> index) {
  ops::Service::Options o;
  o.Store = store;
  o.ServerID = std::string(server_id);
  o.DeleteWorkers = cfg.Ops.DeleteWorkers < 1 ? 1 : static_cast<int>(cfg.Ops.DeleteWorkers);
  o.Resolver = [storages](const base::Context&, int64_t id) -> base::Result<storage::DriverPtr> {
    return storages->Resolve(id);
  };
  auto access = std::make_shared<acl::Resolver>(store, nullptr);
  auto mirror = std::make_shared<ops::CatalogueMirror>();
  mirror->Versioning = std::make_shared<storedVersions>(store);
  mirror->Store = std::move(store);
  mirror->Resolver = o.Resolver;
  mirror->Index = std::move(index);
  auto svc = std::make_shared<ops::Service>(std::move(o));
  svc->SetSync(mirror);
  svc->SetRows(mirror->Rows("ops"));
  svc->SetLocks(ops::StorageLocks(access));
  svc->SetTenantGuard(ops::AccountReach(mirror->Store));
  svc->SetAdminTest(auth::CallerMayAdminister);
  if (trash) {
    auto entries = std::make_shared<trash::Entries>(std::move(trash));
    svc->SetRestorer(entries);
    svc->SetPurger(entries);
  }
  if (auto st = svc->Migrate(root); !st) base::DefaultLogger().Warn("ops: migrate", {{"err", st.error()}});
  return svc;
}

}  // namespace tavmo::server
