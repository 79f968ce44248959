#include "files/ops/guards.h"

#include "catalogue/db/tenant_hosts.h"

namespace tavmo::ops {

namespace {

class guardsSetLocks final : public writegate::Locks, public writegate::Vaults {
 public:
  explicit guardsSetLocks(acl::Set s) : s_(std::move(s)) {}
  std::optional<model::AppPluginLock> Lock(std::string_view path) const override { return s_.Lock(path); }
  std::optional<model::AppPluginLock> LockWithin(std::string_view path) const override { return s_.LockWithin(path); }
  std::optional<std::string> VaultRoot(std::string_view path) const override {
    auto [root, found] = s_.VaultRoot(path);
    if (!found) return std::nullopt;
    return root;
  }

 private:
  acl::Set s_;
};

}  // namespace

LocksFunc StorageLocks(std::shared_ptr<const acl::Resolver> access) {
  return [access = std::move(access)](const base::Context& ctx,
                                      int64_t storage) -> std::shared_ptr<const writegate::Locks> {
    auto set = access->Locks(ctx, storage);
    if (!set) return nullptr;
    return std::make_shared<guardsSetLocks>(std::move(*set));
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
