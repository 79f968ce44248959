// Expired app locks: a lock with an end is judged by its readers (the
// access sets count only live ones); the sweeper removes the rows whose
// end has passed so that the table does not keep them.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"

namespace tavmo::runtime {

// Removes the locks whose end lies before now; how many went.
base::Result<int64_t> SweepLocks(const base::Context& ctx, db::Store& store, base::Time now);
// A sweep every interval until ctx ends (0 or less: an hour); failures and
// removals are logged.
void RunLockSweeper(const base::Context& ctx, std::shared_ptr<db::Store> store, base::Duration every,
                    const base::Logger& log);

}  // namespace tavmo::runtime
