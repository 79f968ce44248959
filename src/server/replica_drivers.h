// The replication of the storage-driver cache: wraps a linked storage's
// driver in a replicated driver with its folder on the target, its failure
// recorder, the shared rules engine and the target's fan-out pool.
//
// One fan-out pool per target, made on the target's first storage and
// kept for the life of the process, so however many changes arrive the
// replication of one target uses a fixed number of threads. Safe for
// concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "backends/jobpool/ordered.h"
#include "backends/replica/replica.h"
#include "backends/storage/replicated.h"
#include "server/storage_cache.h"

namespace tavmo::server {

class ReplicaDrivers final : public ReplicaWrapper {
 public:
  // Threads and backlog of each target's fan-out pool.
  static constexpr size_t kWorkers = 8;
  static constexpr size_t kBacklog = 8192;

  ReplicaDrivers(std::shared_ptr<db::Store> store, std::shared_ptr<const storage::RuleEngine> rules);
  base::Result<storage::DriverPtr> Wrap(const base::Context& ctx, const model::Storage& st,
                                        const model::ReplicationTarget& target, storage::DriverPtr primary,
                                        storage::DriverPtr replica) override;

 private:
  std::shared_ptr<jobpool::Ordered> poolFor(int64_t targetID);

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<const storage::RuleEngine> rules_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<jobpool::Ordered>> pools_;
};

}  // namespace tavmo::server
