// The sweeper of expired app locks (locks.h).
#include "apps/runtime/locks.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/db/store.h"

namespace tavmo::runtime {

base::Result<int64_t> SweepLocks(const base::Context& ctx, db::Store& store, base::Time now) {
  return store.DeleteExpiredAppPluginLocks(ctx, now);
}

void RunLockSweeper(const base::Context& ctx, std::shared_ptr<db::Store> store, base::Duration every,
                    const base::Logger& log) {
  if (!store) return;
  if (every <= base::Duration::zero()) every = std::chrono::hours(1);
  do {
    auto n = SweepLocks(ctx, *store, base::Now());
    if (!n) {
      if (!ctx.Done()) log.Warn("app-plugins: expired locks not removed", {{"err", n.error()}});
    } else if (*n > 0) {
      log.Info("app-plugins: expired locks removed", {{"count", *n}});
    }
  } while (base::Sleep(ctx, every));
}

}  // namespace tavmo::runtime
