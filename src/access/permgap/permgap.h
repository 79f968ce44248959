// Telling administrators about new permission gaps of saved roles.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/db/store_fwd.h"

namespace tavmo::permgap {

// The notification service as the announcement uses it: sends the
// "permission_gaps" notice with the count of open gaps, to one account or,
// without one, instance-wide.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status PermissionGaps(const base::Context& ctx, std::optional<int64_t> account_id, int64_t count) = 0;
};

// Records the announced gaps and, when some are new, notifies the instance
// and the administrators of each tenant whose roles have new gaps.
void Announce(const base::Context& ctx, db::Store* store, Notifier* notifier, const base::Logger& log);

}  // namespace tavmo::permgap
