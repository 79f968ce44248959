// A catalogue store that keeps owners, actors and usage figures in step
// with node writes.
//
// It passes every operation to the store it wraps except nine node
// operations: around them it stamps who owns, last changed or trashed a
// node (from the context values of quota: WithOwner, WithActor,
// WithExternalUpload), and moves the usage of the file's owner. A write
// and its usage change commit together: a person's write that would pass
// the owner's quota is refused with quota::kErrExceeded and leaves
// nothing behind. Writes without an acting person (a sync finding bytes
// that are already there) are accounted but never refused.
//
// Safe for concurrent use; hard deletes of one node are serialised by one
// of 64 striped locks so that its size is released once (a batch takes
// the locks of all its nodes, in stripe order).
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/files.h"
#include "content/quota/quota.h"

namespace tavmo::quotastore {

// Where usage changes are reported (metrics); optional.
class UsageMetrics {
 public:
  virtual ~UsageMetrics() = default;
  virtual void QuotaUsageDelta(int64_t account, int64_t delta) = 0;
};

class Store : public db::ForwardingStore {
 public:
  // inner is the undecorated store; q the quota service built over it.
  Store(std::shared_ptr<db::Store> inner, std::shared_ptr<quota::Service> q,
        std::shared_ptr<UsageMetrics> metrics = nullptr);

  const quota::Service& Quota() const { return *q_; }
  void AttachMetrics(std::shared_ptr<UsageMetrics> metrics);

  base::Result<model::Node> CreateNode(const base::Context& ctx, const model::Node& node) override;
  base::Result<void> UpdateNodeMeta(const base::Context& ctx, int64_t id, int64_t size, std::string_view mime,
                                    std::string_view etag, db::OptTime backend_mtime) override;
  base::Result<void> MoveNode(const base::Context& ctx, int64_t id, db::OptID new_parent_id, std::string_view name,
                              std::string_view path, std::string_view path_hash) override;
  base::Result<void> RestoreNode(const base::Context& ctx, int64_t node_id) override;
  base::Result<void> RestoreNodeAt(const base::Context& ctx, int64_t node_id, db::OptID parent_id,
                                   std::string_view path) override;
  base::Result<void> SoftDeleteNode(const base::Context& ctx, int64_t id) override;
  // Who deleted the rows, when the caller does not say, is the context's
  // actor; stamped in the same statements that retag them.
  base::Result<int64_t> SoftDeleteAndRetag(const base::Context& ctx, int64_t id, std::string_view trash_path,
                                           std::string_view trash_path_hash, std::string_view previous_path,
                                           db::OptID deleted_by) override;
  base::Result<void> HardDeleteNode(const base::Context& ctx, int64_t id) override;
  base::Result<db::IDMap<int64_t>> HardDeleteNodes(const base::Context& ctx, const db::IDs& ids) override;

 private:
  struct Delta {
    int64_t account = 0;
    int64_t bytes = 0;
  };
  // Applies one usage change inside the write's transaction; refused
  // growth fails the write.
  base::Status charge(const base::Context& ctx, const Delta& d, bool enforce);
  void report(const Delta& d);
  void stampActor(const base::Context& ctx, int64_t node_id);

  std::shared_ptr<quota::Service> q_;
  std::mutex metrics_mu_;
  std::shared_ptr<UsageMetrics> metrics_;
  std::array<std::mutex, 64> purging_;
};

}  // namespace tavmo::quotastore
