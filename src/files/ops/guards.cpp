#include "files/ops/guards.h"
#include "catalogue/db/store.h"

#include "catalogue/db/tenant_hosts.h"

namespace tavmo::ops {

LocksFunc StorageLocks(std::shared_ptr<const acl::Resolver> access) {
  return [access = std::move(access)](const base::Context& ctx,
                                      int64_t storage) -> std::shared_ptr<const writegate::Locks> {
    auto set = access->Locks(ctx, storage);
    if (!set) return nullptr;
    return acl::GateLocks(std::move(*set));
  };
}

ReachesFunc AccountReach(std::shared_ptr<db::Store> store) {
  return [store = std::move(store)](const base::Context& ctx, int64_t user, int64_t storage) {
    if (!store) return false;
    auto u = store->GetUser(ctx, user);
    if (!u) return false;
    return db::AccountReaches(ctx, *store, &*u, storage);
  };
}

}  // namespace tavmo::ops
