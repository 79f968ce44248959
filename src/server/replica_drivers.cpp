#include "server/replica_drivers.h"

#include <string>

#include "base/log.h"
#include "catalogue/db/store.h"

namespace tavmo::server {

ReplicaDrivers::ReplicaDrivers(std::shared_ptr<db::Store> store, std::shared_ptr<const storage::RuleEngine> rules)
    : store_(std::move(store)), rules_(std::move(rules)) {}

std::shared_ptr<jobpool::Ordered> ReplicaDrivers::poolFor(int64_t targetID) {
  std::lock_guard lk(mu_);
  auto& pool = pools_[targetID];
  if (!pool) pool = std::make_shared<jobpool::Ordered>("replica-" + std::to_string(targetID), kWorkers, kBacklog);
  return pool;
}

base::Result<storage::DriverPtr> ReplicaDrivers::Wrap(const base::Context& ctx, const model::Storage& st,
                                                      const model::ReplicationTarget& target,
                                                      storage::DriverPtr primary, storage::DriverPtr replica) {
  std::string folder = TRY(replica::EnsureFolder(ctx, *store_, &st, target.ID));
  storage::ReplicaParts parts;
  parts.Primary = std::move(primary);
  parts.Replica = std::move(replica);
  parts.Rules = rules_;
  parts.Failures = std::make_shared<replica::FailureRecorder>(store_, st.ID);
  parts.Logger = base::DefaultLogger().With({{"storage", st.Name}, {"target", target.Name}});
  parts.FanOut = poolFor(target.ID);
  parts.Folder = folder;
  return storage::ReplicatedDriver::Make(std::move(parts))->Shaped();
}

}  // namespace tavmo::server
