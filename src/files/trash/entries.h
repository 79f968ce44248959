// The trash entries of a storage as the operations runner restores and
// purges them: the entry must belong to the operation's storage, an
// occupied target becomes the coded error "name_taken" (parameter "name",
// the target's last segment), and an entry already gone reads as purged.
//
// Safe for concurrent use; it holds only the trash service.
#pragma once

#include <memory>

#include "files/trash/finishing.h"
#include "files/trash/service.h"

namespace tavmo::trash {

inline const base::Sentinel ErrOtherStorage{"trash: the item is not in this storage's trash"};

class Entries final : public Restorer, public RestoreFencer, public Purger {
 public:
  explicit Entries(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  base::Status RestoreNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) override;
  std::vector<std::string> RestoreFence(const base::Context& ctx, int64_t storage_id, int64_t node_id) override;
  base::Status PurgeNode(const base::Context& ctx, int64_t storage_id, int64_t node_id) override;

 private:
  std::shared_ptr<Service> svc_;
};

}  // namespace tavmo::trash
