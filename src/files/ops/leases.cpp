#include "files/ops/leases.h"

#include <chrono>

#include "base/time.h"
#include "catalogue/db/store.h"
#include "files/ops/op.h"

namespace tavmo::ops {

namespace {

constexpr int64_t kLeaseSeconds = 60;

}  // namespace

int64_t leaseNow() { return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count(); }
int64_t leaseEnd() { return leaseNow() + kLeaseSeconds; }

Leases::Leases(std::shared_ptr<db::Store> store, std::string serverID)
    : store_(std::move(store)), serverID_(std::move(serverID)) {}

// Requeues the running rows of the lapse and ends its cancelling rows.
// Requeued rows belong to no server until claimed again.
base::Status Leases::requeue(const base::Context& ctx, const db::PendingOpLapse& lapse) const {
  if (auto st = store_->RequeuePendingOps(ctx, lapse); !st)
    return base::Fail(base::Wrap(st.error(), "ops: requeue stale running rows"));
  if (auto st = store_->EndCancellingPendingOps(ctx, lapse); !st)
    return base::Fail(base::Wrap(st.error(), "ops: finish stale cancelling rows"));
  return base::Ok();
}

namespace {

// The lapse of rows whose server is gone; a rename, a restore and a purge
// keep their start (they finish once started).
db::PendingOpLapse leasesLapse(const std::string& serverID, int64_t now, bool own) {
  return db::PendingOpLapse{serverID, now, own,
                            {std::string(KindRename), std::string(KindRestore), std::string(KindPurge)}};
}

}  // namespace

base::Status Leases::Recover(const base::Context& ctx) const {
  // This server's rows, those of no server and those whose lease ran out.
  return requeue(ctx, leasesLapse(serverID_, leaseNow(), true));
}

base::Status Leases::Renew(const base::Context& ctx) const {
  int64_t now = leaseNow();
  if (auto renewed = store_->RenewPendingOpLeases(ctx, serverID_, now + kLeaseSeconds); !renewed)
    return base::Fail(base::Wrap(renewed.error(), "ops: renew leases"));
  return requeue(ctx, leasesLapse(serverID_, now, false));
}

}  // namespace tavmo::ops
